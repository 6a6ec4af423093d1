/*
 * Runs an interactive session on Qt's event loop. run() connects the module's signals, the process
 * signals and, at a terminal, the line editor, then stays in exec() until a handler calls
 * QCoreApplication::exit() with the exit code. Input starts with the first connected module,
 * through startInput(), and its lines reach runLine() from either the editor or StdinLines.
 */
#include "zuhost/promptmode.h"

#include "cmdline/signalnotifier.h"
#include "interpreter/commandcompleter.h"
#include "interpreter/commandinterpreter.h"
#include "interpreter/exitcode.h"
#include "interpreter/lineeditor.h"
#include "interpreter/resultoutput.h"
#include "session/modulelink.h"
#include "zuhost/clientlink.h"
#include "zuhost/stdinlines.h"
#include "zuhost/zuhostoptions.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace zuhost {

namespace {

constexpr int kSignalExitBase = 128; // exit code of a run a signal ended: 128 + the signal
const char kPrompt[] = "zuhost> ";

} // namespace

PromptMode::PromptMode(const ClientOptions &options, ClientLink &link, Console &console)
    : ClientMode(options, link, console)
{
}

PromptMode::~PromptMode() = default;

QString PromptMode::historyPath()
{
    // No writable location gives an empty path rather than a file name relative to the current
    // folder.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral("history"));
}

int PromptMode::run()
{
    // Without a terminal on standard output m_editor stays null, and the tests of it below choose
    // plain lines.
    if (isatty(STDOUT_FILENO)) {
        m_editor = std::make_unique<interpreter::LineEditor>(QString::fromLatin1(kPrompt));
        m_editor->setHistoryFile(historyPath());
        // The description is fetched at each completion, so the candidates follow the module
        // connected at that time.
        m_editor->setCompleter([this](const QString &before, const QString &word) {
            return interpreter::CommandCompleter::candidates(module().description(), before, word);
        });
        interpreter::LineEditor *editor = m_editor.get();
        m_printer.setSink([editor](interpreter::ResultOutput::Channel channel, const QString &line) {
            editor->printLine(line, channel == interpreter::ResultOutput::Channel::Err);
        });
        connect(editor, &interpreter::LineEditor::lineEntered, this, [this](const QString &line) {
            // The prompt ends with kExitOk whatever code the line returned; StdinLines, by
            // contrast, exits with the line's own code.
            if (runLine(line) != kGoOn) {
                m_editor->stop();
                QCoreApplication::exit(interpreter::kExitOk);
            }
        });
        connect(editor, &interpreter::LineEditor::endOfInput, this,
                [] { QCoreApplication::exit(interpreter::kExitOk); });
    }

    // Runs at each reconnection too: the module is announced again, while startInput() does
    // nothing after its first call.
    connect(&module(), &session::ModuleLink::moduleConnected, this, [this] {
        announceModule(true);
        startInput();
    });
    connect(&module(), &session::ModuleLink::moduleLost, this, [this](const QString &reason) {
        m_printer.moduleLost(QStringLiteral("%1; waiting for it to come back").arg(reason));
        m_session->setNoModuleReason(
            QStringLiteral("module lost: %1; waiting for it to come back").arg(reason));
    });
    connect(&module(), &session::ModuleLink::eventReceived, this,
            [this](const zu::wire::EventMessage &event) {
                if (!m_printer.isQuiet())
                    m_session->printEvent(event, module().lastEventTime());
            });
    endWhenDaemonLost();
    module().setEventsWanted(true);

    cli::SignalNotifier interrupts({SIGINT, SIGTERM, SIGHUP, SIGWINCH});
    connect(&interrupts, &cli::SignalNotifier::received, this, [this](int signalNumber) {
        if (signalNumber == SIGWINCH) {
            if (m_editor)
                m_editor->terminalResized();
            return;
        }
        // With the editor active, Ctrl-C drops the line being typed and the session goes on.
        if (signalNumber == SIGINT && m_editor && m_editor->isActive()) {
            m_editor->cancelLine();
            return;
        }
        // SIGTERM (15) ends with 143; SIGINT (2), when no editor is active, with 130.
        QCoreApplication::exit(kSignalExitBase + signalNumber);
    });

    // A module that connected before the handlers above were in place will not announce itself
    // again, so its start is made here.
    if (module().isModuleConnected()) {
        announceModule(true);
        startInput();
    } else {
        if (!m_link.daemonPath().isEmpty())
            m_printer.log(QStringLiteral("the daemon at %1 has no module yet; waiting for it")
                              .arg(m_link.daemonPath()));
        // At the prompt a person waits for the module as long as it takes,
        // unless told otherwise.
        if (m_options.waitTimeoutGiven && m_options.waitTimeoutMs != ZuhostOptions::kWaitForever) {
            // The timer is not stopped when a module arrives; m_inputStarted, which is never
            // reset, makes it harmless then, even if that module has since been lost.
            QTimer::singleShot(m_options.waitTimeoutMs, this, [this] {
                if (m_inputStarted)
                    return;
                QCoreApplication::exit(reportNoModule());
            });
        }
    }
    const int exitCode = QCoreApplication::exec();
    if (m_editor)
        m_editor->stop();
    // The sink holds a bare pointer to the editor, so it is removed before the editor can be
    // destroyed with this object.
    m_printer.setSink({});
    return exitCode;
}

void PromptMode::startInput()
{
    if (m_inputStarted)
        return;
    m_inputStarted = true;
    if (m_editor) {
        m_editor->start();
        return;
    }
    // Owned by this object as its QObject parent, hence the plain pointer.
    m_lines = new StdinLines([this](const QString &line) { return runLine(line); }, this);
    m_readingInput = true;
    m_lines->start();
}

} // namespace zuhost
