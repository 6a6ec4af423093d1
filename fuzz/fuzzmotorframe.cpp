#include "fuzzcheck.h"

#include "motor/motorconstants.h"
#include "motor/motorframe.h"
#include "motor/motorframedecoder.h"

#include <cstring>

using motor::FrameDecoder;

namespace {

quint32 bitsOf(float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float floatOf(quint32 bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

bool sameBits(const FrameDecoder::Command &c, quint32 a, quint32 b)
{
    return bitsOf(c.a) == a && bitsOf(c.b) == b;
}

bool sameCommands(const QVector<FrameDecoder::Command> &x,
                  const QVector<FrameDecoder::Command> &y)
{
    if (x.size() != y.size())
        return false;
    for (int i = 0; i < x.size(); ++i) {
        if (!sameBits(x.at(i), bitsOf(y.at(i).a), bitsOf(y.at(i).b)))
            return false;
    }
    return true;
}

// The frame of (a, b) has the documented shape, and decoding it gives back
// exactly one command with the same bit patterns, after whatever `before`
// left the decoder in.
void checkRoundTrip(quint32 a, quint32 b, const QByteArray &before)
{
    const QByteArray frame = motor::encodeFrame(floatOf(a), floatOf(b));
    GORVY_FUZZ_CHECK(frame.size() >= motor::kMinFrameBytes);
    GORVY_FUZZ_CHECK(frame.size() <= motor::kMaxFrameBytes);
    GORVY_FUZZ_CHECK(quint8(frame.front()) == motor::kFrameStart);
    GORVY_FUZZ_CHECK(quint8(frame.back()) == motor::kFrameEnd);
    quint8 sum = 0;
    int unstuffed = 0;
    for (int i = 1; i < frame.size() - 1; ++i) {
        quint8 byte = quint8(frame.at(i));
        GORVY_FUZZ_CHECK(byte != motor::kFrameStart && byte != motor::kFrameEnd);
        if (byte == motor::kFrameEscape) {
            ++i;
            GORVY_FUZZ_CHECK(i < frame.size() - 1);
            byte = quint8(frame.at(i)) ^ motor::kEscapeXor;
            GORVY_FUZZ_CHECK(byte == motor::kFrameEscape || byte == motor::kFrameStart
                             || byte == motor::kFrameEnd);
        }
        sum = quint8(sum + byte);
        ++unstuffed;
    }
    GORVY_FUZZ_CHECK(unstuffed == motor::kPayloadBytes + motor::kChecksumBytes);
    GORVY_FUZZ_CHECK(sum == 0);

    FrameDecoder fresh;
    const QVector<FrameDecoder::Command> alone = fresh.feed(frame);
    GORVY_FUZZ_CHECK(alone.size() == 1 && sameBits(alone.front(), a, b));
    GORVY_FUZZ_CHECK(fresh.framesDecoded() == 1 && fresh.framesDiscarded() == 0);

    // A start byte always begins a new frame, so garbage before it cannot
    // spoil a whole frame.
    FrameDecoder after;
    after.feed(before);
    const quint64 decodedBefore = after.framesDecoded();
    const QVector<FrameDecoder::Command> behind = after.feed(frame);
    GORVY_FUZZ_CHECK(behind.size() == 1 && sameBits(behind.front(), a, b));
    GORVY_FUZZ_CHECK(after.framesDecoded() == decodedBefore + 1);
}

} // namespace

// Motor command frames: the decoder over any byte stream, whole and in chunks,
// and decode of encode giving back the same bit patterns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray stream = gorvyfuzz::toByteArray(data, size);

    FrameDecoder whole;
    const QVector<FrameDecoder::Command> commands = whole.feed(stream);
    GORVY_FUZZ_CHECK(whole.framesDecoded() == quint64(commands.size()));
    GORVY_FUZZ_CHECK(whole.bytesSkipped() <= quint64(stream.size()));
    // Every decoded frame and every discarded one began with its own start byte.
    GORVY_FUZZ_CHECK(whole.framesDecoded() + whole.framesDiscarded()
                     <= quint64(stream.count(char(motor::kFrameStart))));

    // Chunk boundaries change nothing.
    FrameDecoder chunked;
    QVector<FrameDecoder::Command> pieces;
    const int step = size > 0 ? data[0] % 7 : 0;
    for (int at = 0, i = 0; at < stream.size(); ++i) {
        const int n = qMin(1 + (step + i) % 13, stream.size() - at);
        pieces += chunked.feed(stream.constData() + at, n);
        at += n;
    }
    GORVY_FUZZ_CHECK(sameCommands(commands, pieces));
    GORVY_FUZZ_CHECK(chunked.framesDecoded() == whole.framesDecoded());
    GORVY_FUZZ_CHECK(chunked.framesDiscarded() == whole.framesDiscarded());
    GORVY_FUZZ_CHECK(chunked.bytesSkipped() == whole.bytesSkipped());

    // Every command taken from the stream encodes to a frame that decodes to it.
    for (const FrameDecoder::Command &c : commands)
        checkRoundTrip(bitsOf(c.a), bitsOf(c.b), QByteArray());

    // The input's first eight bytes as a command, behind the whole input.
    gorvyfuzz::InputReader reader(data, size);
    const quint32 a = quint32(reader.i32());
    const quint32 b = quint32(reader.i32());
    checkRoundTrip(a, b, stream);
    return 0;
}
