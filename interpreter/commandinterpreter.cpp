/*
 * Runs zuhost's commands against a connected module. A line goes through execute() and
 * splitWords() to executeWords(), which picks the command; read, write and drive then share
 * runOperation(), while list, ping and describe send a plain request through submit(). Replies
 * arrive by callback, so each command reports its end through Done: Succeeded, Failed or Quit. A
 * failure is printed and stored in m_lastFailure before Done is called with Failed, so callers
 * must not print it again. The splitting and event functions need no running command and also
 * serve the prompt's completion and the printing of events.
 */
#include "interpreter/commandinterpreter.h"

#include "core/drive.h"
#include "interpreter/commandhelp.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QTextStream>

#include <algorithm>
#include <iterator>

namespace interpreter {

using namespace zu::wire;

namespace {

// read's and write's first words: the command, the component, the object.
constexpr int kWordsBeforeValue = 3;
// drive's words after the command: A and B.
constexpr int kDriveValues = 2;
// The framework's own objects of every component, which the description
// shows as the component's id, instance name and description, not as objects.
const QLatin1String kFrameworkObjects[] = {QLatin1String("description"), QLatin1String("id"),
                                           QLatin1String("instanceName")};
// Hexadecimal digits of the escapes \xNN, \uNNNN and \UNNNNNNNN.
constexpr int kLatin1EscapeDigits = 2;
constexpr int kBmpEscapeDigits = 4;
// Only eight digits can spell a number beyond the last Unicode code point, so the limit named in
// the error text concerns \U alone.
constexpr int kCodePointEscapeDigits = 8;

// The number as a word for splitWords()'s error text; the default stands for the eight digits of
// \U.
QString digitWords(int digits)
{
    switch (digits) {
    case kLatin1EscapeDigits:
        return QStringLiteral("two");
    case kBmpEscapeDigits:
        return QStringLiteral("four");
    default:
        return QStringLiteral("eight");
    }
}

// The words a command takes besides its name: at least `min`, at most `max`.
bool wordCount(const QStringList &words, int min, int max)
{
    return words.size() - 1 >= min && words.size() - 1 <= max;
}

// A command without a table row is shown by its bare name instead of a usage.
QString usageOf(const QString &command)
{
    const CommandHelp::Entry *entry = CommandHelp::find(command);
    return QStringLiteral("usage: %1").arg(entry ? entry->usage : command);
}

} // namespace

// The printer stays the caller's and has to outlive the interpreter, as the link has to in both
// constructors.
CommandInterpreter::CommandInterpreter(session::ModuleLink &link, ResultOutput &printer)
    : m_link(link), m_printer(printer), m_replyTimeoutMs(session::ModuleLink::kDefaultReplyTimeoutMs)
{}

// Makes a printer of its own for the two streams. Members are initialised in the order of their
// declaration, so m_ownPrinter must be declared before m_printer, which is set from it.
CommandInterpreter::CommandInterpreter(session::ModuleLink &link, QTextStream &out, QTextStream &err)
    : m_link(link), m_ownPrinter(std::make_unique<ResultOutput>(out, err)),
      m_printer(*m_ownPrinter), m_replyTimeoutMs(session::ModuleLink::kDefaultReplyTimeoutMs)
{}

// With the interpreter goes m_alive, which the callbacks waiting in the link watch through a
// weak_ptr. A reply that comes later then does nothing, and its Done is never called.
CommandInterpreter::~CommandInterpreter() = default;

// --- splitting ------------------------------------------------------------

bool CommandInterpreter::splitCommands(const QString &text, QStringList &commands, QString *error)
{
    // Cuts at ';' outside quotes and leaves quotes and escapes in the text, because splitWords()
    // decodes them later. `write c o "x;y"; ping` gives `write c o "x;y"` and `ping`. Blank pieces
    // are dropped, so `ping;;list` is two commands. commands is replaced only on success; error
    // may be null.
    QStringList result;
    QString current;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // The escaped character is copied unseen, so that \" does not close the quote. Outside
        // quotes a backslash is an ordinary character, as it is in splitWords().
        if (quoted && c == QLatin1Char('\\') && i + 1 < text.size()) {
            current += c;
            current += text.at(++i);
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (c == QLatin1Char(';') && !quoted) {
            if (!current.trimmed().isEmpty())
                result << current.trimmed();
            current.clear();
            continue;
        }
        current += c;
    }
    // An open quote would have swallowed every later ';', so the whole text is refused rather than
    // run in part.
    if (quoted) {
        if (error)
            *error = QStringLiteral("a quote is not closed in '%1'").arg(text);
        return false;
    }
    if (!current.trimmed().isEmpty())
        result << current.trimmed();
    commands = result;
    return true;
}

// Splits at blanks and removes the quoting. Quotes may start inside a word and only protect what
// they hold: `a"b c"d` is the single word `ab cd`. Escapes count inside quotes only. On failure
// words keeps its old content, and error may be null.
bool CommandInterpreter::splitWords(const QString &line, QStringList &words, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };

