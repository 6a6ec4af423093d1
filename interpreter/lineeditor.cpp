/*
 * Reads command lines at the terminal through editline's callback interface, a key at a time as
 * standard input becomes readable, so the Qt event loop keeps running between keys. The library
 * hands a finished line to onLine, which only stores it; onReadable then records it in the history
 * and emits it. The prompt is down while a line is handled and comes back afterwards if the editor
 * is still active. Output meant to appear during editing goes through printLine, which redraws the
 * prompt and the unfinished line.
 */
#include "interpreter/lineeditor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <editline/readline.h>

namespace interpreter {

namespace {

// The library's callbacks are plain functions without a context argument, so they find the editor
// here. This allows one editor at a time.
LineEditor *g_editor = nullptr;

// Erases the terminal line the cursor is on (the prompt and what is typed).
const char kEraseLine[] = "\r\033[K";

constexpr mode_t kHistoryMode = 0600;

// Generates no matches, in place of the library's default completion of file names.
char *noFileNames(const char *, int)
{
    return nullptr;
}

} // namespace

LineEditor::LineEditor(const QString &prompt, QObject *parent)
    : QObject(parent), m_prompt(prompt.toUtf8())
{
    Q_ASSERT(!g_editor);
    g_editor = this;
    rl_readline_name = "zuhost";
    rl_catch_signals = 0; // the program's own handlers serve them
    rl_initialize();
    using_history();
    stifle_history(kHistoryMaxEntries);
    rl_attempted_completion_function = &LineEditor::complete;
    rl_completion_entry_function = noFileNames;
}

LineEditor::~LineEditor()
{
    stop();
    rl_attempted_completion_function = nullptr;
    g_editor = nullptr;
}

void LineEditor::setHistoryFile(const QString &path)
{
    m_historyFile = path;
    if (QFileInfo::exists(path))
        read_history(QFile::encodeName(path).constData());
}

void LineEditor::start()
{
    if (m_active)
        return;
    m_active = true;
    // The notifier is made once and kept over stop(); install() enables it again.
    if (!m_notifier) {
        m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &LineEditor::onReadable);
    }
    install();
}

void LineEditor::stop()
{
    if (!m_active)
        return;
    // Cleared so that onReadable leaves the prompt down when a slot of lineEntered calls stop().
    m_active = false;
    uninstall();
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void LineEditor::install()
{
    if (m_installed)
        return;
    m_installed = true;
    rl_callback_handler_install(m_prompt.constData(), &LineEditor::onLine);
    if (m_notifier)
        m_notifier->setEnabled(true);
}

void LineEditor::uninstall()
{
    if (!m_installed)
        return;
    m_installed = false;
    rl_callback_handler_remove();
}

void LineEditor::onLine(char *line)
{
    LineEditor *self = g_editor;
    if (!self) {
        std::free(line);
        return;
    }
    // A null line means end of input. The library leaves the line to its handler, hence the free
    // below, after the text is copied.
    if (line) {
        self->m_line = QString::fromUtf8(line);
        self->m_lineReady = true;
    } else {
        self->m_endOfInput = true;
    }
    std::free(line);
    // No prompt while the line is handled: what the command prints comes
    // below the line typed, not beside a prompt.
    self->uninstall();
}

void LineEditor::onReadable()
{
    if (!m_installed)
        return;
    rl_callback_read_char();
    if (m_endOfInput) {
        m_endOfInput = false;
        std::fputs("\n", stdout);
        std::fflush(stdout);
        // Standard input at its end stays readable, so an enabled notifier would fire again and
        // again.
        m_notifier->setEnabled(false);
        emit endOfInput();
        return;
    }
    if (!m_lineReady)
        return;
    m_lineReady = false;
    const QString line = m_line;
    // Keys typed meanwhile wait in the terminal until the prompt is back.
    m_notifier->setEnabled(false);
    remember(line);
    emit lineEntered(line);
    if (m_active)
        install();
}

void LineEditor::remember(const QString &line)
{
    if (line.trimmed().isEmpty())
        return;
    const QByteArray text = line.toUtf8();
    // Entries are numbered from history_base: with base 1 and 3 entries the last is 1 + 3 - 1 = 3.
    HIST_ENTRY *last =
        history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    // Only a direct repeat is dropped: list, list keeps one entry, but list, ping, list keeps
    // three.
    if (last && last->line && std::strcmp(last->line, text.constData()) == 0)
        return;
    add_history(text.constData());
    if (m_historyFile.isEmpty())
        return;
    QDir().mkpath(QFileInfo(m_historyFile).absolutePath());
    const QByteArray path = QFile::encodeName(m_historyFile);
    write_history(path.constData());
    ::chmod(path.constData(), kHistoryMode);
}

void LineEditor::printLine(const QString &line, bool toStandardError)
{
    FILE *stream = toStandardError ? stderr : stdout;
    const QByteArray text = line.toUtf8();
    if (!m_installed) {
        std::fputs(text.constData(), stream);
        std::fputs("\n", stream);
        std::fflush(stream);
        return;
    }
    // Erased and flushed before the text is written, since the text may go to stderr, which is
    // buffered apart from stdout.
    std::fputs(kEraseLine, stdout);
    std::fflush(stdout);
    std::fputs(text.constData(), stream);
    std::fputs("\r\n", stream);
    std::fflush(stream);
    rl_forced_update_display();
}

void LineEditor::cancelLine()
{
    if (!m_installed)
        return;
    // Installing the handler again starts an empty line under a fresh prompt.
    uninstall();
    std::fputs("^C\n", stdout);
    std::fflush(stdout);
    install();
}

void LineEditor::terminalResized()
{
    if (m_installed)
        rl_resize_terminal();
}

char **LineEditor::complete(const char *text, int start, int end)
{
    Q_UNUSED(end)
    rl_attempted_completion_over = 1;
    LineEditor *self = g_editor;
    if (!self || !self->m_completer)
        return nullptr;
    // `start` is a byte offset into the line: for "read foo ba" it is 9, so `before` is "read foo
    // " and `text` is "ba".
    const QString before = QString::fromUtf8(rl_line_buffer, start);
    self->m_matches = self->m_completer(before, QString::fromUtf8(text));
    if (self->m_matches.isEmpty())
        return nullptr;
    return rl_completion_matches(text, &LineEditor::nextMatch);
}

// Called with state 0, 1, 2 and so on until it returns null: two matches are given for 0 and 1,
// and 2 ends the list. The library frees each string, so each is a fresh copy.
char *LineEditor::nextMatch(const char *text, int state)
{
    Q_UNUSED(text)
    LineEditor *self = g_editor;
    if (!self || state < 0 || state >= self->m_matches.size())
        return nullptr;
    return ::strdup(self->m_matches.at(state).toUtf8().constData());
}

} // namespace interpreter
