// The drive's write sequence against the real motor component, served as the
// framework serves host writes: from every start state (each input at the
// target, its nudge or another value, and no flag, A's or B's pending) the
// frame read back holds exactly the target's bits and nothing is left
// pending. The naive sequence is shown failing from such states, so the test
// tells a wrong sequence from a right one. Also the check of the frame read
// back and the nudge.
#include "core/drive.h"
#include "motor/gorvymotorcomponent.h"
#include "motor/motorframe.h"
#include "tests/support/hostwrite.h"
#include "zutools/requestdispatcher.h"

#include <QtTest>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

using namespace core;

namespace {

// serve() finds objects by name and ignores this id, so here it only has to be the same in the
// requests built and in those expected by requests().
constexpr quint32 kComponentId = 0x4AE59024;
constexpr float kOther = 7.0f; // a start value that is neither the target nor its nudge
// Values an input passes through while a start state is set up: never the
// component's first value (+0), one of them never the value to reach.
constexpr float kStepping[] = {3.0f, 4.0f};

// The values double as indexes into kStartNames, and addStartRows loops from the first to the
// last, so a new kind has to go between them and into the names in the same order.
enum StartValue { AtTarget, AtNudge, AtOther };
// Indexes kPendingNames the same way. At most one flag is set in a start state, because a change
// that finds the other input's flag set builds a frame and clears both.
enum Pending { NoFlag, FlagA, FlagB };

const char *const kStartNames[] = {"target", "nudge", "other"};
const char *const kPendingNames[] = {"none", "A", "B"};

DriveProfile motorProfile()
{
    DriveProfile profile;
    profile.component = QStringLiteral("gorvyMotorControl");
    profile.inputA = QStringLiteral("inControlA");
    profile.inputB = QStringLiteral("inControlB");
    profile.output = QStringLiteral("outControl");
    profile.decodeFrame = motor::decodeFrame;
    return profile;
}

// Copies the bytes instead of casting the pointer, which would break the aliasing rule. Comparing
// the result tells +0 (00000000) from -0 (80000000), which == on floats does not.
quint32 bitsOf(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float startValue(StartValue kind, float target)
{
    switch (kind) {
    case AtTarget:
        return target;
    case AtNudge:
        return nudge(target);
    case AtOther:
        break;
    }
    return kOther;
}

// Gives 3, or 4 when 3 itself is to be reached, so that the later write of `avoid` is a change of
// bits.
float steppingValue(float avoid)
{
    return sameBits(kStepping[0], avoid) ? kStepping[1] : kStepping[0];
}

// A failed QVERIFY returns from this helper only. The caller runs on, so the test functions have
// to ask QTest::currentTestFailed() afterwards.
void write(GorvyMotorComponent &component, const QString &object, float value)
{
    QVERIFY(zutest::hostWrite(component, object, floatBytes(value)));
}

// Brings a new component to inputs (a0, b0) with `pending` set, by host
// writes only, and checks that it got there.
void reach(GorvyMotorComponent &component, const DriveProfile &p, float a0, float b0,
           Pending pending)
{
    // Both inputs to values other than the start ones, which builds a frame
    // and clears both flags; then to the start ones, which does again.
    write(component, p.inputA, steppingValue(a0));
    write(component, p.inputB, steppingValue(b0));
    write(component, p.inputA, a0);
    write(component, p.inputB, b0);
    // One input goes to its nudge and back. The first write is a change and sets the flag; the
    // second restores the value but not the flag, since it takes a change of the other input to
    // build a frame.
    if (pending == FlagA) {
        write(component, p.inputA, nudge(a0));
        write(component, p.inputA, a0);
    } else if (pending == FlagB) {
        write(component, p.inputB, nudge(b0));
        write(component, p.inputB, b0);
    }
    // Bits are compared because a start value may be -0 or differ from the target in its last bit
    // only.
    QCOMPARE(bitsOf(*component.inControlA.valuePtr), bitsOf(a0));
    QCOMPARE(bitsOf(*component.inControlB.valuePtr), bitsOf(b0));
    QCOMPARE(component.pendingA, pending == FlagA);
    QCOMPARE(component.pendingB, pending == FlagB);
}

// Serves the requests as the module's link does, and gives the bytes of the
// last read.
QByteArray serve(GorvyMotorComponent &component, const QVector<ModuleRequest> &requests)
{
    QByteArray read;
    for (const ModuleRequest &request : requests) {
        // An unknown name ends the whole run, as a request skipped here would let a sequence pass
        // or fail for the wrong reason.
        ObjectBase *object = component.findObject(request.objectName);
        if (!object)
            qFatal("no object %s", qPrintable(request.objectName));
        if (request.op == ModuleRequest::Write)
            zu::RequestDispatcher::writeObject(component, *object, request.payload);
        else if (request.op == ModuleRequest::Read)
            read = zu::RequestDispatcher::readValueForEvent(component, *object);
    }
    return read;
}

// The naive sequence: A's nudge, A, B's nudge, B, then the read.
QVector<ModuleRequest> naiveRequests(const DriveProfile &p, DriveTarget t)
{
    // If A is pending and B holds 7, nudge(B) is a change and already builds the frame (0.5,
    // 0.25000003). B's own write then only sets B's flag, and the read gives that earlier frame.
    return {
        ModuleRequest::write(kComponentId, p.inputA, 0, floatBytes(nudge(t.a))),
        ModuleRequest::write(kComponentId, p.inputA, 0, floatBytes(t.a)),
        ModuleRequest::write(kComponentId, p.inputB, 0, floatBytes(nudge(t.b))),
        ModuleRequest::write(kComponentId, p.inputB, 0, floatBytes(t.b)),
        ModuleRequest::read(kComponentId, p.output, 0),
    };
}

// Adds the bits to the decimal text, which has six digits by default: 0.25 and its nudge both
// print as 0.25, but with #3e800000 and #3e800001.
QString floatText(float value)
{
    return QStringLiteral("%1 (#%2)")
        .arg(double(value))
        .arg(bitsOf(value), 8, 16, QLatin1Char('0'));
}

// Adds 3 x 3 x 3 = 27 rows for one target. The values are streamed in the order of the columns a,
// b, a0, b0 and pending, which the caller must have added before.
void addStartRows(const char *targetName, DriveTarget target)
{
    for (int a0 = AtTarget; a0 <= AtOther; ++a0) {
        for (int b0 = AtTarget; b0 <= AtOther; ++b0) {
            for (int pending = NoFlag; pending <= FlagB; ++pending) {
                QTest::addRow("%s a0=%s b0=%s pending=%s", targetName, kStartNames[a0],
                              kStartNames[b0], kPendingNames[pending])
                    << target.a << target.b << a0 << b0 << pending;
            }
        }
    }
}

} // namespace

class TestDrive : public QObject
{
    Q_OBJECT

private slots:
    void sequenceFromEveryStart_data();
    void sequenceFromEveryStart();
    void naiveSequenceFails_data();
    void naiveSequenceFails();
    void requests();
    void checkDrive_data();
    void checkDrive();
    void nudgeStaysFinite_data();
    void nudgeStaysFinite();
};

void TestDrive::sequenceFromEveryStart_data()
{
    QTest::addColumn<float>("a");
    QTest::addColumn<float>("b");
    QTest::addColumn<int>("a0");
    QTest::addColumn<int>("b0");
    QTest::addColumn<int>("pending");

    const float subnormal = std::numeric_limits<float>::denorm_min();
    addStartRows("(0.5,0.25)", {0.5f, 0.25f});
    addStartRows("(0.5,0.5)", {0.5f, 0.5f});
    // The two zeros are equal as numbers, so these rows pass only if changes and results are told
    // apart by bits.
    addStartRows("(+0,-0)", {0.0f, -0.0f});
    addStartRows("(-0,+0)", {-0.0f, 0.0f});
    // The largest finite values: a nudge that stepped upwards would reach infinity here.
    addStartRows("(FLT_MAX,-FLT_MAX)", {FLT_MAX, -FLT_MAX});
    addStartRows("(subnormal,-subnormal)", {subnormal, -subnormal});
    addStartRows("(-1,subnormal)", {-1.0f, subnormal});
}

// Drives a component from one start state with the sequence of driveRequests, then checks the
// frame, the flags, both inputs and the verdict of core::checkDrive.
void TestDrive::sequenceFromEveryStart()
{
    QFETCH(float, a);
    QFETCH(float, b);
    QFETCH(int, a0);
    QFETCH(int, b0);
    QFETCH(int, pending);

    const DriveProfile profile = motorProfile();
    const DriveTarget target{a, b};
    GorvyMotorComponent component(nullptr);
    component.onCreate();
    reach(component, profile, startValue(StartValue(a0), a), startValue(StartValue(b0), b),
          Pending(pending));
    // The checks in reach() return from reach() alone, so without this the test would go on from a
    // wrong start state.
    if (QTest::currentTestFailed())
        return;

    // The order is nudge(B), A, nudge(A), A, B, read. After the first two writes B holds its nudge
    // and A its target, whatever the start. nudge(A) is then a change that uses up a flag left by
    // B, the next A leaves A pending, and the last B is a change that completes the frame (A, B).
    const QByteArray frame = serve(component, driveRequests(kComponentId, profile, target));

    QCOMPARE(frame, *component.outControl.valuePtr);
    float fa = 0.0f;
    float fb = 0.0f;
    QVERIFY2(motor::decodeFrame(frame, &fa, &fb), frame.toHex(' ').constData());
    // Compared as text with the bits in it, so a failure shows both the number and the exact
    // pattern.
    QCOMPARE(floatText(fa), floatText(a));
    QCOMPARE(floatText(fb), floatText(b));
    QVERIFY(!component.pendingA);
    QVERIFY(!component.pendingB);
    QCOMPARE(bitsOf(*component.inControlA.valuePtr), bitsOf(a));
    QCOMPARE(bitsOf(*component.inControlB.valuePtr), bitsOf(b));
    // Qualified, because the test slot of the same name hides the function inside this class.
    const std::optional<Refusal> refusal = core::checkDrive(profile, target, frame);
    QVERIFY2(!refusal, refusal ? qPrintable(refusal->reason) : "");
}

void TestDrive::naiveSequenceFails_data()
{
    QTest::addColumn<int>("a0");
    QTest::addColumn<int>("b0");
    QTest::addColumn<int>("pending");

    // B's nudge is reported changed and meets a pending flag of A: it builds
    // the frame (A, nudge(B)), and B's own write is left pending.
    QTest::newRow("pending A, b0 other") << int(AtOther) << int(AtOther) << int(FlagA);
    QTest::newRow("pending A, b0 at the target") << int(AtTarget) << int(AtTarget) << int(FlagA);
    // No flag is needed for the failure: A's own writes leave A pending before nudge(B) comes. A
    // start with B at its nudge is not among the rows, since nudge(B) would then change nothing
    // and B's write would complete the right frame.
    QTest::newRow("no flag, a0 other") << int(AtOther) << int(AtTarget) << int(NoFlag);
}

void TestDrive::naiveSequenceFails()
{
    QFETCH(int, a0);
    QFETCH(int, b0);
    QFETCH(int, pending);

    const DriveProfile profile = motorProfile();
    const DriveTarget target{0.5f, 0.25f};
    GorvyMotorComponent component(nullptr);
    component.onCreate();
    reach(component, profile, startValue(StartValue(a0), target.a),
          startValue(StartValue(b0), target.b), Pending(pending));
    if (QTest::currentTestFailed())
        return;

    const QByteArray frame = serve(component, naiveRequests(profile, target));

    // Pins the exact wrong frame, not just a difference, so the test also shows that the cause is
    // the one described in the rows.
    QCOMPARE(frame, motor::encodeFrame(target.a, nudge(target.b)));
    QVERIFY(component.pendingB);
    const std::optional<Refusal> refusal = core::checkDrive(profile, target, frame);
    QVERIFY(refusal);
    QCOMPARE(refusal->status, Status::Mismatch);
    QCOMPARE(refusal->reason,
             QStringLiteral("outControl holds A 0.5, B 0.25000003, not A 0.5, B 0.25"));
}

// Fixes the order and payload bytes of the sequence. Floats travel little-endian: 0.5 is
// 0x3F000000, sent as 00 00 00 3f, and its nudge differs in the first byte sent.
void TestDrive::requests()
{
    const DriveProfile profile = motorProfile();
    const QVector<ModuleRequest> requests = driveRequests(kComponentId, profile, {0.5f, 0.25f});
    const QVector<ModuleRequest> expected{
        ModuleRequest::write(kComponentId, QStringLiteral("inControlB"), 0,
                             QByteArray::fromHex("0100803e")),
        ModuleRequest::write(kComponentId, QStringLiteral("inControlA"), 0,
                             QByteArray::fromHex("0000003f")),
        ModuleRequest::write(kComponentId, QStringLiteral("inControlA"), 0,
                             QByteArray::fromHex("0100003f")),
        ModuleRequest::write(kComponentId, QStringLiteral("inControlA"), 0,
                             QByteArray::fromHex("0000003f")),
        ModuleRequest::write(kComponentId, QStringLiteral("inControlB"), 0,
                             QByteArray::fromHex("0000803e")),
        ModuleRequest::read(kComponentId, QStringLiteral("outControl"), 0),
    };
    // Must come before the loop, which indexes `expected` by the positions of `requests`.
    QCOMPARE(requests.size(), expected.size());
    for (int i = 0; i < requests.size(); ++i)
        QVERIFY2(requests.at(i) == expected.at(i), qPrintable(QString::number(i)));
}

void TestDrive::checkDrive_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<float>("a");
    QTest::addColumn<float>("b");
    QTest::addColumn<QString>("reason"); // empty: no refusal