    QStringList result;
    QString word;
    // Kept apart from word being empty, so that "" counts as an empty word instead of vanishing.
    bool inWord = false;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                quoted = false;
            } else if (c == QLatin1Char('\\')) {
                // A backslash that ends the line has nothing to escape, and the quote around it
                // cannot be closed any more.
                if (i + 1 >= line.size())
                    return fail(QStringLiteral("a quote is not closed"));
                const QChar e = line.at(++i);
                switch (e.unicode()) {
                case 'n':
                    word += QLatin1Char('\n');
                    break;
                case 'r':
                    word += QLatin1Char('\r');
                    break;
                case 't':
                    word += QLatin1Char('\t');
                    break;
                case '"':
                case '\\':
                    word += e;
                    break;
                case 'x':
                case 'u':
                case 'U': {
                    // \xNN, \uNNNN, \UNNNNNNNN: a code point as quote() writes it.
                    const int digits = e == QLatin1Char('x')   ? kLatin1EscapeDigits
                                       : e == QLatin1Char('u') ? kBmpEscapeDigits
                                                               : kCodePointEscapeDigits;
                    // mid() returns fewer characters when the line ends early, which the size
                    // check below turns into an error.
                    const QString hex = line.mid(i + 1, digits);
                    const bool allHex =
                        hex.size() == digits && std::all_of(hex.cbegin(), hex.cend(), [](QChar d) {
                            return (d >= QLatin1Char('0') && d <= QLatin1Char('9')) ||
                                   (d.toLower() >= QLatin1Char('a') &&
                                    d.toLower() <= QLatin1Char('f'));
                        });
                    const char32_t code = hex.toUInt(nullptr, 16);
                    if (!allHex || code > QChar::LastValidCodePoint)
                        return fail(QStringLiteral("\\%1 needs %2 hexadecimal digits%3")
                                        .arg(e)
                                        .arg(digitWords(digits))
                                        .arg(digits == kCodePointEscapeDigits
                                                 ? QStringLiteral(", at most 0010FFFF")
                                                 : QString()));
                    // A code point above FFFF becomes two QChars here, so it cannot simply be
                    // appended as one.
                    word += QString::fromUcs4(&code, 1);
                    // i stands on the escape letter; this moves it to the last digit, and the
                    // loop's ++i steps past it.
                    i += digits;
                    break;
                }
                default:
                    return fail(QStringLiteral("unknown escape \\%1").arg(e));
                }
            } else {
                word += c;
            }
            continue;
        }
        if (c.isSpace()) {
            if (inWord)
                result << word;
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == QLatin1Char('"'))
            quoted = true;
        else
            word += c;
    }
    if (quoted)
        return fail(QStringLiteral("a quote is not closed"));
    if (inWord)
        result << word;
    words = result;
    return true;
}

// --- commands -------------------------------------------------------------

