// The sensor's stream decoder: bytes per second over a recorded-style stream
// (a room scanned revolution after revolution, with garbage bursts between
// packets), fed in the chunks that poll() takes, against a plain scalar pass
// over the same bytes (FNV-1a, one dependent step per byte) in the same run.

#include "benchmain.h"
#include "lds/ldsconstants.h"
#include "lds/ldsstreamdecoder.h"
#include "ldssim/ldsstreamgenerator.h"
#include "ldssim/roommodel.h"

#include <QByteArray>

#include <array>
#include <cstdio>

using lds::RoomModel;
using lds::StreamDecoder;
using lds::StreamGenerator;

namespace {

constexpr int kStreamBytes = 4 << 20;              // 4 MiB: about 1,650 revolutions
// In percent, not a fraction: the 2520 packet bytes of one revolution bring about 50 bytes of
// garbage with them.
constexpr double kGarbagePercent = 2.0;            // garbage bytes per 100 packet bytes
constexpr int kChunkBytes = lds::kPollBufferBytes; // what one poll() takes at most
constexpr double kGoalBytesPerSecond = 100e6;      // 100 MB/s
constexpr double kLineBytesPerSecond = lds::kLineBytesPerSecond;
constexpr quint32 kStreamSeed = 20240601;

// The stream is built on the first call and kept for the life of the program, so both benchmarks
// and the printed figures work on the same bytes. The benchmarks call this before their timed
// loops, which keeps the generation out of the measured time.
const QByteArray &stream()
{
    static const QByteArray bytes = [] {
        const RoomModel room;
        StreamGenerator::Table intensities;
        intensities.fill(200);
        StreamGenerator::Options options;
        options.garbagePercent = kGarbagePercent;
        options.seed = kStreamSeed;
        StreamGenerator generator(room.ranges(), intensities, options);
        QByteArray out;
        out.reserve(kStreamBytes);
        generator.generate(out, kStreamBytes);
        return out;
    }();
    return bytes;
}

void BM_DecoderStream(benchmark::State &state)
{
    const QByteArray &bytes = stream();
    std::array<quint16, lds::kDegrees> ranges{};
    // One decoder serves all the passes of a run, so its count of rejected packets adds up over
    // them and is divided by the iterations below.
    StreamDecoder decoder;
    quint64 packets = 0;
    for (auto _ : state) {
        for (int offset = 0; offset < bytes.size(); offset += kChunkBytes) {
            // The last chunk is cut to the bytes left, so that feed() is not given a length past
            // the end of the stream.
            const int n = qMin(kChunkBytes, bytes.size() - offset);
            packets += quint64(decoder.feed(bytes.constData() + offset, n, ranges.data()));
        }
        // Nothing here reads the table, so these two make its contents count as used; without them
        // the compiler could drop stores to it.
        benchmark::DoNotOptimize(ranges.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
    // Divided by hand because a plain counter is reported as it stands; printThroughput() relies
    // on this being a count per pass.
    state.counters["packets"] = double(packets) / double(state.iterations());
    state.counters["rejected"] = double(decoder.packetsRejected()) / double(state.iterations());
}
BENCHMARK(BM_DecoderStream)->Unit(benchmark::kMillisecond);

// The reference: every byte taken once through a dependent scalar step.
void BM_ScalarPassReference(benchmark::State &state)
{
    const QByteArray &bytes = stream();
    quint32 hash = 2166136261u;
    for (auto _ : state) {
        for (int offset = 0; offset < bytes.size(); offset += kChunkBytes) {
            const int n = qMin(kChunkBytes, bytes.size() - offset);
            const auto *p = reinterpret_cast<const quint8 *>(bytes.constData() + offset);
            // Each step needs the hash of the one before, which keeps the loop from being spread
            // over vector lanes.
            for (int i = 0; i < n; ++i)
                hash = (hash ^ p[i]) * 16777619u;
            benchmark::DoNotOptimize(hash);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}
BENCHMARK(BM_ScalarPassReference)->Unit(benchmark::kMillisecond);

void printThroughput(const std::map<std::string, bench::Figures> &figures)
{
    const auto decoder = figures.find("BM_DecoderStream");
    if (decoder == figures.end())
        return;
    // The median is the time of one whole pass: 20,000,000 ns gives 0.02 s, and 4,194,304 bytes in
    // that time make 209.7 MB/s, above the goal. A median of zero gives a rate of 0, printed as
    // MISSED, rather than a division by zero.
    const double seconds = decoder->second.medianNs() * 1e-9;
    const double rate = seconds > 0.0 ? double(stream().size()) / seconds : 0.0;
    std::printf("decoder throughput: %.1f MB/s (median), %.0f times the line's %.0f bytes/s; "
                "goal >= %.0f MB/s: %s\n",
                rate / 1e6, rate / kLineBytesPerSecond, kLineBytesPerSecond,
                kGoalBytesPerSecond / 1e6, rate >= kGoalBytesPerSecond ? "met" : "MISSED");
    const auto packets = decoder->second.counters.find("packets");
    if (packets != decoder->second.counters.end())
        std::printf("stream: %d bytes, %.0f packets accepted per pass, %.1f %% garbage\n",
                    stream().size(), packets->second, kGarbagePercent);
}

} // namespace

int main(int argc, char **argv)
{
    // The names must match the benchmark functions' own, as must those that printThroughput()
    // looks up.
    return bench::runAndReport(argc, argv, "sensor stream decoder",
                               {
                                   {"decoder, time per stream pass", "BM_DecoderStream",
                                    "BM_ScalarPassReference"},
                               },
                               printThroughput);
}
