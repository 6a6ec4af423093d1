// gorvy-lds-viewer: creates the laser distance sensor component as the
// framework would, writes the given port name into "comport" as a host would
// and shows the range display with a status line until its window is closed;
// a port that is not open is written again every two seconds.

#include "cmdline/cmdline.h"
#include "gorvyversion.h"
#include "lds/gorvyldscomponent.h"
#include "lds/ldsconstants.h"
#include "ldsviewer/ldsviewerwindow.h"
#include "zutools/displayplatform.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScopedPointer>
#include <QTimer>
#include <QtCharts/QChartView>

#include <cstdio>

namespace {

// Each line printed at this pace holds running totals since the start, not the counts of the last
// second.
constexpr int kStatsIntervalMs = 1000;
// Paces both the backlog watch and the check for the screenshot, so either sees a change up to
// about 10 ms late.
constexpr int kWatchIntervalMs = 10;
constexpr int kDefaultSize = 720;          // window width and height, pixels
constexpr int kDefaultScreenshotPackets = 2 * lds::kPacketsPerRevolution;
constexpr int kDefaultTimeoutS = 10;
constexpr int kScreenshotRateWindows = 2; // the status line's packet rate, measured
const char kDefaultPort[] = "/dev/ttyUSB0";

using cli::fail;

const cli::NumberOption kPacketsOption{
    QStringLiteral("packets"),
    QStringLiteral("n"),
    QStringLiteral("Packets to wait for before --screenshot (default %1)."),
    kDefaultScreenshotPackets,
    1,
    1000000};
const cli::NumberOption kTimeoutOption{
    QStringLiteral("timeout"),
    QStringLiteral("seconds"),
    QStringLiteral("Seconds to wait for those packets; fail after (default %1)."),
    kDefaultTimeoutS,
    1,
    86400};
const cli::NumberOption kSizeOption{
    QStringLiteral("size"),
    QStringLiteral("pixels"),
    QStringLiteral("Window width and height in pixels (default %1)."),
    kDefaultSize,
    100,
    8000};
const QCommandLineOption kStatsOption(
    QStringLiteral("stats"),
    QStringLiteral("Print the decoder's counters, the port's state and its backlog once a second "
                   "on stderr."));
const QCommandLineOption kScreenshotOption(
    QStringLiteral("screenshot"),
    QStringLiteral("Save the window as an image once --packets packets arrived and the packet "
                   "rate is measured, then exit."),
    QStringLiteral("file"));

// What the command line asks for.
struct Options
{
    QString port;
    int size = kDefaultSize;
    int screenshotPackets = kDefaultScreenshotPackets;
    int timeoutS = kDefaultTimeoutS;
    QString screenshot; // empty: no screenshot, run until the window closes
    bool stats = false;
};

// Help and version need no display: answer them without the GUI.
bool asksForTextOnly(int argc, char **argv)
{
    // Starts at 1 to pass over the program name. A "--" ends the options, so in "-- -h" the "-h"
    // is a port name and the GUI is still created.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--")
            break;
        // The spellings that addHelpOption() and addVersionOption() give the parser in
        // parseOptions(); the two must stay in step.
        if (arg == "-h" || arg == "--help" || arg == "--help-all" || arg == "-v" || arg == "--version")
            return true;
    }
    return false;
}

// Needs the application object to exist with its name and version set, since the help and version
// texts use them. Ranges and defaults of the numbers are declared with their options above.
Options parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows the range display of the laser distance sensor on PORT (default %1):\n"
        "the sensor component is created and started as the framework does, and PORT is\n"
        "written into its \"comport\" object as a host would, which opens it at 230400 baud.")
                                         .arg(QLatin1String(kDefaultPort)));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(kStatsOption);
    parser.addOption(kScreenshotOption);
    parser.addOption(kPacketsOption.declaration());
    parser.addOption(kTimeoutOption.declaration());
    parser.addOption(kSizeOption.declaration());
    parser.addPositionalArgument(QStringLiteral("port"),
                                 QStringLiteral("Serial port name or device path, e.g. ttyUSB0 or /dev/pts/3."),
                                 QStringLiteral("[port]"));
    // Prints help, version or a parse error and ends the process itself in those cases, so the
    // lines below see only a well-formed command line.
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        fail(cli::kExitUsage,
             QStringLiteral("expects one port, got %1 arguments").arg(positional.size()));
    Options o;
    o.port = positional.isEmpty() ? QLatin1String(kDefaultPort) : positional.first();
    o.size = int(kSizeOption.value(parser));
    o.screenshotPackets = int(kPacketsOption.value(parser));
    o.timeoutS = int(kTimeoutOption.value(parser));
    // Stays empty when the option is absent, which is how run() tells a normal session from a
    // screenshot.
    o.screenshot = parser.value(kScreenshotOption);
    o.stats = parser.isSet(kStatsOption);
    return o;
}