void CommandInterpreter::execute(const QString &line, Done done)
{
    const QString trimmed = line.trimmed();
    // Blank lines and comments succeed, so a script carries on after them. # starts a comment only
    // at the beginning of a line: in `ping # now` it is a further word, and ping answers with its
    // usage.
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) {
        done(Succeeded);
        return;
    }
    QStringList words;
    QString error;
    if (!splitWords(trimmed, words, &error)) {
        done(fail(error));
        return;
    }
    executeWords(words, std::move(done));
}

// Takes words that are already split and unquoted. Only the command is compared without case; the
// other words go on as typed. done may be called before this returns, for example for help or a
// usage error, or later from a reply, so a caller must be ready for both.
void CommandInterpreter::executeWords(const QStringList &words, Done done)
{
    if (words.isEmpty()) {
        done(Succeeded);
        return;
    }
    const QString command = words.first().toLower();
    if (command == QLatin1String("list")) {
        if (words.size() == 1)
            list(done);
        else
            done(fail(usageOf(command)));
        return;
    }
    if (command == QLatin1String("read")) {
        read(words, done);
        return;
    }
    if (command == QLatin1String("write")) {
        write(words, done);
        return;
    }
    if (command == QLatin1String("drive")) {
        drive(words, done);
        return;
    }
    if (command == QLatin1String("ping")) {
        if (words.size() == 1)
            ping(done);
        else
            done(fail(usageOf(command)));
        return;
    }
    if (command == QLatin1String("describe")) {
        describe(words, done);
        return;
    }
    if (command == QLatin1String("help")) {
        done(help(words));
        return;
    }
    // Quit is a result of its own, neither success nor failure, and ending is up to whoever gets
    // it. Further words are ignored.
    if (command == QLatin1String("quit") || command == QLatin1String("exit")) {
        done(Quit);
        return;
    }
    // Reached only by table names without a branch above: watch, serve and dashboard.
    if (const CommandHelp::Entry *entry = CommandHelp::find(command)) {
        done(fail(QStringLiteral("%1 is a command line of its own: zuhost %2")
                      .arg(entry->name, entry->usage)));
        return;
    }
    done(fail(QStringLiteral("unknown command '%1' (try help)").arg(words.first())));
}

// Prints the error, remembers its exit code and returns Failed, so that a check can end with
// done(fail(...)).
CommandInterpreter::Result CommandInterpreter::fail(const QString &message, interpreter::ExitCode kind)
{
    // A command that is wrong is a bad request; the request core's name
    // says so in JSON.
    if (kind == interpreter::kExitUsage)
        return fail(message, kind, core::Status::BadRequest);
    m_lastFailure = kind;
    m_printer.error(kind, message);
    return Failed;
}

CommandInterpreter::Result CommandInterpreter::fail(const QString &message, interpreter::ExitCode kind,
                                            core::Status status)
{
    m_lastFailure = kind;
    m_printer.error(kind, message, status);
    return Failed;
}

// Reports the missing module itself; callers only pass Failed on. m_noModuleReason, when set, is
// added in parentheses.
bool CommandInterpreter::requireModule()
{
    if (m_link.isModuleConnected())
        return true;
    fail(m_noModuleReason.isEmpty()
             ? QStringLiteral("no module connected")
             : QStringLiteral("no module connected (%1)").arg(m_noModuleReason),
         interpreter::kExitNoModule, core::Status::ModuleAbsent);
    return false;
}

