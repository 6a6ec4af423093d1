/*
 * Turns a typed line into a request to the connected module and prints the answer. splitCommands()
 * cuts a text into commands but leaves quotes and escapes in place; execute() has splitWords()
 * decode them and picks the command by the first word. read and write check the words, the
 * connection and the names, in that order, before anything is sent, and checkOutcome() then judges
 * what came back. requireModule(), resolve() and checkOutcome() have already printed the error
 * when they return false, so their callers just return Failed.
 */
#include "commandsession.h"

#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>

using namespace zu::wire;

namespace host {

namespace {

constexpr double kNsPerMs = 1e6;

// The words a command takes: at least `min`, at most `max`.
bool wordCount(const QStringList &words, int min, int max, const QString &usage, QString *error)
{
    // The command itself is the first word, hence the minus one: "read A B" has three words and
    // two arguments.
    if (words.size() - 1 < min || words.size() - 1 > max) {
        *error = QStringLiteral("usage: %1").arg(usage);
        return false;
    }
    return true;
}

const QString kReadUsage = QStringLiteral("read COMPONENT OBJECT [META]");
const QString kWriteUsage = QStringLiteral(
    "write COMPONENT OBJECT VALUE [META] (quote a value that holds blanks)");

} // namespace

CommandSession::CommandSession(HostServer &server, QTextStream &out, QTextStream &err)
    : m_server(server)
    , m_out(out)
    , m_err(err)
    , m_replyTimeoutMs(HostServer::kDefaultReplyTimeoutMs)
{
}

// --- splitting ------------------------------------------------------------

bool CommandSession::splitCommands(const QString &text, QStringList &commands, QString *error)
{
    // Collected apart, so that the caller's list stays as it was when a quote turns out to be
    // open.
    QStringList result;
    QString current;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Both characters are copied as they stand, for splitWords() to decode later. Taking the
        // second one along here keeps an escaped quote from closing the quoted part, so a ';'
        // after it still belongs to the word. Outside quotes a backslash is an ordinary character.
        if (quoted && c == QLatin1Char('\\') && i + 1 < text.size()) {
            current += c;
            current += text.at(++i);
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        // The text write A B "x;y"; ping gives two commands, since the first ';' is quoted. Blank
        // pieces are left out, so ";; ping ;" gives just one.
        if (c == QLatin1Char(';') && !quoted) {
            if (!current.trimmed().isEmpty())
                result << current.trimmed();
            current.clear();
            continue;
        }
        current += c;
    }
    if (quoted) {
        if (error)
            *error = QStringLiteral("a quote is not closed in '%1'").arg(text);
        return false;
    }
    // The last command needs no ';' after it.
    if (!current.trimmed().isEmpty())
        result << current.trimmed();
    commands = result;
    return true;
}

bool CommandSession::splitWords(const QString &line, QStringList &words, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };

    QStringList result;
    QString word;
    // Tells an empty quoted word from no word at all: "" sets this without adding a character, and
    // so yields an empty word. That is how an empty VALUE can be typed.
    bool inWord = false;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            // A closing quote does not end the word, only a blank or the end of the line does:
            // ab"c d"e is the single word "abc de".
            if (c == QLatin1Char('"')) {
                quoted = false;
            } else if (c == QLatin1Char('\\')) {
                if (i + 1 >= line.size())
                    return fail(QStringLiteral("a quote is not closed"));
                // Moves past the backslash, so an escaped quote or backslash is never looked at
                // again as a closing quote or a new escape.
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
                case 'x': {
                    bool ok = false;
                    const uint code = line.mid(i + 1, 2).toUInt(&ok, 16);
                    // The length is checked as well, because mid() returns less near the end of
                    // the line: a line that ends in \x4 gives "4", which is a valid number but
                    // only one digit.
                    if (!ok || line.mid(i + 1, 2).size() != 2)
                        return fail(QStringLiteral("\\x needs two hexadecimal digits"));
                    // The number is a UTF-16 code unit, not a byte: \x41 is "A", and \xe9 is
                    // U+00E9, which takes two bytes in UTF-8.
                    word += QChar(code);
                    // i stands at the 'x' here; this takes it to the second digit, and the loop's
                    // own step goes on from there.
                    i += 2;
                    break;
                }
                default:
                    // An unknown escape fails the whole line instead of passing through, so a
                    // quoted "C:\dir" has to be typed as "C:\\dir".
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

CommandSession::Result CommandSession::execute(const QString &line)
{
    const QString trimmed = line.trimmed();
    // Tested before the words are split, so a comment may hold an open quote or a bad escape. A
    // '#' further on in a line is ordinary text.
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
        return Succeeded;
    QStringList words;
    QString error;
    if (!splitWords(trimmed, words, &error))
        return fail(error);
    // There is a first word, since the trimmed line is not empty; it may itself be empty when the
    // line is just "", which ends up as an unknown command. Only the command word is matched
    // without regard to case.
    const QString command = words.first().toLower();
    if (command == QLatin1String("list"))
        return words.size() == 1 ? list() : fail(QStringLiteral("usage: list"));
    if (command == QLatin1String("read"))
        return read(words);
    if (command == QLatin1String("write"))
        return write(words);
    if (command == QLatin1String("ping"))
        return words.size() == 1 ? ping() : fail(QStringLiteral("usage: ping"));
    if (command == QLatin1String("help"))
        return help();
    // Nothing is closed here; the caller has to act on the result.
    if (command == QLatin1String("quit") || command == QLatin1String("exit"))
        return Quit;
    return fail(QStringLiteral("unknown command '%1' (try help)").arg(words.first()));
}

CommandSession::Result CommandSession::fail(const QString &message)
{
    // Qt::endl also flushes the stream, so the message is out before the next command runs.
    m_err << "error: " << message << Qt::endl;
    return Failed;
}

bool CommandSession::requireModule()
{
    if (m_server.isModuleConnected())
        return true;
    // The reason is set from outside through setNoModuleReason(); without one the plain message is
    // printed.
    fail(m_noModuleReason.isEmpty() ? QStringLiteral("no module connected")
                                    : QStringLiteral("no module connected (%1)")
                                          .arg(m_noModuleReason));
    return false;
}

// The object is searched only in the component that was found, so equal object names in different
// components do not clash. The callers get pointers and not copies, so these are to be used only
// while the server's description stays as it is.
bool CommandSession::resolve(const QString &componentWord, const QString &objectWord,
                             const zu::ModuleDescription::Component **component,
                             const zu::ModuleDescription::Object **object)
{
    const zu::ModuleDescription &description = m_server.description();
    *component = description.findComponent(componentWord);
    if (!*component) {
        QStringList names;
        for (const zu::ModuleDescription::Component &c : description.components)
            names << zu::valueformat::printable(c.name);
        // One arg() call fills in all three texts at once, so a percent sign followed by a digit
        // in a typed or reported name is not taken for a placeholder.
        fail(QStringLiteral("no component '%1' in module %2 (components: %3)")
                 .arg(componentWord, zu::valueformat::printable(m_server.moduleName()),
                      names.isEmpty() ? QStringLiteral("none") : names.join(QLatin1String(", "))));
        return false;
    }
    *object = (*component)->findObject(objectWord);
    if (!*object) {
        QStringList names;
        for (const zu::ModuleDescription::Object &o : (*component)->objects)
            names << zu::valueformat::printable(o.name);
        fail(QStringLiteral("no object '%1' in component %2 (objects: %3)")
                 .arg(objectWord, zu::valueformat::printable((*component)->name),
                      names.isEmpty() ? QStringLiteral("none") : names.join(QLatin1String(", "))));
        return false;
    }
    return true;
}

// Judges in two steps: first whether a reply came at all, then what status the module put in it.
// Without a reply the server's own error text is printed and the reply is not looked at.
bool CommandSession::checkOutcome(const QString &target, const HostServer::Outcome &outcome)
{
    switch (outcome.kind) {
    case HostServer::Outcome::Replied:
        break;
    case HostServer::Outcome::TimedOut:
    case HostServer::Outcome::ModuleLost:
    case HostServer::Outcome::NotSent:
        fail(outcome.error);
        return false;
    }
    // The data of a failed reply is taken as the module's explanation in UTF-8 and goes through
    // printable() before it reaches the terminal.
    const QString text = zu::valueformat::printable(QString::fromUtf8(outcome.reply.data));
    switch (outcome.reply.status) {
    case Ok:
        return true;
    case UnknownComponent:
        fail(QStringLiteral("%1: the module knows no such component: %2").arg(target, text));
        return false;
    case UnknownObject:
        fail(QStringLiteral("%1: the module knows no such object: %2").arg(target, text));
        return false;
    case NotReadable:
        fail(QStringLiteral("%1 is not readable").arg(target));
        return false;
    case NotWritable:
        fail(QStringLiteral("%1 is not writable").arg(target));
        return false;
    case Malformed:
        fail(QStringLiteral("%1: the module found the request malformed: %2").arg(target, text));
        return false;
    case TooLarge:
        fail(QStringLiteral("%1: the answer does not fit one message: %2").arg(target, text));
        return false;
    }
    // The status is a number sent by the module, so it can lie outside the known ones; such a
    // reply counts as a failure.
    fail(QStringLiteral("%1: the module answered with the unknown status %2")
             .arg(target)
             .arg(outcome.reply.status));
    return false;
}

CommandSession::Result CommandSession::list()
{
    if (!requireModule())
        return Failed;
    if (!checkOutcome(QStringLiteral("list"), m_server.describe(m_replyTimeoutMs)))
        return Failed;
    // Prints from the server's description, not from the reply that checkOutcome() has just
    // judged.
    printDescription();
    return Succeeded;
}

// How a command names what it addressed: COMPONENT.OBJECT, and [META] when
// that is not the value.
static QString targetText(const zu::ModuleDescription::Component &component,
                          const zu::ModuleDescription::Object &object, qint32 meta)
{
    QString target = QStringLiteral("%1.%2").arg(zu::valueformat::printable(component.name),
                                                 zu::valueformat::printable(object.name));
    // The value is the usual case and goes unmarked: component M and object S give "M.S", and any
    // other meta adds its name in brackets.
    if (meta != ObjectBase::Value)
        target += QStringLiteral("[%1]").arg(zu::valueformat::metaName(meta));
    return target;
}

CommandSession::Result CommandSession::read(const QStringList &words)
{
    QString error;
    // The words are checked before the connection, so a mistyped command gets its usage line even
    // when no module is connected.
    if (!wordCount(words, 2, 3, kReadUsage, &error))
        return fail(error);
    qint32 meta = ObjectBase::Value;
    // The size is tested first because the fourth word exists only when META was typed; otherwise
    // meta stays at the value.
    if (words.size() == 4 && !zu::valueformat::parseMeta(words.at(3), meta, &error))
        return fail(error);
    if (!requireModule())
        return Failed;
    const zu::ModuleDescription::Component *component = nullptr;
    const zu::ModuleDescription::Object *object = nullptr;
    if (!resolve(words.at(1), words.at(2), &component, &object))
        return Failed;

    const QString target = targetText(*component, *object, meta);
    // The request carries the component's id but the object's name, both from the description and
    // not from the typed words.
    const HostServer::Outcome outcome =
        m_server.read(component->id, object->name, meta, m_replyTimeoutMs);
    if (!checkOutcome(target, outcome))
        return Failed;
    int width = 0;
    // The reply holds bare bytes; their kind and width come from the object's description and the
    // meta that was asked for.
    const zu::valueformat::Kind kind = zu::valueformat::kindOf(*object, meta, &width);
    m_out << target << " = " << zu::valueformat::format(outcome.reply.data, kind, width)
          << Qt::endl;
    return Succeeded;
}

CommandSession::Result CommandSession::write(const QStringList &words)
{
    QString error;
    if (!wordCount(words, 3, 4, kWriteUsage, &error))
        return fail(error);
    qint32 meta = ObjectBase::Value;
    if (words.size() == 5 && !zu::valueformat::parseMeta(words.at(4), meta, &error))
        return fail(error);
    if (!requireModule())
        return Failed;
    const zu::ModuleDescription::Component *component = nullptr;
    const zu::ModuleDescription::Object *object = nullptr;
    if (!resolve(words.at(1), words.at(2), &component, &object))
        return Failed;

    const QString target = targetText(*component, *object, meta);
    int width = 0;
    // Needed before the request here, unlike in read(): the kind and width decide how the typed
    // text becomes bytes.
    const zu::valueformat::Kind kind = zu::valueformat::kindOf(*object, meta, &width);
    QByteArray payload;
    // A text that does not fit the kind ends the command here, so the module never sees it.
    if (!zu::valueformat::parse(words.at(3), kind, width, payload, &error))
        return fail(QStringLiteral("%1: %2").arg(target, error));
    const HostServer::Outcome outcome =
        m_server.write(component->id, object->name, meta, payload, m_replyTimeoutMs);
    if (!checkOutcome(target, outcome))
        return Failed;
    // Shows the bytes that were sent, formatted back, and not the typed text, so the user sees how
    // the value was understood. It is not read back from the module.
    m_out << "wrote " << target << " = " << zu::valueformat::format(payload, kind, width)
          << Qt::endl;
    return Succeeded;
}

CommandSession::Result CommandSession::ping()
{
    if (!requireModule())
        return Failed;
    // Started right before the request, so the time covers the whole call as seen by this program,
    // not just the time on the wire.
    QElapsedTimer timer;
    timer.start();
    if (!checkOutcome(QStringLiteral("ping"), m_server.ping(m_replyTimeoutMs)))
        return Failed;
    // The time is printed with three decimals: 1234567 ns become 1.235 ms.
    m_out << "pong from " << zu::valueformat::printable(m_server.moduleName()) << " in "
          << QString::number(double(timer.nsecsElapsed()) / kNsPerMs, 'f', 3) << " ms" << Qt::endl;
    return Succeeded;
}

CommandSession::Result CommandSession::help()
{
    m_out << "list | read COMPONENT OBJECT [META] | write COMPONENT OBJECT VALUE [META] | ping "
             "| help | quit"
          << Qt::endl;
    return Succeeded;
}

// --- printing -------------------------------------------------------------

void CommandSession::printDescription()
{
    const zu::ModuleDescription &description = m_server.description();
    m_out << "module " << zu::valueformat::printable(m_server.moduleName()) << ", protocol "
          << m_server.moduleVersion() << ", " << description.components.size()
          << (description.components.size() == 1 ? " component" : " components") << Qt::endl;
    for (const zu::ModuleDescription::Component &component : description.components) {
        m_out << "  " << zu::valueformat::printable(component.name) << " (id "
              << zu::valueformat::idText(component.id) << ")";
        if (!component.instanceName.isEmpty())
            m_out << " instance " << zu::valueformat::quote(component.instanceName);
        if (!component.description.isEmpty())
            m_out << ": " << zu::valueformat::printable(component.description);
        m_out << Qt::endl;
        for (const zu::ModuleDescription::Object &object : component.objects) {
            // The flags have at least two hexadecimal digits, so 10 is shown as 0x0A. Only the
            // digits are put in upper case, the "0x" is written apart from them.
            m_out << "    " << zu::valueformat::printable(object.name) << "  "
                  << zu::valueformat::typeName(object) << ", "
                  << zu::valueformat::accessName(object.flags) << " (flags 0x"
                  << QStringLiteral("%1").arg(object.flags, 2, 16, QLatin1Char('0')).toUpper()
                  << ")" << Qt::endl;
        }
    }
}

// An event may carry an id that the description does not list; the id itself is shown then, so the
// line still tells where the event came from.
QString CommandSession::componentLabel(quint32 id) const
{
    const zu::ModuleDescription::Component *component = m_server.description().findComponent(id);
    return component ? zu::valueformat::printable(component->name) : zu::valueformat::idText(id);
}

QString CommandSession::formatEvent(const EventMessage &event) const
{
    const zu::ModuleDescription::Component *component =
        m_server.description().findComponent(event.componentId);
    // The object can be looked up only in a known component; either lookup may find nothing, and
    // both cases end in the branch that goes by the bytes alone.
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(event.objectName) : nullptr;
    QString value;
    if (object) {
        int width = 0;
        // An event has no meta of its own, so its bytes are always formatted as the object's
        // value.
        const zu::valueformat::Kind kind =
            zu::valueformat::kindOf(*object, ObjectBase::Value, &width);
        value = zu::valueformat::format(event.value, kind, width);
    } else {
        // Not a bound object (a component's description, id or instance
        // name): text when the bytes read as text, else hexadecimal.
        const QString text = QString::fromUtf8(event.value);
        // Invalid UTF-8 is replaced while decoding, so encoding the text again gives other bytes:
        // FF turns into EF BF BD and fails the comparison. Control characters fail too, so the
        // bytes 61 62 are shown as quoted text but 61 0A as hexadecimal.
        const bool printable =
            text.toUtf8() == event.value
            && std::none_of(text.cbegin(), text.cend(), [](QChar c) {
                   return c.unicode() < 0x20 || c == QChar::ReplacementCharacter;
               });
        // An empty value passes the test above, as there is nothing in it to object to, and is
        // sent to toHex() explicitly.
        value = printable && !event.value.isEmpty() ? zu::valueformat::quote(text)
                                                    : zu::valueformat::toHex(event.value);
    }
    return QStringLiteral("event %1.%2 = %3")
        .arg(componentLabel(event.componentId), zu::valueformat::printable(event.objectName), value);
}

} // namespace host
