// The request core's resolver: names and ids of a command to module
// requests by the module's description, values encoded by the one policy,
// a drive turned into its six requests, and every refusal with the texts the
// front-ends show (the place of the op in a batch first, nothing of the
// batch resolved when one op is refused).
#include "core/command.h"
#include "core/drive.h"
#include "core/resolver.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QJsonDocument>
#include <QtTest>

#include <cstring>

using namespace core;
using zu::ModuleDescription;

namespace {

// In decimal this id is 1256558628, the number the "read by id" row sends, so a change here must
// be carried into that row and into the hex texts of the tables.
constexpr quint32 kMotorId = 0x4AE59024;
// 16 in decimal, which is how the row "drive of a component without the inputs" picks the sensor.
constexpr quint32 kSensorId = 0x10;
// Goes into the description and to the resolver alike, and the "no component" texts quote it, so
// the expected reasons change with it.
const QString kModule = QStringLiteral("Gorvy");

// Which description a row resolves against.
enum Variant {
    // Rows carry the variant as an int, so the enum needs no metatype; resolve() casts it back.
    Full,             // the motor component and a sensor
    NoMotor,          // the sensor alone
    IntegerInput,     // inControlB an int32
    UnreadableOutput, // outControl not readable
};

// Flags and type code are both quint8, so swapping the two arguments compiles without a word; keep
// the order at every call.
ModuleDescription::Object object(const char *name, quint8 flags, quint8 typeCode, quint16 size)
{
    ModuleDescription::Object o;
    o.name = QLatin1String(name);
    o.flags = flags;
    o.typeCode = typeCode;
    o.size = size;
    return o;
}

// Builds a fresh description per call, each variant departing from Full in one point only, so a
// refused row can be put down to that point.
ModuleDescription description(Variant variant)
{
    // The two flag sets differ only in the access bit: inputs can be written but not read, outputs
    // read but not written. The drive refusals and the read-only write row rest on this.
    const quint8 in = 0x01 | ObjectBase::Writable;
    const quint8 out = 0x01 | ObjectBase::Readable;
    ModuleDescription::Component motor;
    motor.id = kMotorId;
    motor.name = QStringLiteral("gorvyMotorControl");
    // The order of the objects is visible in the results: the "unknown object" row expects
    // "inControlA, inControlB, outControl" in its reason.
    motor.objects = {
        object("inControlA", in, ObjectBase::RealType, 4),
        variant == IntegerInput ? object("inControlB", in, ObjectBase::SignExtended, 4)
                                : object("inControlB", in, ObjectBase::RealType, 4),
        object("outControl", variant == UnreadableOutput ? quint8(0x01) : out,
               ObjectBase::ByteArrayType, 0),
    };
    ModuleDescription::Component sensor;
    sensor.id = kSensorId;
    sensor.name = QStringLiteral("sensor");
    // Two bytes, zero-extended, give distance the range 0 to 65535 that the batch row with 70000
    // runs into. It has no Writable bit, yet that row is refused for the value.
    sensor.objects = {object("distance", out, ObjectBase::ZeroExtended, 2),
                      object("label", ObjectBase::Writable, ObjectBase::TextType, 0)};
    ModuleDescription d;
    d.module = kModule;
    d.protocol = 1;
    // The motor goes in before the sensor because refusals list components in this order; with
    // NoMotor the list shrinks to "(components: sensor)".
    if (variant != NoMotor)
        d.components.append(motor);
    d.components.append(sensor);
    return d;
}

// The names must match those in description(), since a drive finds its component, two inputs and
// output through them. The decoder is a stub that reports failure; these tests compare requests
// and refusals and supply no frame to decode.
DriveProfile testProfile()
{
    DriveProfile profile;
    profile.component = QStringLiteral("gorvyMotorControl");
    profile.inputA = QStringLiteral("inControlA");
    profile.inputB = QStringLiteral("inControlB");
    profile.output = QStringLiteral("outControl");
    profile.decodeFrame = [](const QByteArray &, float *, float *) { return false; };
    return profile;
}

// A request as the tables write it: "write 0x4AE59024 inControlA 0 0000003f".
QString requestText(const ModuleRequest &request)
{
    // Indexed by the numeric value of the op, so the words must stay in the order of the
    // ModuleRequest enumerators, and a new op needs a word here.
    static const char *const names[] = {"read", "write", "describe", "ping"};
    QString text = QLatin1String(names[request.op]);
    // Describe and ping address no object, so their text is the bare word. The two-string arg()
    // fills %1 and %2 in one pass, and the meta number then takes %3.
    if (request.op == ModuleRequest::Read || request.op == ModuleRequest::Write)
        text += QStringLiteral(" %1 %2 %3")
                    .arg(zu::valueformat::idText(request.componentId), request.objectName)
                    .arg(request.meta);
    // The payload is shown as raw bytes in sending order, low byte first: 0.5 is 0x3F000000 as a
    // float and appears as 0000003f.
    if (request.op == ModuleRequest::Write)
        text += QLatin1Char(' ') + QString::fromLatin1(request.payload.toHex());
    return text;
}

// Flattens the steps into one list, which loses the borders between ops; resolve() therefore
// checks the number of steps separately.
QStringList requestTexts(const QVector<Step> &steps)
{
    QStringList texts;
    for (const Step &step : steps) {
        for (const ModuleRequest &request : step.requests)
            texts << requestText(request);
    }
    return texts;
}

// Comparing bits tells -0 from +0, which compare equal as floats. The memcpy reads the
// representation without breaking the aliasing rules.
quint32 bitsOf(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

} // namespace

// Qt Test runs resolve() once for each row of resolve_data(), paired by the _data suffix, and
// calls cleanup() after every row and every other test.
class TestCoreResolver : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void resolve_data();
    void resolve();
    void stepFields();
    void refusalLeavesStepsAlone();
};