// Maps a result to the exit code, by status first. For an unknown name it matters who said so:
// found wrong here it is a usage error, answered by the module it is a refusal. ModuleAbsent
// leaves the first switch, because the outcome knows more: a lost daemon and an unavailable robot
// have codes of their own, and the rest counts as no module.
interpreter::ExitCode CommandInterpreter::exitCodeOf(const core::Result &result)
{
    using core::Status;
    switch (result.status) {
    case core::Status::Ok:
        return interpreter::kExitOk;
    case core::Status::BadRequest:
        return interpreter::kExitUsage;
    case core::Status::UnknownComponent:
    case core::Status::UnknownObject:
        return result.byModule ? interpreter::kExitRefused : interpreter::kExitUsage;
    case core::Status::NotReadable:
    case core::Status::NotWritable:
    case core::Status::Malformed:
    case core::Status::TooLarge:
    case core::Status::Mismatch:
        return interpreter::kExitRefused;
    case core::Status::Timeout:
    case core::Status::Expired:
        return interpreter::kExitTimeout;
    case core::Status::ModuleAbsent:
        break;
    }
    switch (result.outcome) {
    case session::RequestOutcome::DaemonLost:
        return interpreter::kExitDaemon;
    case session::RequestOutcome::RobotUnavailable:
        return interpreter::kExitRobot;
    default:
        return interpreter::kExitNoModule;
    }
}

// The wording is the resolver's, so a name refused here reads the same as one refused by the
// request core.
QString CommandInterpreter::noComponentMessage(const QString &componentWord,
                                           const zu::ModuleDescription &description,
                                           const QString &moduleName)
{
    return core::Resolver::noComponentText(componentWord, description, moduleName);
}

QString CommandInterpreter::noObjectMessage(const QString &objectWord,
                                        const zu::ModuleDescription::Component &component)
{
    return core::Resolver::noObjectText(objectWord, component);
}

// On success *component points into the link's description, so use it at once and do not keep it
// across a further request. On failure it is null and the error is already reported.
bool CommandInterpreter::resolveComponent(const QString &componentWord,
                                      const zu::ModuleDescription::Component **component)
{
    const zu::ModuleDescription &description = m_link.description();
    *component = description.findComponent(componentWord);
    if (*component)
        return true;
    fail(noComponentMessage(componentWord, description, m_link.moduleName()),
         interpreter::kExitUsage, core::Status::UnknownComponent);
    return false;
}

// The object is looked up only within the component found; if the component is unknown, *object is
// not written.
bool CommandInterpreter::resolve(const QString &componentWord, const QString &objectWord,
                             const zu::ModuleDescription::Component **component,
                             const zu::ModuleDescription::Object **object)
{
    if (!resolveComponent(componentWord, component))
        return false;
    *object = (*component)->findObject(objectWord);
    if (!*object) {
        fail(noObjectMessage(objectWord, **component), interpreter::kExitUsage,
             core::Status::UnknownObject);
        return false;
    }
    return true;
}

// The checks read and write have in common, in a fixed order: number of words, META, then the
// module. A mistyped line is thus reported as such even when no module is connected. On failure
// the error has been printed.
bool CommandInterpreter::openValueCommand(const QStringList &words, int valueWords,
                                      const QString &usageNote, qint32 *meta)
{
    // The index META would have. For read it is 3, so 3 or 4 words are accepted; for write it is
    // 4, so 4 or 5. `write c o a b c` has 6 and gets the usage with the hint about quoting.
    const int metaIndex = kWordsBeforeValue + valueWords;
    if (!wordCount(words, metaIndex - 1, metaIndex)) {
        fail(usageOf(words.first().toLower()) + usageNote);
        return false;
    }
    *meta = ObjectBase::Value;
    QString error;
    if (words.size() == metaIndex + 1 &&
        !zu::valueformat::parseMeta(words.at(metaIndex), *meta, &error)) {
        fail(error);
        return false;
    }
    return requireModule();
}

// A negative m_replyTimeoutMs means waiting without limit, which the request core expresses as
// kNoTimeout.
core::RunOptions CommandInterpreter::runOptions() const
{
    core::RunOptions options;
    options.timeoutMs = m_replyTimeoutMs < 0 ? core::kNoTimeout : m_replyTimeoutMs;
    options.values.allowNonFinite = m_allowNonFinite;
    return options;
}

// Wraps the callback so that it is dropped once the interpreter is gone. The callbacks passed in
// capture this, and a reply may come after the interpreter's end.
void CommandInterpreter::submit(
    const core::ModuleRequest &request,
    const std::function<void(const session::RequestOutcome &outcome)> &then)
{
    const std::weak_ptr<int> alive = m_alive;
    m_link.submit(request, [alive, then](const session::RequestOutcome &outcome) {
        if (!alive.expired())
            then(outcome);
    });
}

