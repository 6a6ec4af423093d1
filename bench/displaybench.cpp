// The range display on Qt's offscreen platform: one loadData() with a new
// revolution waiting at the port (a pseudo-terminal standing in for the
// sensor), one with nothing new, and, for the record, a new revolution
// including the redraw the event loop then does. The reference, in the same
// run, is the bare work of a new revolution without the chart: decoding its
// 2520 bytes into a table and building the 360 points.
//
// Usage: gorvy-bench-display [--revolutions N] [Google Benchmark options]

#include "benchmain.h"
#include "lds/gorvyldscomponent.h"
#include "lds/ldsconstants.h"
#include "lds/ldsstreamdecoder.h"
#include "ldssim/ldspacketencoder.h"
#include "ldssim/ptypair.h"
#include "ldssim/roommodel.h"
#include "tests/support/hostwrite.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QMetaObject>
#include <QPointF>
#include <QVector>
#include <QtCharts/QChartView>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using lds::PtyPair;
using lds::RoomModel;
using lds::StreamDecoder;

namespace {

using Table = std::array<quint16, lds::kDegrees>;

constexpr int kWaitMs = 5000;               // longest wait for bytes or a paint
constexpr quint16 kSpeed = 3000;            // 300.0 rpm
constexpr int kDefaultRevolutions = 500;    // per run of a benchmark that redraws
constexpr int kSettlePasses = 3;            // event loop passes before a run
constexpr double kRevolutionSeconds = double(lds::kRevolutionBytes) / lds::kLineBytesPerSecond;

// A pseudo-terminal: the component opens its terminal side, the benchmark
// writes the sensor's bytes to the master side (blocking).
class Pty : public PtyPair
{
public:
    bool write(const QByteArray &bytes)
    {
        int done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master(), bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += int(n);
        }
        return true;
    }
};

// Counts the paint events of one widget.
class PaintCounter : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
    int paints = 0;
};

// Two revolutions of a room whose every reading differs between them, so
// that each one written changes the table.
struct Revolutions
{
    Revolutions()
    {
        const Table room = RoomModel().ranges();
        Table other = room;
        for (quint16 &range : other)
            range = quint16(range + 1);
        bytes[0] = lds::encodeRevolution(kSpeed, room.data());
        bytes[1] = lds::encodeRevolution(kSpeed, other.data());
    }
    QByteArray bytes[2];
};

// The component, created and pointed at the pseudo-terminal, with its
// refresh timer stopped: only the benchmark calls loadData().
struct Display
{
    Display()
    {
        if (!pty.isValid())
            return;
        component.onCreate();
        component.refreshTimer.stop();
        zutest::hostWrite(component, QStringLiteral("comport"), pty.name.toUtf8());
        component.chartView->viewport()->installEventFilter(&paintCounter);
        loadDataIndex = component.metaObject()->indexOfMethod("loadData()");
    }

    bool isReady() const
    {
        return pty.isValid() && component.serialPort && component.serialPort->isOpen()
            && loadDataIndex >= 0;
    }

    void loadData()
    {
        void *args[] = {nullptr};
        QMetaObject::metacall(&component, QMetaObject::InvokeMetaMethod, loadDataIndex, args);
    }

    // Writes a revolution and lets the event loop take it into the port's buffer.
    bool deliver(const QByteArray &revolution)
    {
        if (!pty.write(revolution))
            return false;
        QDeadlineTimer deadline(kWaitMs);
        while (component.serialPort->bytesAvailable() < revolution.size()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return true;
    }

    // Runs the event loop until the chart view has painted once more.
    bool waitForPaint(int before)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (paintCounter.paints == before) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        return true;
    }

