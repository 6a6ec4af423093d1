#include "zuhost/clientmode.h"

#include "interpreter/commandinterpreter.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "session/modulelink.h"
#include "session/runtocompletion.h"
#include "zuhost/clientlink.h"
#include "zuhost/console.h"
#include "zuhost/zuhostoptions.h"
#include "zutools/valueformat.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <optional>

#include <unistd.h>

namespace zuhost {

namespace {

constexpr double kMsPerSecond = 1000.0;
// The note of a terminal that waits for the module: shown once the wait has
// lasted this long, and renewed in place this often (ms).
constexpr int kWaitingNoteIntervalMs = 1000;
// Back to the line's start and clear it, to take the note away (VT100).
const char kEraseLine[] = "\r\033[K";

} // namespace

ClientMode::ClientMode(const ClientOptions &options, ClientLink &link, Console &console)
    : m_options(options), m_link(link), m_console(console), m_printer(console.printer),
      m_session(std::make_unique<interpreter::CommandInterpreter>(link.link(), console.printer))
{
    m_session->setReplyTimeout(m_options.replyTimeoutMs);
    m_session->setAllowNonFinite(m_options.allowNonFinite);
    connect(&module(), &session::ModuleLink::errorOccurred, this, [this](const QString &message) {
        m_printer.problem(interpreter::kExitProtocol,
                          QStringLiteral("module error: %1").arg(message));
        m_moduleError = true;
        // Between two lines of a pipe the run ends here; during a command,
        // once it has returned.
        if (m_stopOnFailure && m_readingInput && !m_executing)
            QCoreApplication::exit(interpreter::kExitProtocol);
    });
    connect(&module(), &session::ModuleLink::notice, this,
            [this](const QString &message) { m_printer.log(message); });
}

ClientMode::~ClientMode() = default;

session::ModuleLink &ClientMode::module()
{
    return m_link.link();
}

bool ClientMode::waitForModule(int *exitCode)
{
    const int timeoutMs = m_link.moduleWaitMs(m_options);
    // A person at a terminal is told that zuhost waits, and since when; a
    // script's standard error gets nothing of it.
    QTimer note;
    QElapsedTimer waited;
    bool noteShown = false;
    if (!module().isModuleConnected() && isatty(STDERR_FILENO)) {
        waited.start();
        connect(&note, &QTimer::timeout, this, [this, &waited, &noteShown] {
            m_console.err << kEraseLine
                          << QStringLiteral("zuhost: waiting for the module (started %1 s ago)")
                                 .arg(waited.elapsed() / kMsPerSecond, 0, 'f', 0)
                          << Qt::flush;
            noteShown = true;
        });
        note.start(kWaitingNoteIntervalMs);
    }
    // One of the top level's waits: the link tells through its completion.
    const bool connected =
        session::runToCompletion<bool>([this, timeoutMs](const std::function<void(bool)> &done) {
            module().awaitModule(timeoutMs, done);
        }).value_or(false);
    note.stop();
    if (noteShown)
        m_console.err << kEraseLine << Qt::flush;
    if (connected)
        return true;
    *exitCode = reportNoModule();
    return false;
}

int ClientMode::reportNoModule()
{
    return m_link.reportNoModule(m_printer, m_options.waitTimeoutMs);
}

void ClientMode::announceModule(bool listing)
{
    // Through a daemon the module did not just connect: told at the prompt only.
    const QString name = zu::valueformat::printable(module().moduleName());
    const QString daemon = m_link.daemonPath();
    if (!daemon.isEmpty() && listing)
        m_printer.log(QStringLiteral("module %1 (%2) through the daemon at %3")
                          .arg(name, module().modulePeer(), daemon));
    else if (daemon.isEmpty())
        m_printer.log(
            QStringLiteral("module %1 connected from %2").arg(name, module().modulePeer()));
    m_session->setNoModuleReason(QString());
    if (listing && !m_printer.isQuiet() && !m_printer.isJson())
        m_session->printDescription();
}

void ClientMode::endWhenDaemonLost()
{
    connect(&m_link, &ClientLink::daemonLost, this, [this](const QString &reason) {
        m_printer.problem(interpreter::kExitDaemon, reason);
        QCoreApplication::exit(interpreter::kExitDaemon);
    });
}

int ClientMode::runStoppingAtFailure(bool listing, const std::function<int()> &commands)
{
    connect(&module(), &session::ModuleLink::moduleLost, this, [this](const QString &reason) {
        m_printer.log(QStringLiteral("module lost: %1").arg(reason));
        m_session->setNoModuleReason(QStringLiteral("module lost: %1").arg(reason));
    });
    int exitCode = interpreter::kExitOk;
    if (!waitForModule(&exitCode))
        return exitCode;
    announceModule(listing);
    if (m_moduleError)
        return interpreter::kExitProtocol;

    m_stopOnFailure = true;
    // Held for the whole run: each command's own hold nests inside it.
    module().holdBatch();
    exitCode = commands();
    module().releaseBatch();
    return exitCode == kGoOn ? int(interpreter::kExitOk) : exitCode;
}

int ClientMode::runLine(const QString &line, const QStringList &words)
{
    // The command's requests complete in the one wait of the top level.
    m_executing = true;
    const std::optional<interpreter::CommandInterpreter::Result> ran =
        session::runToCompletion<interpreter::CommandInterpreter::Result>(
            [this, &line, &words](
                const std::function<void(interpreter::CommandInterpreter::Result)> &done) {
                if (words.isEmpty())
                    m_session->execute(line, done);
                else
                    m_session->executeWords(words, done);
            });
    m_executing = false;
    // Told to exit while the command ran: the exit's code stands.
    if (!ran)
        return kGoOn;
    const interpreter::CommandInterpreter::Result result = *ran;
    if (result == interpreter::CommandInterpreter::Quit)
        return interpreter::kExitOk;
    if (!m_stopOnFailure)
        return kGoOn;
    if (result == interpreter::CommandInterpreter::Failed)
        return m_session->lastFailure();
    return m_moduleError ? int(interpreter::kExitProtocol) : kGoOn;
}

} // namespace zuhost