// Resolves the operation, sends it and calls `then` with the place and the reply's bytes, but only
// if it went well. `then` must call done itself; on failure this function reports and calls
// done(Failed).
void CommandInterpreter::runOperation(const QString &command, const core::Operation &op,
                                      const Done &done, const Ran &then)
{
    // Resolved here first: a wrong name or value sends nothing, and the
    // place is known for the lines whoever runs it.
    const core::Resolver resolver(m_link.description(), m_link.moduleName(),
                                      runOptions().values);
    core::Step step;
    core::Refusal refusal;
    if (!resolver.resolve(op, &step, &refusal)) {
        core::Result result;
        result.status = refusal.status;
        result.reason = refusal.reason;
        result.op = op.op;
        // No place is known yet, so the empty ValueReport makes reportFailure() fall back to the
        // command's name.
        reportFailure(command, ValueReport(), result);
        done(Failed);
        return;
    }
    ValueReport place;
    place.component = step.componentName;
    place.componentId = step.componentId;
    place.object = step.object.name;
    place.meta = step.meta;
    place.kind = step.type.kind;
    place.width = step.type.width;
    place.type = step.type.name;

    // The link runs it by the component's id and the object's exact name.
    core::Operation resolved = op;
    // Drive carries the values a and b and no component or object word, so there is nothing to
    // replace.
    if (op.op != core::Op::Drive) {
        resolved.component.clear();
        resolved.componentId = step.componentId;
        resolved.object = step.object.name;
    }
    core::Command commandToRun;
    commandToRun.ops = {resolved};
    // The callback owns copies of all it needs, since op, done and then are references that may
    // end with the caller. alive is tested before this is touched.
    const std::weak_ptr<int> alive = m_alive;
    m_link.submitCommand(
        commandToRun, runOptions(),
        [this, alive, command, place, done, then](const core::Reply &reply) {
            if (alive.expired())
                return;
            ValueReport target = place;
            // The place was filled from the description before sending; only the bytes come from
            // the reply.
            target.bytes = reply.result.bytes;
            if (reply.result.status != core::Status::Ok) {
                reportFailure(command, target, reply.result);
                done(Failed);
                return;
            }
            then(target);
        });
}

// Prints one failed result and stores its exit code; calling done is left to the caller. Failures
// to get any answer are printed with the plain reason, while refusals get a message that names the
// object or command. An Ok result prints nothing.
void CommandInterpreter::reportFailure(const QString &command, const ValueReport &target,
                                   const core::Result &result)
{
    using core::Status;
    interpreter::ExitCode exitCode = exitCodeOf(result);
    switch (result.status) {
    case core::Status::Ok:
        return;
    case core::Status::Timeout:
    case core::Status::Expired:
    case core::Status::ModuleAbsent:
        // A request not sent to a module that is there (it does not fit one
        // message) is the command's fault.
        if (result.outcome == session::RequestOutcome::NotSent && m_link.isModuleConnected())
            exitCode = interpreter::kExitUsage;
        fail(result.reason, exitCode, result.status);
        return;
    default:
        break;
    }
    // Without an object, as for list or a name that did not resolve, the command's name stands in
    // for the place.
    const QString name = target.object.isEmpty() ? command : target.target();
    const QString &text = result.reason;
    QString message = text;
    if (command == QLatin1String("drive")) {
        // The reason may already start with the prefix, which must not appear twice.
        if (!message.startsWith(QLatin1String("drive: ")))
            message = QStringLiteral("drive: ") + message;
    } else if (result.byModule) {
        // These messages say that the module refused, as opposed to a check made on this side,
        // whose reason is printed as it is.
        switch (result.status) {
        case core::Status::UnknownComponent:
            message = QStringLiteral("%1: the module knows no such component: %2").arg(name, text);
            break;
        case core::Status::UnknownObject:
            message = QStringLiteral("%1: the module knows no such object: %2").arg(name, text);
            break;
        case core::Status::NotReadable:
            message = QStringLiteral("%1 is not readable").arg(name);
            break;
        case core::Status::NotWritable:
            message = QStringLiteral("%1 is not writable").arg(name);
            break;
        case core::Status::Malformed:
            // The module's unknown status codes are malformed answers; the
            // reason says which.
            message = result.outcome == session::RequestOutcome::Replied &&
                              text.startsWith(QLatin1String("the module answered with"))
                          ? QStringLiteral("%1: %2").arg(name, text)
                          : QStringLiteral("%1: the module found the request malformed: %2")
                                .arg(name, text);
            break;
        case core::Status::TooLarge:
            message = QStringLiteral("%1: the answer does not fit one message: %2").arg(name, text);
            break;
        default:
            message = QStringLiteral("%1: %2").arg(name, text);
            break;
        }
    } else if (command == QLatin1String("write") && !m_allowNonFinite &&
               text.endsWith(QLatin1String(" is not a finite number"))) {
        // This hint depends on the end of the reason text matched above; if that wording changes,
        // the hint disappears without an error.
        message += QStringLiteral("; a drive value like it reaches the motor controller as it "
                                  "is (give --allow-nonfinite to write it anyway)");
    }
    m_lastFailure = exitCode;
    // The printer gets both texts: the bare reason and the message composed for a reader.
    m_printer.refused(Refusal{command, target, result.status, result.reason, message, exitCode});
}