void TestCoreResolver::cleanup()
{
    // The drive profile is global to the process. Without this reset, a profile set by one row
    // would still be there for "drive without a profile", which expects a refusal.
    setDriveProfile(std::nullopt);
}

// Each row streams its values in the order of the columns below. An empty status marks a row that
// must resolve, so its reason stays empty; a refused row leaves the request list empty instead.
void TestCoreResolver::resolve_data()
{
    QTest::addColumn<int>("variant");
    QTest::addColumn<bool>("profile");
    QTest::addColumn<bool>("allowNonFinite");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("status"); // of the refusal; empty: resolved
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("requests"); // when resolved

    // Shared tail of the "no component" reasons for descriptions that hold both components.
    const QString components = QStringLiteral("(components: gorvyMotorControl, sensor)");
    const QString readOut = QStringLiteral("read 0x4AE59024 outControl 0");

    QTest::newRow("read by name")
        << int(Full) << false << false
        << QByteArray(R"({"op":"read","component":"gorvyMotorControl","object":"outControl"})")
        << QString() << QString() << QStringList{readOut};
    QTest::newRow("read by id")
        << int(Full) << false << false
        << QByteArray(R"({"op":"read","component":1256558628,"object":"outControl"})") << QString()
        << QString() << QStringList{readOut};
    QTest::newRow("read by id as text")
        << int(Full) << false << false
        << QByteArray(R"({"op":"read","component":"0x4AE59024","object":"outControl"})")
        << QString() << QString() << QStringList{readOut};
    // The other reads give no meta and expect 0; this one shows a given meta reaching the request.
    QTest::newRow("read of meta 5")
        << int(Full) << false << false
        << QByteArray(R"({"op":"read","component":"sensor","object":"distance","meta":5})")
        << QString() << QString() << QStringList{QStringLiteral("read 0x00000010 distance 5")};
    QTest::newRow("unknown component by name")
        << int(Full) << false << false
        << QByteArray(R"({"op":"read","component":"x","object":"outControl"})")
        << QStringLiteral("unknown-component")
        << QStringLiteral("no component 'x' in module Gorvy ") + components << QStringList();
    QTest::newRow("unknown component by id")
        << int(Full) << false << false
        << QByteArray(R"({"op":"read","component":5,"object":"outControl"})")
        << QStringLiteral("unknown-component")
        << QStringLiteral("no component '5' in module Gorvy ") + components << QStringList();
    // The id is one above the motor's, and the reason repeats it as the command wrote it, in hex,
    // whereas the row before gives '5' for a plain number.
    QTest::newRow("unknown component by id as text")
        << int(Full) << false << false
        << QByteArray(R"({"op":"read","component":"0x4AE59025","object":"outControl"})")
        << QStringLiteral("unknown-component")
        << QStringLiteral("no component '0x4AE59025' in module Gorvy ") + components
        << QStringList();
    // Differs from outControl only in the case of one letter, so it pins the match as
    // case-sensitive.
    QTest::newRow("unknown object")
        << int(Full) << false << false
        << QByteArray(R"({"op":"read","component":"gorvyMotorControl","object":"outcontrol"})")
        << QStringLiteral("unknown-object")
        << QStringLiteral("no object 'outcontrol' in component gorvyMotorControl (objects: "
                          "inControlA, inControlB, outControl)")
        << QStringList();
    QTest::newRow("write a string to a float")
        << int(Full) << false << false
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":"0.5"})")
        << QString() << QString()
        << QStringList{QStringLiteral("write 0x4AE59024 inControlA 0 0000003f")};
    QTest::newRow("write a bad value")
        << int(Full) << false << false
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":"x"})")
        << QStringLiteral("bad-request")
        << QStringLiteral("gorvyMotorControl.inControlA: 'x' is not a number") << QStringList();
    QTest::newRow("write nan refused")
        << int(Full) << false << false
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":"nan"})")
        << QStringLiteral("bad-request")
        << QStringLiteral("gorvyMotorControl.inControlA: nan is not a finite number")
        << QStringList();
    // Same command as the row before, only the policy differs. The quiet nan is 0x7FC00000, low
    // byte first 0000c07f.
    QTest::newRow("write nan allowed by policy")
        << int(Full) << false << true
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":"nan"})")
        << QString() << QString()
        << QStringList{QStringLiteral("write 0x4AE59024 inControlA 0 0000c07f")};
    // outControl lacks the Writable bit, yet a request must come out: the resolver encodes the hex
    // text "7b" to one byte and leaves the access check to the module.
    QTest::newRow("a write to a read-only object is the module's to refuse")
        << int(Full) << false << false
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"outControl",)"
                      R"("value":"7b"})")
        << QString() << QString()
        << QStringList{QStringLiteral("write 0x4AE59024 outControl 0 7b")};
    QTest::newRow("describe") << int(Full) << false << false << QByteArray(R"({"op":"describe"})")
                              << QString() << QString() << QStringList{QStringLiteral("describe")};
    QTest::newRow("ping") << int(Full) << false << false << QByteArray(R"({"op":"ping"})")
                          << QString() << QString() << QStringList{QStringLiteral("ping")};

    // Input B is first written one bit pattern above its value (0.25 is 0x3E800000, so 0x3E800001
    // goes out as 0100803e), then A exact, A one above, A exact, B exact, and last the output is
    // read. Both inputs thus end on the values asked for.
    const QStringList driveHalfQuarter{
        QStringLiteral("write 0x4AE59024 inControlB 0 0100803e"),
        QStringLiteral("write 0x4AE59024 inControlA 0 0000003f"),
        QStringLiteral("write 0x4AE59024 inControlA 0 0100003f"),
        QStringLiteral("write 0x4AE59024 inControlA 0 0000003f"),
        QStringLiteral("write 0x4AE59024 inControlB 0 0000803e"),
        readOut,
    };
    QTest::newRow("drive gives the six requests in order")
        << int(Full) << true << false << QByteArray(R"({"op":"drive","a":0.5,"b":0.25})")
        << QString() << QString() << driveHalfQuarter;
    QTest::newRow("drive from strings on a named component")
        << int(Full) << true << false
        << QByteArray(R"({"op":"drive","component":"gorvyMotorControl","a":"0.5","b":"+0.25"})")
        << QString() << QString() << driveHalfQuarter;
    // The step of one is taken on the bits, not by adding to the number: -0 is 0x80000000 and
    // becomes 0x80000001, the smallest negative subnormal, while +0 becomes 0x00000001. The sign
    // of zero must survive the parsing of "-0".
    QTest::newRow("drive of -0 and +0")
        << int(Full) << true << false << QByteArray(R"({"op":"drive","a":"-0","b":0})") << QString()
        << QString()
        << QStringList{QStringLiteral("write 0x4AE59024 inControlB 0 01000000"),
                       QStringLiteral("write 0x4AE59024 inControlA 0 00000080"),
                       QStringLiteral("write 0x4AE59024 inControlA 0 01000080"),
                       QStringLiteral("write 0x4AE59024 inControlA 0 00000080"),
                       QStringLiteral("write 0x4AE59024 inControlB 0 00000000"),
                       readOut};
    QTest::newRow("drive without a profile")
        << int(Full) << false << false << QByteArray(R"({"op":"drive","a":0.5,"b":0.25})")
        << QStringLiteral("bad-request") << QStringLiteral("this host knows no drive")
        << QStringList();
    // A missing component is bad-request when a drive needs it, not the unknown-component a read
    // gets, and the reason starts with "drive: ".
    QTest::newRow("drive without the component")
        << int(NoMotor) << true << false << QByteArray(R"({"op":"drive","a":0.5,"b":0.25})")
        << QStringLiteral("bad-request")
        << QStringLiteral("drive: no component 'gorvyMotorControl' in module Gorvy (components: "
                          "sensor)")
        << QStringList();
    QTest::newRow("drive of an unknown component")
        << int(Full) << true << false
        << QByteArray(R"({"op":"drive","component":"nosuch","a":0.5,"b":0.25})")
        << QStringLiteral("bad-request")
        << QStringLiteral("drive: no component 'nosuch' in module Gorvy ") + components
        << QStringList();
    // The sensor has neither input; the reason names inControlA, and names the component by its
    // name although the command gave the id 16.
    QTest::newRow("drive of a component without the inputs")
        << int(Full) << true << false
        << QByteArray(R"({"op":"drive","component":16,"a":0.5,"b":0.25})")
        << QStringLiteral("bad-request")
        << QStringLiteral("drive: sensor.inControlA is no writable 4-byte float") << QStringList();
    // The integer input is also writable and 4 bytes long, so only its type can cause this
    // refusal.
    QTest::newRow("drive with an integer input")
        << int(IntegerInput) << true << false << QByteArray(R"({"op":"drive","a":0.5,"b":0.25})")
        << QStringLiteral("bad-request")
        << QStringLiteral("drive: gorvyMotorControl.inControlB is no writable 4-byte float")
        << QStringList();
    // The last of the six requests reads the output, so a drive needs it readable; both inputs are
    // in order here.
    QTest::newRow("drive with an unreadable output")
        << int(UnreadableOutput) << true << false
        << QByteArray(R"({"op":"drive","a":0.5,"b":0.25})") << QStringLiteral("bad-request")
        << QStringLiteral("drive: gorvyMotorControl.outControl is no readable object")
        << QStringList();
    // allowNonFinite is true here and would let a plain write of nan through; a drive demands
    // finite inputs regardless.
    QTest::newRow("drive of nan, even where the policy allows it")
        << int(Full) << true << true << QByteArray(R"({"op":"drive","a":"nan","b":0.25})")
        << QStringLiteral("bad-request") << QStringLiteral("drive: a: nan is not a finite number")
        << QStringList();
    QTest::newRow("drive of inf") << int(Full) << true << false
                                  << QByteArray(R"({"op":"drive","a":0,"b":"inf"})")
                                  << QStringLiteral("bad-request")
                                  << QStringLiteral("drive: b: inf is not a finite number")
                                  << QStringList();
    QTest::newRow("drive of a word")
        << int(Full) << true << false << QByteArray(R"({"op":"drive","a":0,"b":"x"})")
        << QStringLiteral("bad-request") << QStringLiteral("drive: b: 'x' is not a number")
        << QStringList();
    // 1e39 is finite as a double but above the largest float, about 3.4e38, so it is refused for
    // range and not as an infinity.
    QTest::newRow("drive past the float range")
        << int(Full) << true << false << QByteArray(R"({"op":"drive","a":1e39,"b":0})")
        << QStringLiteral("bad-request")
        << QStringLiteral("drive: a: 1e+39 is out of the range of a float") << QStringList();

    // Three ops give three steps but eight requests: six of the drive, one read, one ping, in the
    // order of the batch.
    QTest::newRow("batch resolves every op")
        << int(Full) << true << false
        << QByteArray(R"({"ops":[{"op":"drive","a":0.5,"b":0.25},)"
                      R"({"op":"read","component":"sensor","object":"distance"},{"op":"ping"}]})")
        << QString() << QString()
        << driveHalfQuarter +
               QStringList{QStringLiteral("read 0x00000010 distance 0"), QStringLiteral("ping")};
    // The place counts from zero, so the third op is ops[2]. The two ops before it are valid on
    // their own, yet no step of theirs may remain.
    QTest::newRow("bad value of op 3 refuses the batch")
        << int(Full) << false << false
        << QByteArray(R"({"ops":[{"op":"write","component":"sensor","object":"label","value":"a"},)"
                      R"({"op":"ping"},{"op":"write","component":"sensor","object":"distance",)"
                      R"("value":70000}]})")
        << QStringLiteral("bad-request")
        << QStringLiteral("ops[2]: sensor.distance: 70000 is out of the range 0 to 65535")
        << QStringList();
    // The refused op keeps its own status, unknown-object; being in a batch only adds the place in
    // front of the reason.
    QTest::newRow("unknown object in op 3 refuses the batch")
        << int(Full) << false << false
        << QByteArray(R"({"ops":[{"op":"ping"},{"op":"ping"},)"
                      R"({"op":"read","component":"sensor","object":"x"}]})")
        << QStringLiteral("unknown-object")
        << QStringLiteral("ops[2]: no object 'x' in component sensor (objects: distance, label)")
        << QStringList();
}