    QTest::newRow("the target") << motor::encodeFrame(0.5f, 0.1f) << 0.5f << 0.1f << QString();
    QTest::newRow("another frame")
        << motor::encodeFrame(0.5f, 0.25f) << 0.5f << 0.1f
        << QStringLiteral("outControl holds A 0.5, B 0.25, not A 0.5, B 0.1");
    // Equal as numbers but not as bits, so it is refused, and the reason has to show the sign of
    // the zero.
    QTest::newRow("+0 for -0") << motor::encodeFrame(0.0f, 0.0f) << -0.0f << 0.0f
                               << QStringLiteral("outControl holds A 0, B 0, not A -0, B 0");
    QTest::newRow("no frame") << QByteArray::fromHex("7b00") << 0.5f << 0.1f
                              << QStringLiteral("outControl holds no motor frame: 7B 00");
    QTest::newRow("nothing") << QByteArray() << 0.5f << 0.1f
                             << QStringLiteral("outControl holds no motor frame: (empty)");
    QTest::newRow("a frame and a byte more")
        << motor::encodeFrame(0.5f, 0.1f) + QByteArray(1, '\0') << 0.5f << 0.1f
        << QStringLiteral("outControl holds no motor frame: ") +
               QString::fromLatin1(
                   (motor::encodeFrame(0.5f, 0.1f) + QByteArray(1, '\0')).toHex(' ').toUpper());
}