// The counterpart of the reply check in runOperation(), for requests sent with submit(). It turns
// the outcome into a core::Result so that reportFailure() treats both alike. False means the
// failure has been printed and only done(Failed) remains.
bool CommandInterpreter::checkOutcome(const QString &command, const ValueReport &target,
                                  const session::RequestOutcome &outcome)
{
    core::Result result;
    result.status = core::statusOf(outcome, &result.reason);
    if (result.status == core::Status::Ok)
        return true;
    result.outcome = outcome.kind;
    // Only an answer that arrived can carry the module's own refusal; a timeout or a lost link is
    // not its verdict.
    result.byModule = outcome.kind == session::RequestOutcome::Replied;
    reportFailure(command, target, result);
    return false;
}

ValueReport CommandInterpreter::report(const zu::ModuleDescription::Component &component,
                                   const zu::ModuleDescription::Object &object, qint32 meta,
                                   const QByteArray &bytes)
{
    ValueReport value;
    value.component = component.name;
    value.componentId = component.id;
    value.object = object.name;
    value.meta = meta;
    // The type depends on the meta value as well as on the object, so it is worked out for the
    // pair.
    const core::ValueType type = core::valueType(object, meta);
    value.kind = type.kind;
    value.width = type.width;
    value.type = type.name;
    value.bytes = bytes;
    return value;
}

// The outcome only tells whether the module answered. What is printed is the link's description,
// read after the reply.
void CommandInterpreter::list(const Done &done)
{
    if (!requireModule()) {
        done(Failed);
        return;
    }
    submit(core::ModuleRequest::describe(m_replyTimeoutMs),
           [this, done](const session::RequestOutcome &outcome) {
               if (!checkOutcome(QStringLiteral("list"), ValueReport(), outcome)) {
                   done(Failed);
                   return;
               }
               printDescription();
               done(Succeeded);
           });
}

void CommandInterpreter::read(const QStringList &words, const Done &done)
{
    core::Operation op;
    op.op = core::Op::Read;
    // Also fills op.meta, with ObjectBase::Value when META is left out.
    if (!openValueCommand(words, 0, QString(), &op.meta)) {
        done(Failed);
        return;
    }
    op.component = words.at(1);
    op.object = words.at(2);
    runOperation(QStringLiteral("read"), op, done, [this, done](const ValueReport &value) {
        m_printer.value(value);
        done(Succeeded);
    });
}

