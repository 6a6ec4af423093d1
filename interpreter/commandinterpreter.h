#pragma once

#include "core/command.h"
#include "core/reply.h"
#include "core/resolver.h"
#include "session/modulelink.h"
#include "interpreter/resultoutput.h"
#include "interpreter/exitcode.h"
#include "zutools/moduledescription.h"
#include "zutools/zuwire.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTextStream;

namespace interpreter {

// Runs zuhost's commands (list, read, write, drive, ping, describe, help,
// quit) against a module link: read, write and drive as commands of the
// request core (resolved here first, so that a wrong name or value sends
// nothing, then run by the link), the others as the link's own requests; and
// hands every result and failure to a ResultOutput, one line each. A command
// completes through its callback, at once when it needs no request (help, a
// usage error), else when the link completes its request; nothing here
// waits. Remembers the kind of the last failure, which is zuhost's exit
// code. Holds references to the link and the printer, owns neither (the
// stream constructor owns a text printer); a command still running when the
// interpreter is destroyed never completes.
class CommandInterpreter
{
public:
    enum Result {
        Succeeded,
        Failed,
        Quit,
    };

    CommandInterpreter(session::ModuleLink &link, ResultOutput &printer);
    // Text lines: results to `out`, failures to `err`.
    CommandInterpreter(session::ModuleLink &link, QTextStream &out, QTextStream &err);
    ~CommandInterpreter();

    void setReplyTimeout(int ms) { m_replyTimeoutMs = ms; }
    // Whether a float write may carry nan, inf or -inf.
    void setAllowNonFinite(bool allow) { m_allowNonFinite = allow; }

    // How a command ended; maybe called before execute() returns.
    using Done = std::function<void(Result result)>;

    // Runs one command line (one command; blank lines and lines starting
    // with '#' do nothing).
    void execute(const QString &line, Done done);
    // Runs one command given as its words (the command first).
    void executeWords(const QStringList &words, Done done);
    // The kind of the last failure (kExitOk before any).
    interpreter::ExitCode lastFailure() const { return m_lastFailure; }

    // The module's components and objects, as printed on connection and by list.
    void printDescription();
    // One line for an event from the module, as text.
    QString formatEvent(const zu::wire::EventMessage &event) const;
    // An event as a value report: typed by the description when the object
    // is a bound one, else text when the bytes read as text, else bytes.
    ValueReport eventReport(const zu::wire::EventMessage &event) const;
    static ValueReport eventReport(const zu::ModuleDescription &description,
                                   const zu::wire::EventMessage &event);
    // Prints an event as a value event, unless it is one of the framework's
    // own objects' (description, id, instanceName), which are no values.
    void printEvent(const zu::wire::EventMessage &event, const QDateTime &time);
    // Whether the event is of a component's own framework object (not one
    // of the objects its description lists).
    static bool isFrameworkEvent(const zu::ModuleDescription &description,
                                 const zu::wire::EventMessage &event);
    // The report of meta value `meta` of `object` holding `bytes`.
    static ValueReport report(const zu::ModuleDescription::Component &component,
                              const zu::ModuleDescription::Object &object, qint32 meta,
                              const QByteArray &bytes);
    // The exit code of a request core result (docs/api.md, "Statuses").
    static interpreter::ExitCode exitCodeOf(const core::Result &result);
    // What the user is told when a name is not in the description: the word
    // as typed and the names there are (the request core's texts).
    static QString noComponentMessage(const QString &componentWord,
                                      const zu::ModuleDescription &description,
                                      const QString &moduleName);
    static QString noObjectMessage(const QString &objectWord,
                                   const zu::ModuleDescription::Component &component);
    // What the user is told when a command needs a module and none is connected.
    void setNoModuleReason(const QString &reason) { m_noModuleReason = reason; }

    // Splits text at ';' outside double quotes into trimmed, non-empty commands.
    static bool splitCommands(const QString &text, QStringList &commands, QString *error);
    // Splits one command into words at blanks; "..." quotes a word holding
    // blanks or ';', with the escapes \" \\ \n \r \t \xNN inside.
    static bool splitWords(const QString &line, QStringList &words, QString *error);

private:
    void list(const Done &done);
    void read(const QStringList &words, const Done &done);
    void write(const QStringList &words, const Done &done);
    void drive(const QStringList &words, const Done &done);
    void ping(const Done &done);
    void describe(const QStringList &words, const Done &done);
    Result help(const QStringList &words);
    // What a command does once the module has answered its Describe.
    Result described(const QStringList &words);
    Result fail(const QString &message, interpreter::ExitCode kind = interpreter::kExitUsage);
    Result fail(const QString &message, interpreter::ExitCode kind, core::Status status);

    // Looks up the component and object the words name; prints the failure.
    bool resolveComponent(const QString &componentWord,
                          const zu::ModuleDescription::Component **component);
    bool resolve(const QString &componentWord, const QString &objectWord,
                 const zu::ModuleDescription::Component **component,
                 const zu::ModuleDescription::Object **object);
    bool requireModule();
    // The opening read and write share: the word count (`valueWords` words
    // between the object and the meta value) and the meta value. Prints the
    // failure and returns false when one of them is wrong.
    bool openValueCommand(const QStringList &words, int valueWords, const QString &usageNote,
                          qint32 *meta);
    // Resolves `op` against the module's description and runs it through the
    // link; `then` gets the place it addressed and what it gave, unless it
    // failed (the failure printed, Failed given to `done`).
    using Ran = std::function<void(const ValueReport &place)>;
    void runOperation(const QString &command, const core::Operation &op, const Done &done,
                      const Ran &then);
    // Submits `request` to the link; `then` runs with its outcome unless the
    // interpreter is gone by then.
    void submit(const core::ModuleRequest &request,
                const std::function<void(const session::RequestOutcome &outcome)> &then);
    // Prints what went wrong with a request, or returns true if it succeeded.
    bool checkOutcome(const QString &command, const ValueReport &target,
                      const session::RequestOutcome &outcome);
    // Prints a result that is not ok, with its exit code.
    void reportFailure(const QString &command, const ValueReport &target,
                       const core::Result &result);
    core::RunOptions runOptions() const;

    session::ModuleLink &m_link;
    std::unique_ptr<ResultOutput> m_ownPrinter;
    ResultOutput &m_printer;
    int m_replyTimeoutMs;
    bool m_allowNonFinite = false;
    QString m_noModuleReason;
    interpreter::ExitCode m_lastFailure = interpreter::kExitOk;
    // Expires with the interpreter: a completion that comes later does nothing.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace interpreter
