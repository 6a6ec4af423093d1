#include "commandsession.h"
#include "gorvyversion.h"
#include "hostserver.h"
#include "motor/motorframe.h"
#include "zuhostoptions.h"
#include "zutools/valueformat.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

using host::CommandSession;
using host::HostServer;
using host::ZuhostOptions;

namespace {
constexpr int kStdinChunkBytes = 4096;
constexpr int kGoOn = -1; // a command line's outcome that does not end the run
constexpr double kMsPerSecond = 1000.0;
} // namespace

// The zuhost command: listens for a module, prints its components and
// objects, then runs commands from -c, from a pipe (stopping at the first
// failure) or from a terminal (going on, printing events, waiting for a lost
// module to return). Standard input is read as it comes with the event loop
// running in between, so that what the module sends while zuhost waits for
// a line (the answer to a liveness ping, say) is read at once, before any
// timer could take it for silence. Owns the server, the session and the
// output streams.
class Zuhost
{
public:
    explicit Zuhost(const ZuhostOptions &options)
        : m_options(options)
        , m_out(stdout)
        , m_err(stderr)
        , m_session(m_server, m_out, m_err)
    {
        m_out.setCodec("UTF-8");
        m_err.setCodec("UTF-8");
        m_session.setReplyTimeout(options.replyTimeoutMs);
    }

    int run()
    {
        if (!m_server.listen(m_options.listenAddress, m_options.port)) {
            m_err << "zuhost: cannot listen on " << endpoint() << ": " << m_server.errorString()
                  << Qt::endl;
            return ZuhostOptions::kExitNoModule;
        }
        m_err << "zuhost: listening on " << m_server.serverAddress().toString() << ":"
              << m_server.serverPort() << ", waiting for a module" << Qt::endl;

        QObject::connect(&m_server, &HostServer::errorOccurred, [this](const QString &message) {
            m_err << "zuhost: module error: " << message << Qt::endl;
            m_moduleError = true;
            // Between two commands of a pipe the run ends here; during one,
            // once it has returned.
            if (m_stopOnFailure && m_stdin && !m_executing)
                QCoreApplication::exit(ZuhostOptions::kExitFailed);
        });
        QObject::connect(&m_server, &HostServer::notice, [this](const QString &message) {
            m_err << "zuhost: " << message << Qt::endl;
        });
        const bool interactive = !m_options.commandsGiven && isatty(STDIN_FILENO);
        return interactive ? runInteractive() : runBatch();
    }

private:
    QString endpoint() const
    {
        return QStringLiteral("%1:%2").arg(m_options.listenAddress.toString()).arg(m_options.port);
    }

    void announceModule()
    {
        m_err << "zuhost: module " << zu::valueformat::printable(m_server.moduleName())
              << " connected from " << m_server.modulePeer() << Qt::endl;
        m_session.setNoModuleReason(QString());
        m_session.printDescription();
    }

    void reportNoModule()
    {
        m_err << "zuhost: no module connected within "
              << QString::number(m_options.waitTimeoutMs / kMsPerSecond) << " s on "
              << m_server.serverAddress().toString() << ":" << m_server.serverPort()
              << Qt::endl;
    }

    // -c or a pipe: every failure ends the run with kExitFailed.
    int runBatch()
    {
        QObject::connect(&m_server, &HostServer::moduleLost, [this](const QString &reason) {
            m_err << "zuhost: module lost: " << reason << Qt::endl;
            m_session.setNoModuleReason(QStringLiteral("module lost: %1").arg(reason));
        });
        if (!m_server.waitForModule(m_options.waitTimeoutMs)) {
            reportNoModule();
            return ZuhostOptions::kExitNoModule;
        }
        announceModule();
        if (m_moduleError)
            return ZuhostOptions::kExitFailed;
        m_stopOnFailure = true;
        if (!m_options.commandsGiven) {
            startReadingInput();
            return QCoreApplication::exec();
        }
        for (const QString &line : m_options.commands) {
            // Notice what happened while no command ran (a lost module).
            QCoreApplication::processEvents();
            if (m_moduleError)
                return ZuhostOptions::kExitFailed;
            const int exitCode = runLine(line);
            if (exitCode != kGoOn)
                return exitCode;
        }
        return ZuhostOptions::kExitOk;
    }