void CommandInterpreter::write(const QStringList &words, const Done &done)
{
    core::Operation op;
    op.op = core::Op::Write;
    if (!openValueCommand(words, 1, QStringLiteral(" (quote a value that holds blanks)"),
                          &op.meta)) {
        done(Failed);
        return;
    }
    op.component = words.at(1);
    op.object = words.at(2);
    // Passed on as text, already unquoted. Resolving it against the object's type happens in
    // runOperation(), so a value of the wrong form is refused before anything is sent.
    op.value = words.at(3);
    runOperation(QStringLiteral("write"), op, done, [this, done](const ValueReport &value) {
        m_printer.written(value);
        done(Succeeded);
    });
}

void CommandInterpreter::drive(const QStringList &words, const Done &done)
{
    // Exactly two values, and the words are checked before the module, as in openValueCommand().
    if (!wordCount(words, kDriveValues, kDriveValues)) {
        done(fail(usageOf(QStringLiteral("drive"))));
        return;
    }
    if (!requireModule()) {
        done(Failed);
        return;
    }
    core::Operation op;
    op.op = core::Op::Drive;
    // Still text here, like the value of write; the resolver reads the numbers.
    op.a = words.at(1);
    op.b = words.at(2);
    runOperation(QStringLiteral("drive"), op, done, [this, done](const ValueReport &value) {
        m_printer.drove(value);
        done(Succeeded);
    });
}

// The time printed is the one the link measured for this request, in nanoseconds.
void CommandInterpreter::ping(const Done &done)
{
    if (!requireModule()) {
        done(Failed);
        return;
    }
    submit(core::ModuleRequest::ping(m_replyTimeoutMs),
           [this, done](const session::RequestOutcome &outcome) {
               if (!checkOutcome(QStringLiteral("ping"), ValueReport(), outcome)) {
                   done(Failed);
                   return;
               }
               m_printer.pong(m_link.moduleName(), outcome.roundTripNs);
               done(Succeeded);
           });
}

// Takes the command alone, with a component, or with a component and an object. The names are not
// looked up until the reply is there, so words is copied into the callback.
void CommandInterpreter::describe(const QStringList &words, const Done &done)
{
    if (!wordCount(words, 0, 2)) {
        done(fail(usageOf(QStringLiteral("describe"))));
        return;
    }
    if (!requireModule()) {
        done(Failed);
        return;
    }
    // Resolved against what the module says now.
    submit(core::ModuleRequest::describe(m_replyTimeoutMs),
           [this, words, done](const session::RequestOutcome &outcome) {
               if (!checkOutcome(QStringLiteral("describe"), ValueReport(), outcome)) {
                   done(Failed);
                   return;
               }
               done(described(words));
           });
}

// Relies on describe() having limited words to between one and three. A failed lookup has already
// printed its error, so Failed is returned as it is.
CommandInterpreter::Result CommandInterpreter::described(const QStringList &words)
{
    if (words.size() == 1) {
        printDescription();
        return Succeeded;
    }
    const zu::ModuleDescription::Component *component = nullptr;
    if (words.size() == 2) {
        if (!resolveComponent(words.at(1), &component))
            return Failed;
        m_printer.component(*component);
        return Succeeded;
    }
    const zu::ModuleDescription::Object *object = nullptr;
    if (!resolve(words.at(1), words.at(2), &component, &object))
        return Failed;
    m_printer.object(*component, *object);
    return Succeeded;
}

