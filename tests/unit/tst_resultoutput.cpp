// What zuhost prints: every kind of JSON line parses as one JSON object with
// its documented fields and the value in its natural JSON form; text lines
// go to the right stream; quiet leaves out greetings only; a sink takes every
// line; a module's hostile texts reach no stream raw, in text nor in JSON.
#include "interpreter/commandinterpreter.h"
#include "interpreter/resultoutput.h"
#include "motor/motordrive.h"
#include "motor/motorframe.h"
#include "tests/support/hostiletexts.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>
#include <QtEndian>
#include <QtTest>

#include <ctime>
#include <functional>
#include <limits>

using interpreter::CommandInterpreter;
using interpreter::Refusal;
using interpreter::ResultOutput;
using interpreter::ValueReport;

namespace {

// The sample component that nearly all tests build on. Callers pick its objects by position, at(0)
// for the float input inControlA and at(1) for the byte output outControl, so adding or reordering
// objects changes which one the rows report on.
zu::ModuleDescription::Component motorComponent()
{
    zu::ModuleDescription::Component component;
    // The JSON rows expect this id in decimal: 0x4AE59024 is 1256558628.
    component.id = 0x4AE59024;
    component.name = QStringLiteral("gorvyMotorControl");
    component.description = QStringLiteral("motors");
    zu::ModuleDescription::Object a;
    a.name = QStringLiteral("inControlA");
    // With these flags the "object" row expects flags=5, readable=false and writable=true, so the
    // number and the two booleans have to change together.
    a.flags = 0x05;
    a.typeCode = ObjectBase::RealType;
    a.size = 4;
    zu::ModuleDescription::Object out;
    out.name = QStringLiteral("outControl");
    out.flags = 0x03;
    out.typeCode = ObjectBase::ByteArrayType;
    component.objects = {a, out};
    return component;
}

// An object with a free choice of type code and size, for tests in which only the decoding of the
// value matters; its name and flags are fixed.
zu::ModuleDescription::Object typed(quint8 typeCode, quint16 size)
{
    zu::ModuleDescription::Object object;
    object.name = QStringLiteral("o");
    object.flags = ObjectBase::Readable;
    object.typeCode = typeCode;
    object.size = size;
    return object;
}

// Encodes a float as four little-endian bytes whatever the host's byte order. For example 0.5f,
// 0x3F000000, becomes 00 00 00 3F, the same four bytes that stand after the 7B in the motor frame
// used below.
QByteArray floatBytes(float value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    // The length is given explicitly because the bytes may hold zeros; without it QByteArray would
    // stop at the first one and 0.5f would come out empty.
    return QByteArray(bytes, 4);
}

// The zone the text lines' times are checked in (POSIX TZ, no zone data needed).
const char kTestZone[] = "UTC0";

// Changes the local time zone of the whole process, so a test that picks another zone has to put
// kTestZone back when it is done.
void setZone(const QByteArray &zone)
{
    // The variable must be set first, since tzset() reads TZ from the environment at the moment it
    // is called.
    qputenv("TZ", zone);
    ::tzset();
}

} // namespace

// A printer writing into two strings.
struct Printed
{
    // Members are built in the order they are declared, not in the order of this list. The strings
    // therefore come before the streams that point to them, and the streams before the printer
    // that writes to them; moving a declaration would hand out something not yet constructed.
    explicit Printed(ResultOutput::Format format, bool quiet = false)
        : out(&outText), err(&errText), printer(out, err, format, quiet)
    {}

    // Standard output, one parsed JSON object per line; fails the test on a
    // line that is not one.
    QList<QJsonObject> jsonLines() const
    {
        QList<QJsonObject> objects;
        // Each printed line ends in a newline, so splitting leaves an empty piece after the last
        // one; SkipEmptyParts drops it and the size of the result is the number of lines with
        // text.
        for (const QString &line : outText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
            if (!document.isObject())
                qWarning("not a JSON object: %s (%s)", qPrintable(line),
                         qPrintable(error.errorString()));
            // A line that did not parse adds an empty object instead of being left out, so
            // positions in the list still match the printed lines and later look-ups in that
            // object find no field.
            objects << document.object();
        }
        return objects;
    }

