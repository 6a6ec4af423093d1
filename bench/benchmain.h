#pragma once

// Shared main of the Google Benchmark programs: runs the registered
// benchmarks with the console reporter, keeps every repetition's time per
// iteration, and prints a table of ratios between a measured benchmark and
// its reference from the same run. The figure of a benchmark is the median of
// its repetitions (real time per iteration), so one preempted repetition on a
// shared machine does not move it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench {

// One line of the ratio table: `measured` against `reference` (benchmark
// names as printed, without repetition suffixes). `goal` is the largest ratio
// that meets the goal; 0 means the line is for the record only.
struct Ratio
{
    std::string label;
    std::string measured;
    std::string reference;
    double goal = 0.0;
};

// What the runs of one benchmark left behind.
struct Figures
{
    std::vector<double> realNs;            // real time per iteration, one per repetition
    double aggregateMedianNs = 0.0;        // the median Google Benchmark reported, if any
    std::map<std::string, double> counters; // user counters of the last repetition

    double medianNs() const
    {
        if (realNs.empty())
            return aggregateMedianNs;
        std::vector<double> sorted = realNs;
        std::sort(sorted.begin(), sorted.end());
        const size_t mid = sorted.size() / 2;
        return sorted.size() % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
    }
};

// The console reporter, also collecting each benchmark's figures.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    // Coloured at a terminal only, so that logs stay plain text.
    CollectingReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        // With --benchmark_display_aggregates_only only the aggregates come
        // here: then the median aggregate stands for the repetitions.
        for (const Run &run : reports) {
            if (run.error_occurred)
                continue;
            const double ns = run.GetAdjustedRealTime() * nsPerUnit(run.time_unit);
            Figures &figures = m_figures[nameOf(run)];
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    figures.aggregateMedianNs = ns;
                    for (const auto &counter : run.counters)
                        figures.counters.emplace(counter.first, counter.second.value);
                }
                continue;
            }
            figures.realNs.push_back(ns);
            for (const auto &counter : run.counters)
                figures.counters[counter.first] = counter.second.value;
        }
    }

    const std::map<std::string, Figures> &figures() const { return m_figures; }

private:
    static std::string nameOf(const Run &run)
    {
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty())
            name += "/" + run.run_name.args;
        return name;
    }

    static double nsPerUnit(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kNanosecond:
            return 1.0;
        case benchmark::kMicrosecond:
            return 1e3;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kSecond:
            return 1e9;
        }
        return 1.0;
    }

    std::map<std::string, Figures> m_figures;
};

// Extra lines a program prints after the ratio table from the figures.
using Epilogue = std::function<void(const std::map<std::string, Figures> &)>;

// A time in nanoseconds as text, in the unit that suits it.
inline std::string timeText(double ns)
{
    char text[32];
    if (ns < 1e3)
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    else if (ns < 1e6)
        std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    return text;
}

inline void printRatios(const char *title, const std::vector<Ratio> &ratios,
                        const std::map<std::string, Figures> &figures)
{
    std::printf("\n== %s: ratios (median of repetitions, real time per iteration) ==\n", title);
    std::printf("%-44s %12s %12s %8s %8s  %s\n", "figure", "measured", "reference", "ratio",
                "goal", "verdict");
    for (const Ratio &ratio : ratios) {
        const auto measured = figures.find(ratio.measured);
        const auto reference = figures.find(ratio.reference);
        if (measured == figures.end() || reference == figures.end()) {
            std::printf("%-44s %12s %12s %8s %8s  %s\n", ratio.label.c_str(), "-", "-", "-", "-",
                        "not run");
            continue;
        }
        const double m = measured->second.medianNs();
        const double r = reference->second.medianNs();
        const double value = r > 0.0 ? m / r : 0.0;
        char goal[32] = "-";
        const char *verdict = "for the record";
        if (ratio.goal > 0.0) {
            std::snprintf(goal, sizeof goal, "<= %.1f", ratio.goal);
            verdict = value <= ratio.goal ? "met" : "MISSED";
        }
        std::printf("%-44s %12s %12s %8.2f %8s  %s\n", ratio.label.c_str(), timeText(m).c_str(),
                    timeText(r).c_str(), value, goal, verdict);
    }
}

// Runs the benchmarks selected on the command line and prints the ratios.
inline int runAndReport(int argc, char **argv, const char *title, const std::vector<Ratio> &ratios,
                        const Epilogue &epilogue = {})
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printRatios(title, ratios, reporter.figures());
    if (epilogue)
        epilogue(reporter.figures());
    std::fflush(stdout);
    return 0;
}

} // namespace bench