// Needs no module and finishes at once, which is why it returns a result instead of taking Done.
CommandInterpreter::Result CommandInterpreter::help(const QStringList &words)
{
    if (words.size() == 1) {
        // What runs here; the others are named once, as zuhost's own command lines.
        QStringList own = CommandHelp::ownCommandLines();
        const QString last = own.isEmpty() ? QString() : own.takeLast();
        // takeLast() has removed the last name, so the rest is joined by commas and the last by
        // `and`: `watch, serve and dashboard`. With a single name the rest is empty and that name
        // stands alone.
        const QString names =
            own.isEmpty() ? last : own.join(QLatin1String(", ")) + QStringLiteral(" and ") + last;
        m_printer.help(QStringLiteral("commands:\n") + CommandHelp::promptOverview() +
                       QStringLiteral("help COMMAND tells more about one.\n%1 are command lines "
                                      "of their own (zuhost --help).\n")
                           .arg(names));
        return Succeeded;
    }
    if (words.size() > 2)
        return fail(usageOf(QStringLiteral("help")));
    // Looks in the whole table, so `help watch` explains a command that cannot run here. The error
    // below lists just those that can.
    const CommandHelp::Entry *entry = CommandHelp::find(words.at(1));
    if (!entry)
        return fail(QStringLiteral("no command '%1'; the commands: %2")
                        .arg(words.at(1), CommandHelp::promptCommands().join(QLatin1String(", "))));
    m_printer.help(CommandHelp::commandText(*entry));
    return Succeeded;
}

// --- printing -------------------------------------------------------------

void CommandInterpreter::printDescription()
{
    m_printer.description(m_link.description(), m_link.moduleName());
}

ValueReport CommandInterpreter::eventReport(const EventMessage &event) const
{
    return eventReport(m_link.description(), event);
}

// Describes an event by the description given, without needing an interpreter. An object found
// there gets its declared type, and the bytes are taken as its value. Otherwise the type is judged
// from the bytes, and an unknown component is shown by its id.
ValueReport CommandInterpreter::eventReport(const zu::ModuleDescription &description,
                                        const EventMessage &event)
{
    const zu::ModuleDescription::Component *component =
        description.findComponent(event.componentId);
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(event.objectName) : nullptr;
    if (component && object)
        return report(*component, *object, ObjectBase::Value, event.value);

    // Not a bound object (a component's description, id or instance name):
    // text when the bytes read as text, else hexadecimal.
    ValueReport value;
    value.component = component ? component->name : zu::valueformat::idText(event.componentId);
    value.componentId = event.componentId;
    value.object = event.objectName;
    value.bytes = event.value;
    const QString text = QString::fromUtf8(event.value);
    // Bytes that are not UTF-8 decode to U+FFFD and do not encode back to themselves: FF comes
    // back as EF BF BD. So 41 42 is shown as the text AB, while FF, a control character such as a
    // line break, and an empty value are shown as bytes.
    const bool printable = !event.value.isEmpty() && text.toUtf8() == event.value &&
                           std::none_of(text.cbegin(), text.cend(), [](QChar c) {
                               return c.unicode() < 0x20 || c == QChar::ReplacementCharacter;
                           });
    value.kind = printable ? zu::valueformat::Text : zu::valueformat::Bytes;
    value.type = printable ? QStringLiteral("text") : QStringLiteral("bytes");
    return value;
}

// The event as one line of text, without a time and without going through the printer.
QString CommandInterpreter::formatEvent(const EventMessage &event) const
{
    const ValueReport value = eventReport(event);
    return QStringLiteral("event %1 = %2")
        .arg(value.target(), zu::valueformat::format(value.bytes, value.kind, value.width));
}

// True only if the component is known and does not list the object. An object the module describes
// under one of these names therefore still counts as a value and is printed.
bool CommandInterpreter::isFrameworkEvent(const zu::ModuleDescription &description,
                                      const EventMessage &event)
{
    const zu::ModuleDescription::Component *component =
        description.findComponent(event.componentId);
    if (!component || component->findObject(event.objectName))
        return false;
    return std::find(std::cbegin(kFrameworkObjects), std::cend(kFrameworkObjects),
                     event.objectName) != std::cend(kFrameworkObjects);
}

void CommandInterpreter::printEvent(const EventMessage &event, const QDateTime &time)
{
    // A component raises its description's event when it is made, which
    // reaches the host at every connection, right after the listing that
    // shows it: it is no value.
    if (isFrameworkEvent(m_link.description(), event))
        return;
    m_printer.event(eventReport(event), time);
}

} // namespace interpreter