    QString outText;
    QString errText;
    QTextStream out;
    QTextStream err;
    ResultOutput printer;
};

// Lets QVariant hold the function type, which addColumn and QFETCH need to carry a print action as
// test data. The alias below names the same type, so it needs no declaration of its own.
Q_DECLARE_METATYPE(std::function<void(ResultOutput &)>)

using Print = std::function<void(ResultOutput &)>;

// Qt Test runs initTestCase() first and then the other slots, calling a slot once per row of the
// function with the same name plus _data. Most rows carry a print action that is run on a fresh
// Printed, so no output passes from one row to the next.
class TestResultPrinter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void jsonLineOfEachKind_data();
    void jsonLineOfEachKind();
    void naturalJsonValues_data();
    void naturalJsonValues();
    void textLinesAndStreams_data();
    void textLinesAndStreams();
    void timeTextCarriesTheZone_data();
    void timeTextCarriesTheZone();
    void quietKeepsResultsAndProblems();
    void sinkTakesEveryLine();
    void errorTextIsEscapedForTheTerminalOnly_data();
    void errorTextIsEscapedForTheTerminalOnly();
    void jsonLinesHoldNothingRaw_data();
    void jsonLinesHoldNothingRaw();
};

// Sets up state outside any printer before the first row is built. The rows that expect a decoded
// motor frame or a +0000 zone depend on it.
void TestResultPrinter::initTestCase()
{
    // As zuhost does: a motor frame is shown decoded.
    zu::valueformat::setAnnotator(motor::frameAnnotation);
    motor::installHostFormats();
    // Times print in the local zone: one fixed here, whatever the machine's.
    setZone(kTestZone);
}

