// The motor command frame: GorvyMotorComponent::createDataToSend() against a
// plain encoder of the same frame into a stack buffer, and, for the record,
// the two ways of building the frame in a QByteArray by appends, one byte at
// a time (a fresh array after clear(), and an array whose capacity is kept).

#include "benchmain.h"
#include "motor/gorvymotorcomponent.h"
#include "motor/motorframe.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Inputs of the benchmarks: the common case (nothing stuffed, 11 bytes) and
// a frame with two stuffed payload bytes (13 bytes).
struct Command
{
    float a;
    float b;
};
constexpr Command kCommands[] = {
    {0.5f, 0.25f},
    {0.98046875f, 0.859375f},
};

constexpr int kFrameCapacityBytes = 20; // longest frame: every byte stuffed

// The reference: the frame written byte by byte into a caller's buffer, with
// nothing but the arithmetic the frame needs. Returns the frame's length.
int referenceEncode(float a, float b, unsigned char out[kFrameCapacityBytes])
{
    unsigned char payload[8];
    std::memcpy(payload, &a, 4); // little-endian machine: memory order is LSB first
    std::memcpy(payload + 4, &b, 4);
    int n = 0;
    out[n++] = 0x7B;
    unsigned char sum = 0;
    for (unsigned char byte : payload) {
        sum = static_cast<unsigned char>(sum - byte);
        if (byte == 0x5C || byte == 0x7B || byte == 0x7D) {
            out[n++] = 0x5C;
            out[n++] = byte ^ 0x20;
        } else {
            out[n++] = byte;
        }
    }
    if (sum == 0x5C || sum == 0x7B || sum == 0x7D) {
        out[n++] = 0x5C;
        out[n++] = sum ^ 0x20;
    } else {
        out[n++] = sum;
    }
    out[n++] = 0x7D;
    return n;
}

// Builds the frame the way the component once did: QByteArray::append, byte
// by byte.
void appendFrameByteByByte(QByteArray &out, float a, float b)
{
    char payload[8];
    motor::packPayload(a, b, payload);
    const auto appendStuffed = [&out](unsigned char byte) {
        if (byte == 0x5C || byte == 0x7B || byte == 0x7D) {
            out.append(char(0x5C));
            out.append(char(byte ^ 0x20));
        } else {
            out.append(char(byte));
        }
    };
    out.append(char(0x7B));
    unsigned char sum = 0;
    for (char c : payload) {
        const auto byte = static_cast<unsigned char>(c);
        sum = static_cast<unsigned char>(sum - byte);
        appendStuffed(byte);
    }
    appendStuffed(sum);
    out.append(char(0x7D));
}

void BM_FrameReference(benchmark::State &state)
{
    Command command = kCommands[state.range(0)];
    unsigned char out[kFrameCapacityBytes];
    for (auto _ : state) {
        benchmark::DoNotOptimize(command);
        const int n = referenceEncode(command.a, command.b, out);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameReference)->Arg(0)->Arg(1);

void BM_CreateDataToSend(benchmark::State &state)
{
    GorvyMotorComponent component(nullptr);
    Command command = kCommands[state.range(0)];
    for (auto _ : state) {
        benchmark::DoNotOptimize(command);
        *component.inControlA.valuePtr = command.a;
        *component.inControlB.valuePtr = command.b;
        component.createDataToSend();
        benchmark::DoNotOptimize(component.outControl.valuePtr->constData());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CreateDataToSend)->Arg(0)->Arg(1);

// For the record: emptied with clear(), which frees the buffer, so each frame
// allocates anew while it is appended.
void BM_FrameAppendAfterClear(benchmark::State &state)
{
    Command command = kCommands[state.range(0)];
    QByteArray frame;
    for (auto _ : state) {
        benchmark::DoNotOptimize(command);
        frame.clear();
        appendFrameByteByByte(frame, command.a, command.b);
        benchmark::DoNotOptimize(frame.constData());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameAppendAfterClear)->Arg(0)->Arg(1);

// For the record: capacity reserved once and emptied with resize(0), which
// keeps it, then the frame appended byte by byte.
void BM_FrameAppendKeptCapacity(benchmark::State &state)
{
    Command command = kCommands[state.range(0)];
    QByteArray frame;
    frame.reserve(kFrameCapacityBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(command);
        frame.resize(0);
        appendFrameByteByByte(frame, command.a, command.b);
        benchmark::DoNotOptimize(frame.constData());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameAppendKeptCapacity)->Arg(0)->Arg(1);

// The benchmarks compare like with like only if all of them build the same
// bytes; a mismatch ends the program before anything is measured.
bool sameFrames()
{
    bool same = true;
    for (const Command &command : kCommands) {
        unsigned char reference[kFrameCapacityBytes];
        const int n = referenceEncode(command.a, command.b, reference);
        const QByteArray expected(reinterpret_cast<const char *>(reference), n);
        GorvyMotorComponent component(nullptr);
        *component.inControlA.valuePtr = command.a;
        *component.inControlB.valuePtr = command.b;
        component.createDataToSend();
        QByteArray appended;
        appendFrameByteByByte(appended, command.a, command.b);
        if (*component.outControl.valuePtr != expected || appended != expected
            || motor::encodeFrame(command.a, command.b) != expected) {
            std::fprintf(stderr, "frame of (%g, %g) differs from the reference %s\n",
                         double(command.a), double(command.b), expected.toHex(' ').constData());
            same = false;
        }
    }
    return same;
}

} // namespace

int main(int argc, char **argv)
{
    if (!sameFrames())
        return EXIT_FAILURE;
    constexpr double kFrameGoal = 4.0; // createDataToSend within 4 times the plain encoder
    return bench::runAndReport(
        argc, argv, "motor frame",
        {
            {"createDataToSend, 11-byte frame", "BM_CreateDataToSend/0", "BM_FrameReference/0", kFrameGoal},
            {"createDataToSend, 13-byte frame (stuffed)", "BM_CreateDataToSend/1", "BM_FrameReference/1", kFrameGoal},
            {"append after clear(), 11-byte frame", "BM_FrameAppendAfterClear/0", "BM_FrameReference/0"},
            {"append, capacity kept, 11-byte frame", "BM_FrameAppendKeptCapacity/0", "BM_FrameReference/0"},
        });
}