void TestCoreResolver::resolve()
{
    QFETCH(int, variant);
    QFETCH(bool, profile);
    QFETCH(bool, allowNonFinite);
    QFETCH(QByteArray, command);
    QFETCH(QString, status);
    QFETCH(QString, reason);
    QFETCH(QStringList, requests);

    // Set before resolving, since the drive rows depend on it; cleanup() takes it away again after
    // the row.
    if (profile)
        setDriveProfile(testProfile());
    Command parsed;
    QString why;
    // Every row must parse, the refused ones too, so that a refusal tested below comes from the
    // resolver and not from the parser.
    QVERIFY2(parseCommand(command, &parsed, &why), qPrintable(why));
    EncodePolicy policy;
    policy.allowNonFinite = allowNonFinite;
    const Resolver resolver(description(Variant(variant)), kModule, policy);
    QVector<Step> steps;
    Refusal refusal;
    const bool ok = resolver.resolve(parsed, &steps, &refusal);
    if (status.isEmpty()) {
        QVERIFY2(ok, qPrintable(refusal.reason));
        // One step per op, however many requests the step holds.
        QCOMPARE(steps.size(), parsed.ops.size());
        QCOMPARE(requestTexts(steps), requests);
    } else {
        QVERIFY(!ok);
        QCOMPARE(statusName(refusal.status), status);
        QCOMPARE(refusal.reason, reason);
        QVERIFY(steps.isEmpty());
    }
}