// One row per kind of line, some kinds with several rows. A row gives the print action, the
// expected "kind", the fields that must be present and the values to compare. Since checks are
// split at ';', no expected value may contain one.
void TestResultPrinter::jsonLineOfEachKind_data()
{
    QTest::addColumn<Print>("print");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("fields"); // present in the line
    QTest::addColumn<QString>("checks");     // key=value pairs (value as JSON text), ';'-separated

    const zu::ModuleDescription::Component component = motorComponent();
    // The frame is eleven bytes long. After 7B come two little-endian floats, 00 00 00 3F for 0.5
    // and 00 00 80 3E for 0.25, which the rows expect as a and b in "frame".
    const ValueReport frame =
        CommandInterpreter::report(component, component.objects.at(1), ObjectBase::Value,
                               QByteArray::fromHex("7b0000003f0000803e037d"));
    // A plain number to set beside the frame: it should appear as the JSON number 0.5 and as the
    // text "0.5".
    const ValueReport half = CommandInterpreter::report(component, component.objects.at(0),
                                                    ObjectBase::Value, floatBytes(0.5f));
    // The 123 ms at the end give the time a fraction, so the lines with a "time" field are printed
    // from a moment that is not a whole second.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(1700000000123);

    // The actions capture by value because they run after this function has returned; a reference
    // to frame or component would dangle by then.
    QTest::newRow("value") << Print([=](ResultOutput &p) { p.value(frame); }) << "value"
                           << QStringList{"component", "componentId", "object", "meta", "status",
                                          "type",      "value",       "text",   "frame"}
                           << "component=\"gorvyMotorControl\";componentId=1256558628;meta=0;"
                              "status=\"ok\";type=\"bytes\";"
                              "value=\"7B 00 00 00 3F 00 00 80 3E 03 7D\";"
                              "frame={\"a\":0.5,\"b\":0.25}";
    // In JSON the decoded frame appears twice, as readable words inside "text" and as an object
    // with numbers in "frame".
    QTest::newRow("drive") << Print([=](ResultOutput &p) {
        p.drove(frame);
    }) << "drive" << QStringList{"component", "object", "status", "type", "value", "text", "frame"}
                           << "object=\"outControl\";status=\"ok\";"
                              "text=\"7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B "
                              "0.25)\";frame={\"a\":0.5,\"b\":0.25}";
    QTest::newRow("written") << Print([=](ResultOutput &p) { p.written(half); }) << "written"
                             << QStringList{"component", "object", "type", "value", "text"}
                             << "object=\"inControlA\";status=\"ok\";type=\"float\";"
                                "value=0.5;text=\"0.5\"";
    // The duration goes in as nanoseconds and comes out as milliseconds: 72000 / 1000000 = 0.072.
    QTest::newRow("pong") << Print([](ResultOutput &p) { p.pong("Gorvy", 72000); }) << "pong"
                          << QStringList{"module", "ms"}
                          << "module=\"Gorvy\";ms=0.072;status=\"ok\"";
    // The components are only checked for being present here; the fields of a component and of an
    // object have rows of their own below.
    QTest::newRow("description") << Print([=](ResultOutput &p) {
        zu::ModuleDescription d;
        d.module = QStringLiteral("Gorvy");
        d.protocol = 1;
        d.components = {component};
        p.description(d, QString());
    }) << "description" << QStringList{"module", "protocol", "components"}
                                 << "module=\"Gorvy\";protocol=1";
    QTest::newRow("component") << Print([=](ResultOutput &p) {
        p.component(component);
    }) << "component" << QStringList{"id", "name", "instanceName", "description", "objects"}
                               << "id=1256558628;name=\"gorvyMotorControl\"";
    QTest::newRow("object")
        << Print([=](ResultOutput &p) { p.object(component, component.objects.at(0)); })
        << "object" << QStringList{"component", "componentId", "name",     "type",    "typeCode",
                                   "size",      "flags",       "readable", "writable"}
        << "name=\"inControlA\";typeCode=4;size=4;flags=5;readable=false;writable=true";
    QTest::newRow("event") << Print([=](ResultOutput &p) { p.event(frame, time); }) << "event"
                           << QStringList{"time", "component", "object", "value", "frame"}
                           << "object=\"outControl\"";
    QTest::newRow("change") << Print([=](ResultOutput &p) { p.change(half, time, "read"); })
                            << "change" << QStringList{"time", "source", "value"}
                            << "source=\"read\";value=0.5";
    // Connecting and losing a module share the kind "module"; a reader of the lines tells them
    // apart by "state".
    QTest::newRow("module connected")
        << Print([](ResultOutput &p) { p.moduleConnected("Gorvy", "127.0.0.1:5"); }) << "module"
        << QStringList{"state", "module", "peer"} << "state=\"connected\";peer=\"127.0.0.1:5\"";
    QTest::newRow("module lost") << Print([](ResultOutput &p) { p.moduleLost("gone"); })
                                 << "module" << QStringList{"state", "reason"}
                                 << "state=\"lost\";reason=\"gone\"";
    // A refusal holds two texts. The JSON line gives the shorter one as "reason" and leaves out
    // "message"; the longer one is what the text form prints. The null checks require that
    // "statusCode" and "message" are missing from the line.
    QTest::newRow("refused") << Print([=](ResultOutput &p) {
        p.refused(Refusal{"write", frame, core::Status::NotWritable, "the module said no",
                          "gorvyMotorControl.outControl is not writable",
                          interpreter::kExitRefused});
    }) << "refused" << QStringList{"command", "component", "object",  "meta",
                                   "status",  "reason",    "exitCode"}
                             << "command=\"write\";status=\"not-writable\";"
                                "reason=\"the module said no\";exitCode=1;statusCode=null;"
                                "message=null";
    // An empty ValueReport stands for a request that named nothing known, so this row asks for no
    // component or object field, and the exit code is the usage one, 2, instead of 1.
    QTest::newRow("refused before it was sent") << Print([](ResultOutput &p) {
        p.refused(Refusal{"read", ValueReport(), core::Status::UnknownComponent,
                          "no component 'x'", "no component 'x'", interpreter::kExitUsage});
    }) << "refused" << QStringList{"command", "status", "reason", "exitCode"}
                                                << "status=\"unknown-component\";"
                                                   "reason=\"no component 'x'\";exitCode=2";
    // With a status given, the line has a "status" field next to the "error" word that goes with
    // the exit code, here "timeout" for 4. The next row leaves the status out and does not ask for
    // the field.
    QTest::newRow("error a request ended with") << Print([](ResultOutput &p) {
        p.error(interpreter::kExitTimeout, "no reply", core::Status::Timeout);
    }) << "error" << QStringList{"error", "status", "message", "exitCode"}
                                                << "error=\"timeout\";status=\"timeout\";"
                                                   "exitCode=4";
    QTest::newRow("error") << Print([](ResultOutput &p) {
        p.error(interpreter::kExitUsage, "no object 'x'");
    }) << "error" << QStringList{"error", "message", "exitCode"}
                           << "error=\"usage\";message=\"no object 'x'\";exitCode=2";
    // In JSON a problem has the same kind as an error; the two differ only in text form, by their
    // "zuhost: " and "error: " prefixes.
    QTest::newRow("problem") << Print([](ResultOutput &p) {
        p.problem(interpreter::kExitNoModule, "no module");
    }) << "error" << QStringList{"error", "message", "exitCode"}
                             << "error=\"no-module\";exitCode=3";
    // The report passed in does hold a value, 0.5, yet the line must carry neither "value" nor
    // "exitCode": a note says which object it is about and why, and is no result.
    QTest::newRow("note") << Print([=](ResultOutput &p) {
        p.note(half, core::Status::NotReadable, "inControlA is write-only");
    }) << "note" << QStringList{"component", "componentId", "object", "meta", "status", "message"}
                          << "status=\"not-readable\";message=\"inControlA is write-only\";"
                             "value=null;exitCode=null";
    // In JSON the help stays one line, its newline escaped inside the string. The doubled
    // backslash here leaves \n for the JSON parser to turn into the newline.
    QTest::newRow("help") << Print([](ResultOutput &p) { p.help("usage: ping\n"); }) << "help"
                          << QStringList{"text"} << "text=\"usage: ping\\n\"";
}