    // Empties the port, shows what is there and lets the event loop finish
    // what it has to do, so that a run starts settled.
    void settle()
    {
        for (int pass = 0; pass < kSettlePasses; ++pass) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            component.serialPort->readAll();
            loadData();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    Pty pty;
    GorvyLDSComponent component{nullptr, [] { return QVector<lds::SerialPortDescription>(); }};
    PaintCounter paintCounter;
    int loadDataIndex = -1;
};

Display *display = nullptr;
Revolutions *revolutions = nullptr;

void BM_LoadDataNewRevolution(benchmark::State &state)
{
    display->settle();
    unsigned i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool delivered = display->deliver(revolutions->bytes[i++ & 1u]);
        state.ResumeTiming();
        if (!delivered) {
            state.SkipWithError("the revolution did not reach the port");
            break;
        }
        display->loadData();
        state.PauseTiming();
        QCoreApplication::processEvents(QEventLoop::AllEvents); // the redraw, outside the figure
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}


void BM_LoadDataNothingNew(benchmark::State &state)
{
    display->settle();
    for (auto _ : state)
        display->loadData();
}


// For the record: a new revolution from loadData() until the view has painted it.
void BM_LoadDataNewRevolutionRedrawn(benchmark::State &state)
{
    display->settle();
    unsigned i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool delivered = display->deliver(revolutions->bytes[i++ & 1u]);
        const int before = display->paintCounter.paints;
        state.ResumeTiming();
        display->loadData();
        if (!delivered || !display->waitForPaint(before)) {
            state.SkipWithError("no revolution at the port, or no paint");
            break;
        }
    }
}


// The reference: decode a revolution into a table, build its 360 points.
void BM_RevolutionReference(benchmark::State &state)
{
    StreamDecoder decoder;
    Table table{};
    unsigned i = 0;
    QVector<QPointF> points;
    for (auto _ : state) {
        const QByteArray &bytes = revolutions->bytes[i++ & 1u];
        decoder.feed(bytes.constData(), bytes.size(), table.data());
        points.clear();
        points.reserve(lds::kDegrees);
        for (int a = 0; a < lds::kDegrees; ++a)
            points.append(QPointF(a, table[size_t(a)]));
        benchmark::DoNotOptimize(points.constData());
    }
}


void printBudget(const std::map<std::string, bench::Figures> &figures)
{
    const auto redrawn = figures.find("BM_LoadDataNewRevolutionRedrawn");
    if (redrawn == figures.end())
        return;
    const double seconds = redrawn->second.medianNs() * 1e-9;
    std::printf("a new revolution, refreshed and redrawn: %.0f us, %.2f %% of the %.1f ms the "
                "line takes to bring one\n",
                seconds * 1e6, 100.0 * seconds / kRevolutionSeconds, kRevolutionSeconds * 1e3);
}

} // namespace

int main(int argc, char **argv)
{
    // The benchmarks that redraw run a fixed count of revolutions: each one
    // also waits, untimed, for the redraw (milliseconds), which a count sized
    // by the timed part alone would multiply.
    int count = kDefaultRevolutions;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--revolutions") == 0) {
            count = std::max(1, std::atoi(argv[i + 1]));
            std::copy(argv + i + 2, argv + argc, argv + i);
            argc -= 2;
            break;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Revolutions bytes;
    Display created;
    if (!created.isReady()) {
        std::fprintf(stderr, "cannot open a pseudo-terminal for the sensor's port\n");
        return EXIT_FAILURE;
    }
    revolutions = &bytes;
    display = &created;

    benchmark::RegisterBenchmark("BM_LoadDataNewRevolution", BM_LoadDataNewRevolution)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(count);
    benchmark::RegisterBenchmark("BM_LoadDataNothingNew", BM_LoadDataNothingNew)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_LoadDataNewRevolutionRedrawn", BM_LoadDataNewRevolutionRedrawn)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(count);
    benchmark::RegisterBenchmark("BM_RevolutionReference", BM_RevolutionReference)
        ->Unit(benchmark::kMicrosecond);
    return bench::runAndReport(
        argc, argv, "range display",
        {
            {"loadData, new revolution", "BM_LoadDataNewRevolution", "BM_RevolutionReference"},
            {"loadData, nothing new", "BM_LoadDataNothingNew", "BM_RevolutionReference"},
            {"loadData + redraw, new revolution", "BM_LoadDataNewRevolutionRedrawn",
             "BM_RevolutionReference"},
        },
        printBudget);
}
