#include "fuzzcheck.h"

#include "lds/ldsconstants.h"
#include "lds/ldsstreamdecoder.h"

#include <memory>

using lds::StreamDecoder;

namespace {

constexpr quint16 kUntouched = 0xBEEF;

// A range table of exactly kDegrees entries on the heap, so that AddressSanitizer
// catches a write outside it.
std::unique_ptr<quint16[]> freshTable()
{
    std::unique_ptr<quint16[]> table(new quint16[lds::kDegrees]);
    for (int i = 0; i < lds::kDegrees; ++i)
        table[i] = kUntouched;
    return table;
}

bool sameTables(const quint16 *x, const quint16 *y)
{
    for (int i = 0; i < lds::kDegrees; ++i) {
        if (x[i] != y[i])
            return false;
    }
    return true;
}

// Every byte fed is in an accepted packet, skipped or pending.
void checkAccounting(const StreamDecoder &decoder, quint64 fed)
{
    GORVY_FUZZ_CHECK(decoder.bytesPending() >= 0);
    GORVY_FUZZ_CHECK(decoder.bytesPending() < StreamDecoder::kWindowBytes);
    GORVY_FUZZ_CHECK(decoder.packetsAccepted() * lds::kPacketBytes + decoder.bytesSkipped()
                         + quint64(decoder.bytesPending())
                     == fed);
    GORVY_FUZZ_CHECK(decoder.packetsRejected() <= decoder.bytesSkipped());
}

} // namespace

// The sensor's revolution stream decoder over any byte stream, whole and in
// chunks, with its byte accounting and a range table of exactly 360 entries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray stream = gorvyfuzz::toByteArray(data, size);

    StreamDecoder whole;
    std::unique_ptr<quint16[]> wholeTable = freshTable();
    const int accepted = whole.feed(stream, wholeTable.get());
    GORVY_FUZZ_CHECK(accepted >= 0 && quint64(accepted) == whole.packetsAccepted());
    checkAccounting(whole, quint64(stream.size()));

    // Chunk boundaries change nothing: the same table, counters and speed.
    StreamDecoder chunked;
    std::unique_ptr<quint16[]> chunkedTable = freshTable();
    const int step = size > 0 ? data[size - 1] % 11 : 0;
    quint64 fed = 0;
    int acceptedInChunks = 0;
    for (int at = 0, i = 0; at < stream.size(); ++i) {
        const int n = qMin(1 + (step * 7 + i * 5) % 50, stream.size() - at);
        acceptedInChunks += chunked.feed(stream.constData() + at, n, chunkedTable.get());
        at += n;
        fed += quint64(n);
        checkAccounting(chunked, fed);
    }
    GORVY_FUZZ_CHECK(acceptedInChunks == accepted);
    GORVY_FUZZ_CHECK(chunked.packetsAccepted() == whole.packetsAccepted());
    GORVY_FUZZ_CHECK(chunked.packetsRejected() == whole.packetsRejected());
    GORVY_FUZZ_CHECK(chunked.bytesSkipped() == whole.bytesSkipped());
    GORVY_FUZZ_CHECK(chunked.bytesPending() == whole.bytesPending());
    GORVY_FUZZ_CHECK(chunked.rotationSpeed() == whole.rotationSpeed());
    GORVY_FUZZ_CHECK(sameTables(wholeTable.get(), chunkedTable.get()));

    // After reset() the pending bytes count as skipped and nothing is pending.
    const quint64 skipped = whole.bytesSkipped() + quint64(whole.bytesPending());
    whole.reset();
    GORVY_FUZZ_CHECK(whole.bytesPending() == 0 && whole.bytesSkipped() == skipped);
    checkAccounting(whole, quint64(stream.size()));
    return 0;
}