void TestResultPrinter::jsonLineOfEachKind()
{
    QFETCH(Print, print);
    QFETCH(QString, kind);
    QFETCH(QStringList, fields);
    QFETCH(QString, checks);
    Printed p(ResultOutput::Format::Json);
    print(p.printer);
    // In JSON form errors, problems and notes go to standard output too, so standard error has to
    // stay empty for every row.
    QVERIFY2(p.errText.isEmpty(), qPrintable(p.errText));
    // Counts newlines in the raw output because jsonLines() skips empty lines and would not notice
    // an extra blank one or a missing end of line.
    QCOMPARE(p.outText.count(QLatin1Char('\n')), 1);
    const QList<QJsonObject> lines = p.jsonLines();
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = lines.first();
    QCOMPARE(line.value("kind").toString(), kind);
    for (const QString &field : fields)
        QVERIFY2(line.contains(field), qPrintable(field + " in " + p.outText));
    for (const QString &check : checks.split(';', Qt::SkipEmptyParts)) {
        // Only the first '=' separates key and value, so an expected value may itself contain one.
        const QString key = check.section('=', 0, 0);
        // The expected value is wrapped in an object so that a bare number or string can be
        // parsed: ms=0.072 becomes {"v":0.072}. Comparing JSON values also checks the type, so 0.5
        // and "0.5" are different.
        const QJsonDocument expected =
            QJsonDocument::fromJson(("{\"v\":" + check.section('=', 1) + "}").toUtf8());
        if (expected.object().value("v").isNull()) // null: not in the line
            QVERIFY2(!line.contains(key), qPrintable(key + " in " + p.outText));
        else
            QCOMPARE(line.value(key), expected.object().value("v"));
    }
    // Applies to the rows whose line has a time, such as event and change, and asks only that it
    // reads back as ISO 8601, not which moment it is.
    if (line.contains("time"))
        QVERIFY(QDateTime::fromString(line.value("time").toString(), Qt::ISODateWithMs).isValid());
}

