// gorvy-lds-viewer: creates the laser distance sensor component as the
// framework would, writes the given port name into "comport" as a host would
// and shows the range display with a status line until its window is closed;
// a port that is not open is written again every two seconds.

#include "displayplatform.h"
#include "gorvyldscomponent.h"
#include "hostwrite.h"
#include "ldsconstants.h"
#include "ldsviewerwindow.h"
#include "numberoption.h"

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

constexpr int kStatsIntervalMs = 1000;
constexpr int kWatchIntervalMs = 10;
constexpr int kDefaultSize = 720;          // window width and height, pixels
constexpr int kDefaultScreenshotPackets = 2 * lds::kPacketsPerRevolution;
constexpr int kDefaultTimeoutS = 10;
constexpr int kScreenshotRateWindows = 2; // the status line's packet rate, measured
constexpr int kExitUsage = 2;
const char kDefaultPort[] = "/dev/ttyUSB0";

[[noreturn]] void fail(int code, const QString &message)
{
    std::fprintf(stderr, "gorvy-lds-viewer: %s\n", qUtf8Printable(message));
    std::exit(code);
}

using cli::numberOption;

// Help and version need no display: answer them without the GUI.
bool asksForTextOnly(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--")
            break;
        if (arg == "-h" || arg == "--help" || arg == "--help-all" || arg == "-v" || arg == "--version")
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const bool textOnly = asksForTextOnly(argc, argv);
    if (!textOnly)
        zu::useOffscreenWithoutDisplay();
    QScopedPointer<QCoreApplication> application(textOnly ? new QCoreApplication(argc, argv)
                                                          : new QApplication(argc, argv));
    QCoreApplication &app = *application;
    QApplication::setApplicationName(QStringLiteral("gorvy-lds-viewer"));
    QApplication::setApplicationVersion(QStringLiteral(GORVY_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows the range display of the laser distance sensor on PORT (default %1):\n"
        "the sensor component is created and started as the framework does, and PORT is\n"
        "written into its \"comport\" object as a host would, which opens it at 230400 baud.")
                                         .arg(QLatin1String(kDefaultPort)));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("stats"),
                      QStringLiteral("Print the decoder's counters and the port's backlog once a second on stderr.")});
    parser.addOption({QStringLiteral("screenshot"),
                      QStringLiteral("Save the display as an image once --packets packets arrived, then exit."),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("packets"),
                      QStringLiteral("Packets to wait for before --screenshot (default %1).").arg(kDefaultScreenshotPackets),
                      QStringLiteral("n"), QString::number(kDefaultScreenshotPackets)});
    parser.addOption({QStringLiteral("timeout"),
                      QStringLiteral("Seconds to wait for those packets; fail after (default %1).").arg(kDefaultTimeoutS),
                      QStringLiteral("seconds"), QString::number(kDefaultTimeoutS)});
    parser.addOption({QStringLiteral("size"), QStringLiteral("Window width and height in pixels (default %1).").arg(kDefaultSize),
                      QStringLiteral("pixels"), QString::number(kDefaultSize)});
    parser.addPositionalArgument(QStringLiteral("port"),
                                 QStringLiteral("Serial port name or device path, e.g. ttyUSB0 or /dev/pts/3."),
                                 QStringLiteral("[port]"));
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        fail(kExitUsage, QStringLiteral("expects one port, got %1 arguments").arg(positional.size()));
    const QString port = positional.isEmpty() ? QLatin1String(kDefaultPort) : positional.first();
    const int size = int(numberOption(parser, QStringLiteral("size"), 100, 8000));
    const int screenshotPackets = int(numberOption(parser, QStringLiteral("packets"), 1, 1000000));
    const int timeoutS = int(numberOption(parser, QStringLiteral("timeout"), 1, 86400));
    const QString screenshot = parser.value(QStringLiteral("screenshot"));
    const bool stats = parser.isSet(QStringLiteral("stats"));

    GorvyLDSComponent component(nullptr);
    component.onCreate();
    LdsViewerWindow window(component, port);
    window.reopenPort();
    if (window.portState() != LdsViewerStatus::Open)
        std::fprintf(stderr,
                     "gorvy-lds-viewer: cannot open serial port %s: %s; trying again every %d s\n",
                     qUtf8Printable(port), qUtf8Printable(component.portFailure()),
                     LdsViewerWindow::kReopenIntervalMs / 1000);

    window.setWindowTitle(QStringLiteral("Gorvy LDS - %1").arg(port));
    window.resize(size, size);
    window.show();

    const LdsStreamDecoder &decoder = component.decoder();
    qint64 maxBacklog = 0;
    QTimer watch;
    watch.setInterval(kWatchIntervalMs);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (component.serialPort && component.serialPort->isOpen())
            maxBacklog = qMax(maxBacklog, component.serialPort->bytesAvailable());
    });
    watch.start();

    QTimer statsTimer;
    if (stats) {
        QObject::connect(&statsTimer, &QTimer::timeout, [&] {
            const bool open = component.serialPort && component.serialPort->isOpen();
            std::fprintf(stderr,
                         "packets %llu accepted, %llu rejected; %llu bytes skipped; %.1f rpm; "
                         "port %s, backlog %lld bytes (max %lld)\n",
                         decoder.packetsAccepted(), decoder.packetsRejected(), decoder.bytesSkipped(),
                         decoder.rotationSpeed() / double(lds::kSpeedUnitsPerRpm),
                         open ? "open" : "closed",
                         open ? component.serialPort->bytesAvailable() : 0LL, maxBacklog);
        });
        statsTimer.start(kStatsIntervalMs);
    }

    int result = 0;
    QTimer screenshotTimer;
    QElapsedTimer clock;
    if (!screenshot.isEmpty()) {
        clock.start();
        QObject::connect(&screenshotTimer, &QTimer::timeout, [&] {
            // The rate of the second after the first one: the first also
            // holds what the line buffered before the port opened.
            if (decoder.packetsAccepted() >= quint64(screenshotPackets) &&
                window.rateWindows() >= kScreenshotRateWindows) {
                // Let the last replacement of the points reach the scene first.
                QApplication::processEvents();
                window.updateStatus();
                if (!window.grab().save(screenshot)) {
                    std::fprintf(stderr, "gorvy-lds-viewer: cannot write %s\n", qUtf8Printable(screenshot));
                    result = 1;
                }
                QApplication::quit();
            } else if (clock.elapsed() > timeoutS * 1000LL) {
                std::fprintf(stderr, "gorvy-lds-viewer: %llu of %d packets after %d s; no screenshot\n",
                             decoder.packetsAccepted(), screenshotPackets, timeoutS);
                result = 1;
                QApplication::quit();
            }
        });
        screenshotTimer.start(kWatchIntervalMs);
    }

    const int loop = app.exec();
    component.onDestroy();
    if (stats)
        std::fprintf(stderr, "gorvy-lds-viewer: %llu packets accepted, %llu rejected, %llu bytes skipped, "
                             "largest backlog %lld bytes\n",
                     decoder.packetsAccepted(), decoder.packetsRejected(), decoder.bytesSkipped(), maxBacklog);
    return result != 0 ? result : loop;
}
