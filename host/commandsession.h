#pragma once

#include "hostserver.h"
#include "zutools/moduledescription.h"
#include "zutools/zuwire.h"

#include <QString>
#include <QStringList>

class QTextStream;

namespace host {

// Runs zuhost's commands (list, read, write, ping, help, quit) against the
// module connected to a HostServer: resolves components and objects in the
// module's description, parses and prints values by the object's type, and
// prints one line per result to `out` and one line per failure to `err`.
// Holds references to the server and the streams, owns neither.
class CommandSession
{
public:
    enum Result {
        Succeeded,
        Failed,
        Quit,
    };

    CommandSession(HostServer &server, QTextStream &out, QTextStream &err);

    void setReplyTimeout(int ms) { m_replyTimeoutMs = ms; }

    // Runs one command line (one command; blank lines and lines starting
    // with '#' do nothing).
    Result execute(const QString &line);

    // The module's components and objects, as printed on connection and by list.
    void printDescription();
    // One line for an event from the module.
    QString formatEvent(const zu::wire::EventMessage &event) const;
    // What the user is told when a command needs a module and none is connected.
    void setNoModuleReason(const QString &reason) { m_noModuleReason = reason; }

    // Splits text at ';' outside double quotes into trimmed, non-empty commands.
    static bool splitCommands(const QString &text, QStringList &commands, QString *error);
    // Splits one command into words at blanks; "..." quotes a word holding
    // blanks or ';', with the escapes \" \\ \n \r \t \xNN inside.
    static bool splitWords(const QString &line, QStringList &words, QString *error);

private:
    Result list();
    Result read(const QStringList &words);
    Result write(const QStringList &words);
    Result ping();
    Result help();
    Result fail(const QString &message);

    // Looks up the component and object the words name; prints the failure.
    bool resolve(const QString &componentWord, const QString &objectWord,
                 const zu::ModuleDescription::Component **component,
                 const zu::ModuleDescription::Object **object);
    bool requireModule();
    // Prints what went wrong with a request, or returns true if it succeeded.
    bool checkOutcome(const QString &target, const HostServer::Outcome &outcome);
    QString componentLabel(quint32 id) const;

    HostServer &m_server;
    QTextStream &m_out;
    QTextStream &m_err;
    int m_replyTimeoutMs;
    QString m_noModuleReason;
};

} // namespace host