// Each row gives the raw bytes as the module would send them, lowest byte first for numbers, and
// the JSON text expected for them.
void TestResultPrinter::naturalJsonValues_data()
{
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("meta");
    QTest::addColumn<QByteArray>("bytes"); // hexadecimal
    QTest::addColumn<QString>("value");    // the JSON text of the value
    QTest::addColumn<QString>("type");

    // The bytes are 0x3DCCCCCD, the float nearest to 0.1. Widened to double it would print as
    // 0.10000000149011612, so the shortest decimal that gives the same float is expected instead.
    QTest::newRow("float as its shortest decimal")
        << int(ObjectBase::RealType) << 4 << 0 << QByteArray("cdcccc3d") << "0.1"
        << "float";
    // JSON has no number for NaN (0x7FC00000 here) or for the infinities (0xFF800000 in the next
    // row), so they become strings while "type" still says float.
    QTest::newRow("nan as text") << int(ObjectBase::RealType) << 4 << 0 << QByteArray("0000c07f")
                                 << "\"nan\""
                                 << "float";
    QTest::newRow("minus infinity as text")
        << int(ObjectBase::RealType) << 4 << 0 << QByteArray("000080ff") << "\"-inf\""
        << "float";
    // Two bytes cannot fill a float of size 4. The bytes are then shown as hex and the declared
    // type is kept, so a short value is neither padded nor dropped.
    QTest::newRow("short float as hex")
        << int(ObjectBase::RealType) << 4 << 0 << QByteArray("0000") << "\"00 00\""
        << "float";
    // 0x8000 read as signed 16 bits is -32768, the lowest int16; a missing sign extension would
    // give 32768.
    QTest::newRow("int16") << int(ObjectBase::SignExtended) << 2 << 0 << QByteArray("0080")
                           << "-32768"
                           << "int16";
    // A JSON reader that uses doubles is exact only up to 2^53, so 2^64 - 1 is written as a string
    // to keep all its digits.
    QTest::newRow("uint64 beyond doubles as text")
        << int(ObjectBase::ZeroExtended) << 8 << 0 << QByteArray("ffffffffffffffff")
        << "\"18446744073709551615\""
        << "uint64";
    // D0 94 is the UTF-8 form of Д; the control characters 1F and 0A after it must survive as JSON
    // escapes.
    QTest::newRow("text") << int(ObjectBase::TextType) << 0 << 0 << QByteArray("d0941f0a")
                          << "\"Д\\u001f\\n\""
                          << "text";
    QTest::newRow("bytes as upper-case spaced hex")
        << int(ObjectBase::ByteArrayType) << 0 << 0 << QByteArray("01ab") << "\"01 AB\""
        << "bytes";
    // With a meta other than the value's own, the type comes from the attribute and not from the
    // object: F9 FF FF FF is the int32 -7 although the object is a float.
    QTest::newRow("number attribute")
        << int(ObjectBase::RealType) << 4 << 9 << QByteArray("f9ffffff") << "-7"
        << "int32";
    // The same in the other direction: the object holds bytes, but this attribute of it is text,
    // so 61 3B 62 reads "a;b" and not as hex.
    QTest::newRow("text attribute of bytes")
        << int(ObjectBase::ByteArrayType) << 0 << 5 << QByteArray("613b62") << "\"a;b\""
        << "text";
}

void TestResultPrinter::naturalJsonValues()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(int, meta);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, value);
    QFETCH(QString, type);
    zu::ModuleDescription::Component component = motorComponent();
    // The typed object is not among the component's own objects; the report is made from the two
    // arguments as they are passed.
    const ValueReport report = CommandInterpreter::report(
        component, typed(quint8(typeCode), quint16(size)), meta, QByteArray::fromHex(bytes));
    const QJsonObject json = ResultOutput::valueJson(report);
    const QJsonDocument expected = QJsonDocument::fromJson(("{\"v\":" + value + "}").toUtf8());
    QCOMPARE(json.value("value"), expected.object().value("v"));
    QCOMPARE(json.value("type").toString(), type);
    QCOMPARE(json.value("meta").toInt(), meta);
    // The JSON text itself carries the short form.
    if (value == QLatin1String("0.1"))
        QVERIFY(QJsonDocument(json).toJson(QJsonDocument::Compact).contains("\"value\":0.1}"));
}