void TestDrive::checkDrive()
{
    QFETCH(QByteArray, frame);
    QFETCH(float, a);
    QFETCH(float, b);
    QFETCH(QString, reason);

    const std::optional<Refusal> refusal = core::checkDrive(motorProfile(), {a, b}, frame);
    // An empty reason stands for acceptance. Otherwise the whole text is compared, so its number
    // format and the upper-case hex are part of what is tested.
    if (reason.isEmpty()) {
        QVERIFY2(!refusal, refusal ? qPrintable(refusal->reason) : "");
    } else {
        QVERIFY(refusal);
        QCOMPARE(refusal->status, Status::Mismatch);
        QCOMPARE(refusal->reason, reason);
    }
}

void TestDrive::nudgeStaysFinite_data()
{
    QTest::addColumn<float>("value");

    QTest::newRow("+0") << 0.0f;
    QTest::newRow("-0") << -0.0f;
    QTest::newRow("1") << 1.0f;
    QTest::newRow("-0.25") << -0.25f;
    QTest::newRow("0.1") << 0.1f;
    // 7f7fffff becomes 7f7ffffe, whereas adding one to the bits would give infinity.
    QTest::newRow("FLT_MAX") << FLT_MAX;
    QTest::newRow("-FLT_MAX") << -FLT_MAX;
    QTest::newRow("FLT_MIN") << FLT_MIN;
    // The bits are 00000001, so the nudge is +0, the reverse of the "+0" row.
    QTest::newRow("smallest subnormal") << std::numeric_limits<float>::denorm_min();
}

void TestDrive::nudgeStaysFinite()
{
    QFETCH(float, value);

    const float nudged = nudge(value);
    QVERIFY(std::isfinite(nudged));
    QVERIFY(!sameBits(nudged, value));
    // Exactly the lowest bit is flipped, so the sign and exponent stay and a second nudge gives
    // the value back, as the last check confirms.
    QCOMPARE(bitsOf(nudged) ^ bitsOf(value), 1u);
    QCOMPARE(std::signbit(nudged), std::signbit(value));
    QVERIFY(sameBits(nudge(nudged), value));
}

QTEST_GUILESS_MAIN(TestDrive)
#include "tst_drive.moc"