    // Runs one command line; kGoOn, or the exit code the run ends with.
    int runLine(const QString &line)
    {
        m_executing = true;
        const CommandSession::Result result = m_session.execute(line);
        m_executing = false;
        if (result == CommandSession::Quit)
            return ZuhostOptions::kExitOk;
        if (m_stopOnFailure && (result == CommandSession::Failed || m_moduleError))
            return ZuhostOptions::kExitFailed;
        return kGoOn;
    }

    // A terminal: failures are printed and the session goes on.
    int runInteractive()
    {
        QObject::connect(&m_server, &HostServer::moduleConnected, [this] {
            announceModule();
            if (!m_stdin)
                startReadingInput();
        });
        QObject::connect(&m_server, &HostServer::moduleLost, [this](const QString &reason) {
            m_err << "zuhost: module lost: " << reason << "; waiting for it to come back"
                  << Qt::endl;
            m_session.setNoModuleReason(
                QStringLiteral("module lost: %1; waiting for it to come back").arg(reason));
        });
        QObject::connect(&m_server, &HostServer::eventReceived,
                         [this](const zu::wire::EventMessage &event) {
                             m_out << m_session.formatEvent(event) << Qt::endl;
                         });
        if (m_options.waitTimeoutMs != ZuhostOptions::kWaitForever) {
            QTimer::singleShot(m_options.waitTimeoutMs, [this] {
                if (!m_stdin) {
                    reportNoModule();
                    QCoreApplication::exit(ZuhostOptions::kExitNoModule);
                }
            });
        }
        return QCoreApplication::exec();
    }

    void startReadingInput()
    {
        m_stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
        QObject::connect(m_stdin, &QSocketNotifier::activated, [this] { readInput(); });
    }

    void readInput()
    {
        char chunk[kStdinChunkBytes];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            return; // the notifier fires again
        // Commands wait for their replies in a local event loop; no further
        // input is taken meanwhile, so commands run one after another.
        m_stdin->setEnabled(false);
        if (n <= 0) {
            // The end of the input: a last line without a newline still runs.
            const int exitCode = m_input.isEmpty() ? kGoOn : runLine(QString::fromUtf8(m_input));
            m_input.clear();
            QCoreApplication::exit(exitCode == kGoOn ? ZuhostOptions::kExitOk : exitCode);
            return;
        }
        m_input.append(chunk, int(n));
        int end = 0;
        while ((end = m_input.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_input.left(end));
            m_input.remove(0, end + 1);
            const int exitCode = runLine(line);
            if (exitCode != kGoOn) {
                QCoreApplication::exit(exitCode);
                return;
            }
        }
        m_stdin->setEnabled(true);
    }

    ZuhostOptions m_options;
    HostServer m_server;
    QTextStream m_out;
    QTextStream m_err;
    CommandSession m_session;
    bool m_moduleError = false;
    bool m_stopOnFailure = false;       // -c or a pipe: the first failure ends the run
    bool m_executing = false;           // a command runs (and waits for its reply)
    QSocketNotifier *m_stdin = nullptr; // owned by the application object
    QByteArray m_input;                 // standard input not yet ended by a newline
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zuhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GORVY_VERSION));
    // A byte value that is a motor frame is shown decoded beside its bytes.
    zu::valueformat::setAnnotator(motor::frameAnnotation);

    const ZuhostOptions options = ZuhostOptions::parse(QCoreApplication::arguments());
    QTextStream out(stdout);
    QTextStream err(stderr);
    switch (options.action) {
    case ZuhostOptions::Action::Help:
        out << options.helpText;
        return ZuhostOptions::kExitOk;
    case ZuhostOptions::Action::Version:
        out << "zuhost " << GORVY_VERSION << Qt::endl;
        return ZuhostOptions::kExitOk;
    case ZuhostOptions::Action::Error:
        err << "zuhost: " << options.error << Qt::endl << "Try 'zuhost --help'." << Qt::endl;
        return ZuhostOptions::kExitUsage;
    case ZuhostOptions::Action::Run:
        break;
    }
    Zuhost zuhost(options);
    return zuhost.run();
}