// Each row gives the complete content of both streams, so it also shows that nothing went to the
// other one.
void TestResultPrinter::textLinesAndStreams_data()
{
    QTest::addColumn<Print>("print");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const zu::ModuleDescription::Component component = motorComponent();
    const ValueReport frame =
        CommandInterpreter::report(component, component.objects.at(1), ObjectBase::Value,
                               QByteArray::fromHex("7b0000003f0000803e037d"));
    // Made in local time, which initTestCase() fixed to UTC; that is why the line below can expect
    // 12:34:56.789 with +0000 on any machine.
    const QDateTime time(QDate(2024, 5, 1), QTime(12, 34, 56, 789));
    QTest::newRow("value") << Print([=](ResultOutput &p) { p.value(frame); })
                           << "gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D "
                              "(motor frame: A 0.5, B 0.25)\n"
                           << "";
    QTest::newRow("change with time")
        << Print([=](ResultOutput &p) { p.change(frame, time, "event"); })
        << "2024-05-01 12:34:56.789 +0000 gorvyMotorControl.outControl = "
           "7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B "
           "0.25) (event)\n"
        << "";
    // The text form prints the refusal's longer message, not its reason "no".
    QTest::newRow("refusal to stderr") << Print([=](ResultOutput &p) {
        p.refused(Refusal{"read", frame, core::Status::NotReadable, "no", "x is not readable",
                          interpreter::kExitRefused});
    }) << ""
                                       << "error: x is not readable\n";
    QTest::newRow("problem to stderr")
        << Print([](ResultOutput &p) { p.problem(interpreter::kExitNoModule, "no module"); })
        << ""
        << "zuhost: no module\n";
    QTest::newRow("note to stderr") << Print([=](ResultOutput &p) {
        p.note(frame, core::Status::NotReadable, "x is write-only");
    }) << ""
                                    << "zuhost: x is write-only\n";
    QTest::newRow("greeting to stderr") << Print([](ResultOutput &p) { p.log("listening"); }) << ""
                                        << "zuhost: listening\n";
}

void TestResultPrinter::textLinesAndStreams()
{
    QFETCH(Print, print);
    QFETCH(QString, out);
    QFETCH(QString, err);
    Printed p(ResultOutput::Format::Text);
    print(p.printer);
    QCOMPARE(p.outText, out);
    QCOMPARE(p.errText, err);
}

// In a POSIX TZ string the sign is the reverse of the printed offset, as it says what to add to
// local time to reach UTC: IST-5:30 is east and prints +0530, NST3:30 is west and prints -0330.
void TestResultPrinter::timeTextCarriesTheZone_data()
{
    QTest::addColumn<QByteArray>("zone"); // POSIX TZ
    QTest::addColumn<QString>("text");
    QTest::newRow("UTC") << QByteArray("UTC0") << "2026-12-19 21:04:08.123 +0000";
    // 21:04 plus 5:30 is 02:34 on the next day, so this row also checks that the date moves along
    // with the offset.
    QTest::newRow("east, half an hour")
        << QByteArray("IST-5:30") << "2026-12-20 02:34:08.123 +0530";
    QTest::newRow("west, half an hour") << QByteArray("NST3:30") << "2026-12-19 17:34:08.123 -0330";
    // Summer time here runs from the last Sunday of March to the last Sunday of October. A
    // December moment falls outside it and must get +0100, not +0200.
    QTest::newRow("summer time zone, in winter")
        << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << "2026-12-19 22:04:08.123 +0100";
}

