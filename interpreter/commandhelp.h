#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

namespace interpreter {

// zuhost's commands as the user sees them: name, usage, what the command
// does and an example. One table, read by `help`, --help, the prompt's
// completion and the check of a command's words. Stateless.
class CommandHelp
{
public:
    struct Entry
    {
        QString name;
        QString usage;   // the whole command line, for example "read COMPONENT OBJECT [META]"
        QString summary; // one line
        QString details; // more lines, or empty
        QString example;
        bool atPrompt = true; // false: only as a command line of its own (watch, serve)
    };

    static const QVector<Entry> &entries();
    // The entry of this name (case-insensitive), or null.
    static const Entry *find(const QString &name);
    // The names of the commands usable in -c, a script or the prompt.
    static QStringList promptCommands();
    // The names of those that are command lines of their own (watch, serve).
    static QStringList ownCommandLines();

    // `zuhost --help`: one line per command, every one.
    static QString overview();
    // `help` in -c, a script or at the prompt: one line per command they run.
    static QString promptOverview();
    // `help COMMAND`: usage, what it does, an example.
    static QString commandText(const Entry &entry);

private:
    static QString overviewOf(bool promptOnly);
};

} // namespace interpreter