// Creates the component, opens the port, shows the display and runs the
// event loop until the window closes (or the screenshot is taken).
int run(QCoreApplication &app, const Options &options)
{
    // Declared before the window so that it is destroyed after it: the window borrows the
    // component's chart view and hands it back in its destructor. onCreate() comes first because
    // the window's constructor already uses that view and the decoder.
    GorvyLDSComponent component(nullptr);
    component.onCreate();
    // The port is chosen the way a host chooses it: a write of "comport".
    lds::ViewerWindow window(component, options.port);
    // Opens the port now instead of at the first tick of the window's reopen timer, which needs
    // the event loop. The write is served before the call returns, so the state can be tested
    // right after it.
    window.reopenPort();
    if (window.portState() != lds::ViewerStatus::Open)
        std::fprintf(stderr,
                     "gorvy-lds-viewer: cannot open serial port %s: %s; trying again every %d s\n",
                     qUtf8Printable(options.port), qUtf8Printable(component.portFailure()),
                     lds::ViewerWindow::kReopenIntervalMs / 1000);

    window.setWindowTitle(QStringLiteral("Gorvy LDS - %1").arg(options.port));
    // The size is that of the whole window; the chart gets what the status row leaves of it.
    window.resize(options.size, options.size);
    window.show();
    // A reference, so the handlers below read the counters as they stand at each tick.
    const lds::StreamDecoder &decoder = component.decoder();
    // The largest number of unread bytes seen at a tick, not a true peak: at 230400 baud with ten
    // bits per byte, about 230 bytes can arrive between two samples 10 ms apart.
    qint64 maxBacklog = 0;
    QTimer watch;
    watch.setInterval(kWatchIntervalMs);
    // Captures locals by reference, which holds because the timer is declared after them and so is
    // destroyed before them. The port is tested at every tick, as it can be absent or closed
    // between two attempts to open it.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (component.serialPort && component.serialPort->isOpen())
            maxBacklog = qMax(maxBacklog, component.serialPort->bytesAvailable());
    });
    watch.start();

    // Lives outside the condition so that it lasts until run() returns; without --stats it is
    // never started.
    QTimer statsTimer;
    if (options.stats) {
        QObject::connect(&statsTimer, &QTimer::timeout, [&] {
            // With the port closed the backlog is printed as 0, while the maximum keeps its
            // earlier value.
            const bool open = component.serialPort && component.serialPort->isOpen();
            std::fprintf(stderr,
                         "packets %llu accepted, %llu rejected; %llu bytes skipped; %.1f rpm; "
                         "port %s, backlog %lld bytes (max %lld)\n",
                         decoder.packetsAccepted(), decoder.packetsRejected(), decoder.bytesSkipped(),
                         decoder.rotationSpeed() / double(lds::kSpeedUnitsPerRpm),
                         qUtf8Printable(window.portStateText()),
                         open ? component.serialPort->bytesAvailable() : 0LL, maxBacklog);
        });
        statsTimer.start(kStatsIntervalMs);
    }

    // quit() makes exec() return 0, so a failed screenshot is recorded here and takes precedence
    // over the loop's own code at the end.
    int result = 0;
    QTimer screenshotTimer;
    QElapsedTimer clock;
    if (!options.screenshot.isEmpty()) {
        // The timeout counts from here, after the first attempt to open the port. Later attempts
        // do not restart it, so a port that never opens still ends the wait.
        clock.start();
        QObject::connect(&screenshotTimer, &QTimer::timeout, [&] {
            // The rate of the second after the first one: the first also
            // holds what the line buffered before the port opened.
            if (decoder.packetsAccepted() >= quint64(options.screenshotPackets) &&
                window.rateWindows() >= kScreenshotRateWindows) {
                // Let the last replacement of the points reach the scene first.
                QApplication::processEvents();
                // Refreshes the status line by hand, as its own timer may have last run up to one
                // interval ago and the image should show the current counts.
                window.updateStatus();
                // grab() paints the widget into a pixmap, so it also works on an offscreen
                // platform. save() picks the format from the file's suffix and returns false for
                // an unknown one as well as for a path it cannot write.
                if (!window.grab().save(options.screenshot)) {
                    std::fprintf(stderr, "gorvy-lds-viewer: cannot write %s\n",
                                 qUtf8Printable(options.screenshot));
                    result = 1;
                }
                QApplication::quit();
            } else if (clock.elapsed() > options.timeoutS * 1000LL) {
                std::fprintf(
                    stderr, "gorvy-lds-viewer: %llu of %d packets after %d s; no screenshot\n",
                    decoder.packetsAccepted(), options.screenshotPackets, options.timeoutS);
                result = 1;
                QApplication::quit();
            }
        });
        screenshotTimer.start(kWatchIntervalMs);
    }

    // Returns when the window is closed or a screenshot handler calls quit().
    const int loop = app.exec();
    // Runs while the window still exists, and the totals below are read through the decoder
    // reference afterwards, so onDestroy() must leave the decoder in place.
    component.onDestroy();
    if (options.stats)
        std::fprintf(stderr, "gorvy-lds-viewer: %llu packets accepted, %llu rejected, %llu bytes skipped, "
                             "largest backlog %lld bytes\n",
                     decoder.packetsAccepted(), decoder.packetsRejected(), decoder.bytesSkipped(), maxBacklog);
    return result != 0 ? result : loop;
}

} // namespace

int main(int argc, char **argv)
{
    // Decided from the raw arguments because the kind of application object has to be chosen
    // before the parser can run.
    const bool textOnly = asksForTextOnly(argc, argv);
    // Has to come before the QApplication, which loads its platform plugin while it is
    // constructed.
    if (!textOnly)
        zu::useOffscreenWithoutDisplay();
    QScopedPointer<QCoreApplication> application(textOnly ? new QCoreApplication(argc, argv)
                                                          : new QApplication(argc, argv));
    QApplication::setApplicationName(QStringLiteral("gorvy-lds-viewer"));
    QApplication::setApplicationVersion(QStringLiteral(GORVY_VERSION));
    // A help or version request ends inside this call; run() creates widgets and so needs the
    // QApplication.
    const Options options = parseOptions(*application);
    return run(*application, options);
}