void TestResultPrinter::timeTextCarriesTheZone()
{
    // The local time with its zone in text lines (watch, robots); JSON keeps
    // ISO 8601 with the offset.
    QFETCH(QByteArray, zone);
    QFETCH(QString, text);
    setZone(zone);
    const QDateTime moment = QDateTime::fromString("2026-12-19T21:04:08.123Z", Qt::ISODateWithMs);
    QCOMPARE(ResultOutput::timeText(moment), text);
    // The same moment given as UTC and as local time must print alike, so a caller need not
    // convert first.
    QCOMPARE(ResultOutput::timeText(moment.toLocalTime()), text);
    // The JSON time is checked by reading it back: it must give the same moment down to the
    // millisecond in every zone.
    QCOMPARE(QDateTime::fromString(ResultOutput::timeJson(moment), Qt::ISODateWithMs), moment);

    Printed p(ResultOutput::Format::Text);
    const zu::ModuleDescription::Component component = motorComponent();
    // An empty value still prints a full line, with (empty) in place of the bytes.
    p.printer.change(
        CommandInterpreter::report(component, component.objects.at(1), ObjectBase::Value, QByteArray()),
        moment, "read");
    QCOMPARE(p.outText, text + " gorvyMotorControl.outControl = (empty)\n");
    // The zone belongs to the process and not to this row, so it is put back for whatever runs
    // next.
    setZone(kTestZone);
}

// Of the five calls the first two, the greeting and the connection notice, must vanish. The pong
// stays on standard output, and the problem and the note stay on standard error.
void TestResultPrinter::quietKeepsResultsAndProblems()
{
    Printed p(ResultOutput::Format::Text, true);
    p.printer.log("listening on 127.0.0.1:8080");
    p.printer.moduleConnected("Gorvy", "127.0.0.1:5");
    // 1000000 ns is exactly 1 ms; the text form keeps three decimals even when they are zeros.
    p.printer.pong("Gorvy", 1000000);
    p.printer.problem(interpreter::kExitTimeout, "no reply");
    p.printer.note(ValueReport(), core::Status::NotReadable, "x is write-only");
    QCOMPARE(p.outText, QStringLiteral("pong from Gorvy in 1.000 ms\n"));
    QCOMPARE(p.errText, QStringLiteral("zuhost: no reply\nzuhost: x is write-only\n"));
}

void TestResultPrinter::sinkTakesEveryLine()
{
    Printed p(ResultOutput::Format::Text);
    QStringList taken;
    p.printer.setSink([&](ResultOutput::Channel channel, const QString &line) {
        taken << (channel == ResultOutput::Channel::Err ? "err: " : "out: ") + line;
    });
    // One call with two lines of help reaches the sink as two calls, each without its newline.
    p.printer.help("a\nb\n");
    p.printer.error(interpreter::kExitUsage, "bad");
    // In the last entry "err: " is added by this test's sink and "error: " by the printer. The
    // extra parentheses keep the commas of the list from splitting the macro's arguments.
    QCOMPARE(taken, (QStringList{"out: a", "out: b", "err: error: bad"}));
    // A sink replaces the streams and does not copy them: with one set, both strings stay empty.
    QVERIFY(p.outText.isEmpty() && p.errText.isEmpty());
}

void TestResultPrinter::errorTextIsEscapedForTheTerminalOnly_data()
{
    QTest::addColumn<QString>("text");
    for (const zutest::HostileText &hostile : zutest::hostileTexts())
        QTest::addRow("%s", hostile.what) << QStringLiteral("daemon: %1").arg(hostile.text);
}

