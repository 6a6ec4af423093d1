#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QSocketNotifier;

namespace interpreter {

// The prompt's line editing, on libedit's readline interface driven by the
// event loop: a QSocketNotifier on standard input hands each key to
// rl_callback_read_char(), so replies, events and timers are served while
// the user types. Keeps a history of bounded length in a file, completes the
// word under the cursor through a completer, and prints lines that arrive
// meanwhile above the line being typed, then redraws that line as it was.
// While a line is being handled (lineEntered) the prompt is away and lines
// print as they come. Standard input and output must be a terminal.
// libedit keeps its state in globals: one instance per process.
class LineEditor : public QObject
{
    Q_OBJECT

public:
    static constexpr int kHistoryMaxEntries = 1000;

    // The words that may complete `word`, given the text before it.
    using Completer = std::function<QStringList(const QString &textBefore, const QString &word)>;

    explicit LineEditor(const QString &prompt, QObject *parent = nullptr);
    ~LineEditor() override;

    // Loads the history from `path` (if it exists) and saves it there after
    // every line; the folder is made when missing.
    void setHistoryFile(const QString &path);
    QString historyFile() const { return m_historyFile; }
    void setCompleter(Completer completer) { m_completer = std::move(completer); }

    // Shows the prompt and reads keys; stop() takes the prompt away and gives
    // the terminal back as it was.
    void start();
    void stop();
    bool isActive() const { return m_active; }

    // Prints one line (no newline) to standard output or standard error, above
    // the line being typed.
    void printLine(const QString &line, bool toStandardError = false);
    // Drops what is typed and shows a fresh prompt (Ctrl+C).
    void cancelLine();
    // The terminal changed its size (SIGWINCH): lines wrap at the new width.
    void terminalResized();

signals:
    void lineEntered(const QString &line);
    // Ctrl+D on an empty line, or standard input closed.
    void endOfInput();

private:
    static void onLine(char *line);
    static char **complete(const char *text, int start, int end);
    static char *nextMatch(const char *text, int state);
    void onReadable();
    void install();
    void uninstall();
    void remember(const QString &line);

    QByteArray m_prompt;
    QString m_historyFile;
    Completer m_completer;
    QSocketNotifier *m_notifier = nullptr;
    bool m_active = false;    // between start() and stop()
    bool m_installed = false; // the prompt is shown and keys go to libedit
    bool m_lineReady = false;
    bool m_endOfInput = false;
    QString m_line;
    QStringList m_matches;
};

} // namespace interpreter