// Checks what a step carries besides its requests, which the table rows do not look at. The batch
// mixes a drive and a read so that both kinds are covered.
void TestCoreResolver::stepFields()
{
    setDriveProfile(testProfile());
    // Built without a policy argument, so the default one applies.
    const Resolver resolver(description(Full), kModule);
    Command command;
    QString why;
    QVERIFY(parseCommand(QByteArray(R"({"ops":[{"op":"drive","a":"-0","b":1e-45},)"
                                    R"({"op":"read","component":"sensor","object":"distance",)"
                                    R"("meta":9}]})"),
                         &command, &why));
    QVector<Step> steps;
    Refusal refusal;
    QVERIFY(resolver.resolve(command, &steps, &refusal));
    // Guards the at(0) and at(1) below, as a failed QCOMPARE leaves the function.
    QCOMPARE(steps.size(), 2);

    const Step &drive = steps.at(0);
    QCOMPARE(drive.op, Op::Drive);
    QCOMPARE(drive.componentId, kMotorId);
    // The command named no component, so this name comes from the profile.
    QCOMPARE(drive.componentName, QStringLiteral("gorvyMotorControl"));
    // A drive step describes the output it reads at the end, not the inputs it writes.
    QCOMPARE(drive.object.name, QStringLiteral("outControl"));
    QCOMPARE(drive.type.name, QStringLiteral("bytes"));
    QCOMPARE(bitsOf(drive.drive.a), 0x80000000u);
    // 1e-45 lies between 0 and the smallest subnormal, about 1.4e-45, and rounds up to it rather
    // than down to zero.
    QCOMPARE(bitsOf(drive.drive.b), 0x00000001u); // the smallest subnormal
    QCOMPARE(drive.requests.size(), 6);

    const Step &read = steps.at(1);
    QCOMPARE(read.op, Op::Read);
    QCOMPARE(read.componentId, kSensorId);
    QCOMPARE(read.meta, 9);
    // The two-byte unsigned distance is still named int32: the type name does not follow the size
    // in the description.
    QCOMPARE(read.type.name, QStringLiteral("int32"));
    QCOMPARE(read.object.name, QStringLiteral("distance"));
}

// The table rows start from an empty list and so cannot tell an untouched list from a cleared one;
// this test starts from a filled one.
void TestCoreResolver::refusalLeavesStepsAlone()
{
    const Resolver resolver(description(Full), kModule);
    Command command;
    QString why;
    QVERIFY(
        parseCommand(QByteArray(R"({"op":"read","component":"x","object":"y"})"), &command, &why));
    // Two default steps stand in for earlier content; the size must still be 2 after the refusal,
    // neither cleared nor added to.
    QVector<Step> steps(2);
    Refusal refusal;
    QVERIFY(!resolver.resolve(command, &steps, &refusal));
    QCOMPARE(steps.size(), 2);
    // A single op's refusal has no "ops[i]: " place.
    QVERIFY(refusal.reason.startsWith(QLatin1String("no component 'x'")));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCoreResolver)
#include "tst_coreresolver.moc"