// An error's or a problem's text from outside reaches the terminal escaped,
// once, on one line; a JSON line carries it as it came.
void TestResultPrinter::errorTextIsEscapedForTheTerminalOnly()
{
    QFETCH(QString, text);
    // The expected line puts the prefix and the newline around the quoted text, so a raw line
    // break inside the text would make the comparison fail.
    const QString line = QStringLiteral("error: ") + zu::valueformat::quote(text) + '\n';
    Printed raw(ResultOutput::Format::Text);
    raw.printer.error(interpreter::kExitDaemon, text);
    QCOMPARE(raw.errText, line);
    Printed escaped(ResultOutput::Format::Text);
    // Text that was made printable beforehand must give the very same line; escaping it a second
    // time would, for instance, double the backslashes.
    escaped.printer.error(interpreter::kExitDaemon, zu::valueformat::printable(text));
    QCOMPARE(escaped.errText, line);
    Printed problem(ResultOutput::Format::Text);
    problem.printer.problem(interpreter::kExitDaemon, text);
    QCOMPARE(problem.errText, QStringLiteral("zuhost: ") + zu::valueformat::quote(text) + '\n');

    Printed json(ResultOutput::Format::Json);
    json.printer.error(interpreter::kExitDaemon, text);
    QCOMPARE(json.jsonLines().size(), 1);
    // Parsing undoes JSON's own escapes, so the message must equal the original text, without any
    // of the terminal escapes.
    QCOMPARE(json.jsonLines().first().value("message").toString(), text);
}

void TestResultPrinter::jsonLinesHoldNothingRaw_data()
{
    QTest::addColumn<QString>("text");
    for (const zutest::HostileText &hostile : zutest::hostileTexts())
        QTest::addRow("%s", hostile.what) << hostile.text;
    // Builds a string of all 32 characters from U+0080 to U+009F in a lambda that is called on the
    // spot.
    QTest::newRow("every C1 control") << [] {
        QString all;
        for (ushort c = 0x80; c <= 0x9F; ++c)
            all += QChar(c);
        return all;
    }();
    // The zero width joiner and non-joiner are part of normal writing and emoji, so this row
    // guards against escaping too much.
    QTest::newRow("joiners and letters stay") << QStringLiteral("Ж ü 👩\u200D💻 \u0915\u094D\u200C");
}

// A module's text in any JSON line: escaped as JSON can (C1 and the format
// characters too, which QJsonDocument writes raw), and the same text parsed.
void TestResultPrinter::jsonLinesHoldNothingRaw()
{
    QFETCH(QString, text);
    zu::ModuleDescription::Component component = motorComponent();
    component.name = text;
    component.description = text;
    zu::ModuleDescription::Object object = typed(ObjectBase::TextType, 0);
    object.name = text;
    component.objects = {object};
    // The same text serves as component name, description, object name and value, so one row tries
    // it in all these places.
    ValueReport value = CommandInterpreter::report(component, object, ObjectBase::Value, text.toUtf8());
    Printed json(ResultOutput::Format::Json);
    // The order of these five calls fixes the positions read from the parsed list below; a call
    // added in between shifts the checks.
    json.printer.value(value);
    json.printer.pong(text, 1000);
    json.printer.component(component);
    json.printer.error(interpreter::kExitUsage, text);
    json.printer.refused(Refusal{"read", value, core::Status::NotWritable, text, text,
                                 interpreter::kExitRefused});

    const QStringList lines = json.outText.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Also shows that no line break in the text got out raw, since that would split a line and
    // raise the count above five.
    QCOMPARE(lines.size(), 5);
    for (const QString &line : lines)
        QVERIFY2(zutest::controlCharacters(line).isEmpty(), qPrintable(line));
    const QList<QJsonObject> parsed = json.jsonLines();
    QCOMPARE(parsed.at(0).value("object").toString(), text);
    // A text value ends at its first NUL, in text lines as in JSON.
    QCOMPARE(parsed.at(0).value("value").toString(), text.section(QChar(0), 0, 0));
    QCOMPARE(parsed.at(1).value("module").toString(), text);
    QCOMPARE(parsed.at(2).value("description").toString(), text);
    QCOMPARE(parsed.at(3).value("message").toString(), text);
    QCOMPARE(parsed.at(4).value("component").toString(), text);
    if (zu::valueformat::printable(text) == text)
        QVERIFY2(json.outText.contains(text), qPrintable(json.outText)); // as it came
}

// Creates a QCoreApplication and no GUI, so the test runs without a display.
QTEST_GUILESS_MAIN(TestResultPrinter)
#include "tst_resultoutput.moc"
