/*
 * Turns results, module events and failures into output lines, either as text for people or as one
 * compact JSON object per line, as fixed by the format given at construction. A typical print
 * method asks isJson() first, builds its object, hands it to emitJson() and returns; otherwise it
 * composes text and picks a channel. Both ways end in emitLine(), which gives the line to the sink
 * if one is set and to one of the two streams if not. The static builders for places, values,
 * components and objects are shared between the print methods, so that the same thing has the same
 * members in different lines.
 */
#include "interpreter/resultoutput.h"

#include "core/command.h"

#include "zutools/objectbase.h"
#include "zutools/zuwire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

namespace interpreter {

namespace {

// A double, so that dividing by it keeps the fraction: 1234567 ns become 1.234567 ms, not 1.
constexpr double kNsPerMs = 1e6;

QString flagsHex(quint8 flags)
{
    // toUpper() binds to the digits alone, so the prefix keeps its small x. The digits are padded
    // with zeros to two: 10 gives 0x0A and 3 gives 0x03.
    return QLatin1String("0x") + QStringLiteral("%1").arg(flags, 2, 16, QLatin1Char('0')).toUpper();
}

} // namespace

QJsonValue ResultOutput::floatJson(float value)
{
    return core::floatJson(value);
}

// Nothing is stored in an object here. The function goes to the core, so it is not tied to one
// ResultOutput, and a later call replaces it for all of them.
void ResultOutput::setJsonAnnotator(core::JsonAnnotator annotator)
{
    core::setJsonAnnotator(std::move(annotator));
}

QJsonObject ResultOutput::jsonAnnotation(const QByteArray &bytes)
{
    return core::jsonAnnotation(bytes);
}

QString ValueReport::target() const
{
    // The two names are filled in by one arg() call, which does not look for placeholders in text
    // it has just inserted. A component whose name holds "%2" therefore keeps it, where two
    // chained calls would put the object's name there.
    QString text = QStringLiteral("%1.%2").arg(zu::valueformat::printable(component),
                                               zu::valueformat::printable(object));
    if (meta != ObjectBase::Value)
        text += QStringLiteral("[%1]").arg(zu::valueformat::metaName(meta));
    return text;
}

// The streams are held by reference and must outlive this object. The sink starts empty, so lines
// go to the streams until setSink() is called.
ResultOutput::ResultOutput(QTextStream &out, QTextStream &err, Format format, bool quiet)
    : m_out(out), m_err(err), m_format(format), m_quiet(quiet)
{}

// --- results --------------------------------------------------------------

void ResultOutput::value(const ValueReport &value)
{
    // The empty prefix leaves the bare "COMPONENT.OBJECT = VALUE", while written() and drove() put
    // their verb before it.
    valueResult(QStringLiteral("value"), QString(), value);
}

void ResultOutput::written(const ValueReport &value)
{
    valueResult(QStringLiteral("written"), QStringLiteral("wrote "), value);
}

void ResultOutput::drove(const ValueReport &value)
{
    valueResult(QStringLiteral("drive"), QStringLiteral("drove "), value);
}

// The common body of value(), written() and drove(). `kind` is used in the JSON form alone and
// `prefix` in the text form alone: a write gives "kind":"written" in one and a line starting with
// "wrote " in the other.
void ResultOutput::valueResult(const QString &kind, const QString &prefix,
                                const ValueReport &value)
{
    if (isJson()) {
        QJsonObject line = valueJson(value);
        // Inserted after the decoded value and its place. QJsonObject::insert() replaces a member
        // of the same name, so the status and kind set here win over anything valueJson() put
        // under those keys.
        line.insert(core::field::status, core::statusName(core::Status::Ok));
        line.insert(QStringLiteral("kind"), kind);
        emitJson(line);
        return;
    }
    // Filled in with one arg() call, so that a text value containing something like "%3" is
    // printed as it is and not taken for a placeholder.
    emitLine(Channel::Out, QStringLiteral("%1%2 = %3")
                               .arg(prefix, value.target(),
                                    zu::valueformat::format(value.bytes, value.kind, value.width)));
}

void ResultOutput::pong(const QString &moduleName, qint64 roundTripNs)
{
    const double ms = double(roundTripNs) / kNsPerMs;
    if (isJson()) {
        // The milliseconds take a detour through text to round the JSON number to the same three
        // decimals as the text line: 1234567 ns are 1.235 in both.
        emitJson({{QStringLiteral("kind"), QStringLiteral("pong")},
                  {core::field::status, core::statusName(core::Status::Ok)},
                  {QStringLiteral("module"), moduleName},
                  {QStringLiteral("ms"), QString::number(ms, 'f', 3).toDouble()}});
        return;
    }
    emitLine(Channel::Out,
             QStringLiteral("pong from %1 in %2 ms")
                 .arg(zu::valueformat::printable(moduleName), QString::number(ms, 'f', 3)));
}

// In JSON the whole listing is one line with the components nested in it. In text it is a heading,
// then a line for each component and, indented further, one for each of its objects.
void ResultOutput::description(const zu::ModuleDescription &description, const QString &moduleName)
{
    // The description's own name goes first, and the caller's name is used when that is empty.
    const QString name = description.module.isEmpty() ? moduleName : description.module;
    // A description with protocol 0 or less gives no usable number, so the version this program
    // was built with is reported in its place.
    const int protocol =
        description.protocol > 0 ? description.protocol : int(zu::wire::kProtocolVersion);
    if (isJson()) {
        QJsonArray components;
        for (const zu::ModuleDescription::Component &component : description.components)
            components.append(componentJson(component));
        emitJson({{QStringLiteral("kind"), QStringLiteral("description")},
                  {QStringLiteral("module"), name},
                  {QStringLiteral("protocol"), protocol},
                  {QStringLiteral("components"), components}});
        return;
    }
    const int count = description.components.size();
    emitLine(Channel::Out,
             QStringLiteral("module %1, protocol %2, %3 %4")
                 .arg(zu::valueformat::printable(name))
                 .arg(protocol)
                 .arg(count)
                 .arg(count == 1 ? QStringLiteral("component") : QStringLiteral("components")));
    for (const zu::ModuleDescription::Component &component : description.components) {
        QString line = QStringLiteral("  %1 (id %2)")
                           .arg(zu::valueformat::printable(component.name),
                                zu::valueformat::idText(component.id));
        // Instance name and description are left out together with their lead-in when empty, so
        // the shortest component line is just the name and the id. component() differs: it prints
        // both lines even when the texts are empty.
        if (!component.instanceName.isEmpty())
            line += QStringLiteral(" instance ") + zu::valueformat::quote(component.instanceName);
        if (!component.description.isEmpty())
            line += QStringLiteral(": ") + zu::valueformat::printable(component.description);
        emitLine(Channel::Out, line);
        for (const zu::ModuleDescription::Object &object : component.objects)
            emitLine(Channel::Out, QStringLiteral("    ") + objectLine(object));
    }
}

void ResultOutput::component(const zu::ModuleDescription::Component &component)
{
    if (isJson()) {
        // The same members that description() puts into its "components" array, with "kind" added
        // because here the object is a line of its own.
        QJsonObject line = componentJson(component);
        line.insert(QStringLiteral("kind"), QStringLiteral("component"));
        emitJson(line);
        return;
    }
    // The id is given twice, first as idText() writes it and then as a plain decimal number.
    emitLine(Channel::Out, QStringLiteral("%1 (id %2, %3)")
                               .arg(zu::valueformat::printable(component.name),
                                    zu::valueformat::idText(component.id))
                               .arg(component.id));
    emitLine(Channel::Out,
             QStringLiteral("  description: ") + zu::valueformat::quote(component.description));
    emitLine(Channel::Out,
             QStringLiteral("  instance name: ") + zu::valueformat::quote(component.instanceName));
    emitLine(Channel::Out, QStringLiteral("  %1 %2")
                               .arg(component.objects.size())
                               .arg(component.objects.size() == 1 ? QStringLiteral("object:")
                                                                  : QStringLiteral("objects:")));
    for (const zu::ModuleDescription::Object &object : component.objects)
        emitLine(Channel::Out, QStringLiteral("    ") + objectLine(object));
}

void ResultOutput::object(const zu::ModuleDescription::Component &component,
                           const zu::ModuleDescription::Object &object)
{
    if (isJson()) {
        // Starts from the object's own members and adds where it belongs. Inside a description the
        // component is clear from the nesting, but this line stands alone and has to name it.
        QJsonObject line = objectJson(object);
        line.insert(QStringLiteral("kind"), QStringLiteral("object"));
        line.insert(QStringLiteral("component"), component.name);
        line.insert(QStringLiteral("componentId"), double(component.id));
        emitJson(line);
        return;
    }
    const QString access =
        QStringLiteral("%1 (flags %2)")
            .arg(zu::valueformat::accessName(object.flags), flagsHex(object.flags));
    emitLine(Channel::Out, QStringLiteral("%1.%2").arg(zu::valueformat::printable(component.name),
                                                       zu::valueformat::printable(object.name)));
    emitLine(Channel::Out, QStringLiteral("  type: %1 (type code %2, size %3)")
                               .arg(zu::valueformat::typeName(object))
                               .arg(object.typeCode)
                               .arg(object.size));
    emitLine(Channel::Out, QStringLiteral("  access: ") + access);
}

void ResultOutput::help(const QString &text)
{
    if (isJson()) {
        // The text goes out untrimmed as a single member; its newlines are escaped by the JSON
        // writer, so the output is still one line.
        emitJson(
            {{QStringLiteral("kind"), QStringLiteral("help")}, {QStringLiteral("text"), text}});
        return;
    }
    QString trimmed = text;
    // emitLine() ends each line itself, so a newline left at the end would become an extra blank
    // line: "a\nb\n" has to print two lines, not three. A text that is empty, or only newlines,
    // still prints one blank line.
    while (trimmed.endsWith(QLatin1Char('\n')))
        trimmed.chop(1);
    // Split so that a sink, too, receives single lines and never a block with newlines in it.
    for (const QString &line : trimmed.split(QLatin1Char('\n')))
        emitLine(Channel::Out, line);
}

// --- what the module does by itself ------------------------------------------

void ResultOutput::event(const ValueReport &value, const QDateTime &time)
{
    // `time` appears in the JSON form only; the text line for an event carries no time, unlike
    // that of change().
    if (isJson()) {
        QJsonObject line = valueJson(value);
        line.insert(QStringLiteral("kind"), QStringLiteral("event"));
        line.insert(QStringLiteral("time"), timeJson(time));
        emitJson(line);
        return;
    }
    emitLine(Channel::Out, QStringLiteral("event %1 = %2")
                               .arg(value.target(),
                                    zu::valueformat::format(value.bytes, value.kind, value.width)));
}

// The text line begins with the time and marks only one source: " (event)" is added for "event",
// and a value found by reading has no mark. JSON names the source in either case.
void ResultOutput::change(const ValueReport &value, const QDateTime &time, const QString &source)
{
    if (isJson()) {
        QJsonObject line = valueJson(value);
        line.insert(QStringLiteral("kind"), QStringLiteral("change"));
        line.insert(QStringLiteral("time"), timeJson(time));
        line.insert(QStringLiteral("source"), source);
        emitJson(line);
        return;
    }
    emitLine(Channel::Out,
             QStringLiteral("%1 %2 = %3%4")
                 .arg(timeText(time), value.target(),
                      zu::valueformat::format(value.bytes, value.kind, value.width),
                      source == QLatin1String("event") ? QStringLiteral(" (event)") : QString()));
}

void ResultOutput::moduleConnected(const QString &moduleName, const QString &peer)
{
    // The JSON line goes to standard output whether quiet is set or not. Only the text form passes
    // through log(), which quiet silences.
    if (isJson()) {
        emitJson({{QStringLiteral("kind"), QStringLiteral("module")},
                  {QStringLiteral("state"), QStringLiteral("connected")},
                  {QStringLiteral("module"), moduleName},
                  {QStringLiteral("peer"), peer}});
        return;
    }
    log(QStringLiteral("module %1 connected from %2")
            .arg(zu::valueformat::printable(moduleName), peer));
}

// Has the same "kind" as moduleConnected(), so a program tells the two apart by "state". Quiet
// works as it does there: it drops the text line and leaves the JSON line.
void ResultOutput::moduleLost(const QString &reason)
{
    if (isJson()) {
        emitJson({{QStringLiteral("kind"), QStringLiteral("module")},
                  {QStringLiteral("state"), QStringLiteral("lost")},
                  {QStringLiteral("reason"), reason}});
        return;
    }
    log(QStringLiteral("module lost: %1").arg(zu::valueformat::printable(reason)));
}

// --- failures ---------------------------------------------------------------

void ResultOutput::refused(const Refusal &refusal)
{
    // The two forms use different texts of the refusal: JSON carries `reason` and leaves `message`
    // out, the text line prints `message` alone.
    if (isJson()) {
        QJsonObject line{{QStringLiteral("kind"), QStringLiteral("refused")},
                         {QStringLiteral("command"), refusal.command},
                         {core::field::status, core::statusName(refusal.status)},
                         {core::field::reason, refusal.reason},
                         {QStringLiteral("exitCode"), int(refusal.exitCode)}};
        // Component and object are tested separately, since a refusal may concern a request with
        // no target, a component alone, or an object in it. Members that do not apply are absent
        // rather than empty, and an id of 0 is not reported for a component that was never named.
        if (!refusal.target.component.isEmpty()) {
            line.insert(QStringLiteral("component"), refusal.target.component);
            line.insert(QStringLiteral("componentId"), double(refusal.target.componentId));
        }
        if (!refusal.target.object.isEmpty()) {
            line.insert(QStringLiteral("object"), refusal.target.object);
            line.insert(QStringLiteral("meta"), refusal.target.meta);
        }
        emitJson(line);
        return;
    }
    emitLine(Channel::Err, QStringLiteral("error: ") + refusal.message);
}

void ResultOutput::error(interpreter::ExitCode kind, const QString &message,
                          core::Status status)
{
    if (isJson()) {
        emitJson({{QStringLiteral("kind"), QStringLiteral("error")},
                  {QStringLiteral("error"), failureName(kind)},
                  {core::field::status, core::statusName(status)},
                  {QStringLiteral("message"), message},
                  {QStringLiteral("exitCode"), int(kind)}});
        return;
    }
    // Text has no place for the status, so the shorter overload prints the line. The JSON form has
    // returned by now, so the error is reported once.
    error(kind, message);
}

// Only reports. The exit code is written as a member of the JSON line, and nothing here ends the
// process or stores the code for later.
void ResultOutput::error(interpreter::ExitCode kind, const QString &message)
{
    if (isJson()) {
        emitJson({{QStringLiteral("kind"), QStringLiteral("error")},
                  {QStringLiteral("error"), failureName(kind)},
                  {QStringLiteral("message"), message},
                  {QStringLiteral("exitCode"), int(kind)}});
        return;
    }
    // An error is one line, but may carry text from outside (the daemon's
    // or the broker's reason, why the module was lost) that holds control
    // characters. Escaped here, at the terminal; a message already made
    // printable stays as it is, and JSON escapes for itself.
    emitLine(Channel::Err, QStringLiteral("error: ") + zu::valueformat::printable(message));
}

void ResultOutput::problem(interpreter::ExitCode kind, const QString &message)
{
    if (isJson()) {
        // In JSON a problem looks just like an error without a status; the two differ only in the
        // prefix of their text lines.
        error(kind, message);
        return;
    }
    // As an error's: it may carry text from outside.
    emitLine(Channel::Err, QStringLiteral("zuhost: ") + zu::valueformat::printable(message));
}

// Only the place members of `place` are read, so its bytes may be empty. The text form does not
// print the place at all, so `message` has to name it. The JSON line has no exit code, because the
// command goes on.
void ResultOutput::note(const ValueReport &place, core::Status status, const QString &message)
{
    if (isJson()) {
        QJsonObject line = placeJson(place);
        line.insert(QStringLiteral("kind"), QStringLiteral("note"));
        line.insert(core::field::status, core::statusName(status));
        line.insert(QStringLiteral("message"), message);
        emitJson(line);
        return;
    }
    emitLine(Channel::Err, QStringLiteral("zuhost: ") + zu::valueformat::printable(message));
}

void ResultOutput::log(const QString &message)
{
    // The one print path that heeds quiet. It does not look at the format either, so these lines
    // are text even when the rest is JSON. No escaping is added here; moduleLost() makes its
    // reason printable before calling.
    if (!m_quiet)
        emitLine(Channel::Err, QStringLiteral("zuhost: ") + message);
}

// --- JSON forms ---------------------------------------------------------------

QJsonObject ResultOutput::placeJson(const ValueReport &value)
{
    // The id is cast because QJsonValue has no constructor for unsigned numbers. A double holds
    // every 32-bit id exactly, whereas an int would turn 0x80000000 into a negative number.
    return {{QStringLiteral("component"), value.component},
            {QStringLiteral("componentId"), double(value.componentId)},
            {QStringLiteral("object"), value.object},
            {QStringLiteral("meta"), value.meta}};
}

QJsonObject ResultOutput::valueJson(const ValueReport &value)
{
    // The value is decoded first and the place laid over it, so if both had a member of the same
    // name, the place's would stay.
    QJsonObject json = core::decode(value.valueType(), value.bytes);
    const QJsonObject place = placeJson(value);
    for (auto it = place.begin(); it != place.end(); ++it)
        json.insert(it.key(), it.value());
    return json;
}

QJsonObject ResultOutput::componentJson(const zu::ModuleDescription::Component &component)
{
    // The objects keep the order of the description, and a component without objects gets an empty
    // array rather than no member.
    QJsonArray objects;
    for (const zu::ModuleDescription::Object &object : component.objects)
        objects.append(objectJson(object));
    return {{QStringLiteral("id"), double(component.id)},
            {QStringLiteral("name"), component.name},
            {QStringLiteral("instanceName"), component.instanceName},
            {QStringLiteral("description"), component.description},
            {QStringLiteral("objects"), objects}};
}

QJsonObject ResultOutput::objectJson(const zu::ModuleDescription::Object &object)
{
    // The raw flags stand beside two booleans taken from them, so a program need not know the bits
    // for the common questions. The number is decimal here, while the text lines show it in hex.
    return {{QStringLiteral("name"), object.name},
            {QStringLiteral("type"), core::valueType(object).name},
            {QStringLiteral("typeCode"), int(object.typeCode)},
            {QStringLiteral("size"), int(object.size)},
            {QStringLiteral("flags"), int(object.flags)},
            {QStringLiteral("readable"), bool(object.flags & ObjectBase::Readable)},
            {QStringLiteral("writable"), bool(object.flags & ObjectBase::Writable)}};
}

QString ResultOutput::statusName(quint8 status)
{
    switch (status) {
    case zu::wire::Ok:
        return QStringLiteral("ok");
    case zu::wire::UnknownComponent:
        return QStringLiteral("unknown component");
    case zu::wire::UnknownObject:
        return QStringLiteral("unknown object");
    case zu::wire::NotReadable:
        return QStringLiteral("not readable");
    case zu::wire::NotWritable:
        return QStringLiteral("not writable");
    case zu::wire::Malformed:
        return QStringLiteral("malformed");
    case zu::wire::TooLarge:
        return QStringLiteral("too large");
    }
    // Reached by a status that no case above names. The quint8 is promoted to int by arg(), so it
    // is printed as a number and not as a character.
    return QStringLiteral("status %1").arg(status);
}

// These words are what programs find in the "error" member beside the numeric exit code, so
// rewording one changes the JSON output. A kind without a case of its own becomes "failure".
QString ResultOutput::failureName(interpreter::ExitCode kind)
{
    switch (kind) {
    case interpreter::kExitOk:
        return QStringLiteral("none");
    case interpreter::kExitRefused:
        return QStringLiteral("refused");
    case interpreter::kExitUsage:
        return QStringLiteral("usage");
    case interpreter::kExitNoModule:
        return QStringLiteral("no-module");
    case interpreter::kExitTimeout:
        return QStringLiteral("timeout");
    case interpreter::kExitDaemon:
        return QStringLiteral("daemon");
    case interpreter::kExitProtocol:
        return QStringLiteral("protocol");
    case interpreter::kExitRobot:
        return QStringLiteral("robot-unavailable");
    }
    return QStringLiteral("failure");
}

QString ResultOutput::timeText(const QDateTime &time)
{
    return core::localTimeText(time);
}

QString ResultOutput::timeJson(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    // Qt writes no offset in ISO form for a plain local time. Converting to an explicit offset
    // keeps the same clock reading and makes toString() append it: 21:04:08.123 two hours ahead of
    // UTC ends in "+02:00".
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// --- output ---------------------------------------------------------------------

QString ResultOutput::objectLine(const zu::ModuleDescription::Object &object) const
{
    // Returned without indentation; description() and component() put their four spaces before it.
    return QStringLiteral("%1  %2, %3 (flags %4)")
        .arg(zu::valueformat::printable(object.name), zu::valueformat::typeName(object),
             zu::valueformat::accessName(object.flags), flagsHex(object.flags));
}

// The compact form has no line breaks, which is what keeps it to one object per line. Failures
// take this way to standard output too, so a program has one stream to parse. QJsonObject sorts
// its keys, so the order in which callers insert members does not show.
void ResultOutput::emitJson(const QJsonObject &object)
{
    // A module's texts may hold what a terminal acts on: escaped, as JSON can.
    emitLine(Channel::Out, zu::valueformat::jsonPrintable(QString::fromUtf8(
                               QJsonDocument(object).toJson(QJsonDocument::Compact))));
}

void ResultOutput::emitLine(Channel channel, const QString &line)
{
    // With a sink set neither stream is touched. The line is passed without a newline, so ending
    // it is the sink's business.
    if (m_sink) {
        m_sink(channel, line);
        return;
    }
    QTextStream &stream = channel == Channel::Out ? m_out : m_err;
    // Qt::endl also flushes, so a line is out at once and not held in the stream's buffer until
    // more follows.
    stream << line << Qt::endl;
}

} // namespace interpreter
