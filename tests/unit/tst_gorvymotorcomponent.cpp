// The motor control component as the framework drives it: identity and bound
// objects, and the pair of pending flags that decides when a host write of
// "inControlA" and "inControlB" leaves a command frame in "outControl".

#include "motor/gorvymotorcomponent.h"
#include "motor/motorframe.h"
#include "tests/support/testbytes.h"
#include "zutools/requestdispatcher.h"

#include <QSignalSpy>
#include <QtTest>

#include <cstring>

using zu::RequestDispatcher;

namespace {

using zutest::floatBytes;
using zutest::hex;

// A value as the tables write it: a decimal number, or "#" and the float's
// bit pattern in hexadecimal.
float parseValue(const QString &text)
{
    // "#80000000" gives the bits of negative zero. Writing bits makes values possible that a
    // decimal number cannot name exactly, such as a NaN with a given payload.
    if (text.startsWith(QLatin1Char('#'))) {
        const quint32 bits = text.mid(1).toUInt(nullptr, 16);
        float f;
        // Copies the bits unchanged; a conversion from the integer would give its numeric value
        // instead.
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    bool ok = false;
    const float f = text.toFloat(&ok);
    // Guards against typing errors in the tables. In a build without assertions a bad number would
    // pass as 0.0, which is what toFloat returns on failure.
    Q_ASSERT(ok);
    return f;
}

// Writes an input as the framework serves a host write.
void hostWrite(GorvyMotorComponent &component, zuObject<float> &input, float value)
{
    RequestDispatcher::writeObject(component, input, floatBytes(value));
}

// Put into "outControl" before each step. It does not start with 7B as a frame does, so it cannot
// be mistaken for one.
const char kUntouched[] = "untouched";

} // namespace

// Two ways lead to a frame here. Host writes and reports go through the handler that onCreate
// connects and through the pending flags; createDataToSend() builds a frame directly, with
// neither. The tests of the flags use the first way, those of buffer handling the second.
class TestGorvyMotorComponent : public QObject
{
    Q_OBJECT

private slots:
    void identity();
    void boundObjects_data();
    void boundObjects();
    void objectGates();
    void qtMetacast_data();
    void qtMetacast();

    void pendingPairs_data();
    void pendingPairs();
    void frameReadByHost();
    void frameReplacedNotAppended();
    void frameReadEarlierKeepsItsBytes();
};

void TestGorvyMotorComponent::identity()
{
    GorvyMotorComponent component(nullptr);
    QCOMPARE(component.name(), QStringLiteral("gorvyMotorControl"));
    QCOMPARE(component.parent(), nullptr);

    const QString description = component.description;
    QCOMPARE(description, QStringLiteral("Компонент управления моторами робота"));
    QCOMPARE(description.size(), 36);
    // The text has 33 Cyrillic letters of two UTF-8 bytes and 3 spaces of one: 36 characters, 69
    // bytes. Both counts would change if the compiler read the source in another encoding.
    QCOMPARE(description.toUtf8().size(), 69);
    // Setting the description while constructing leaves its event pending.
    QVERIFY(component.description.eventPending());

    // A meta-object of its own, with nothing added to the base's.
    const QMetaObject *meta = component.metaObject();
    QCOMPARE(meta->className(), "GorvyMotorComponent");
    QCOMPARE(meta->superClass(), &ComponentBase::staticMetaObject);
    // Both counts include inherited members, so equal numbers mean that the class adds none.
    QCOMPARE(meta->methodCount(), ComponentBase::staticMetaObject.methodCount());
    QCOMPARE(meta->propertyCount(), ComponentBase::staticMetaObject.propertyCount());
    QCOMPARE(meta->classInfoCount(), 0);

    // Fresh state: idle, inputs 0.0, no frame.
    QCOMPARE(component.pendingA, false);
    QCOMPARE(component.pendingB, false);
    QCOMPARE(*component.inControlA.valuePtr, 0.0f);
    QCOMPARE(*component.inControlB.valuePtr, 0.0f);
    QCOMPARE(*component.outControl.valuePtr, QByteArray());
}

void TestGorvyMotorComponent::boundObjects_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");

    // The rows follow the order in which the component binds its objects. The inputs share the
    // flags 0x05 and the output has 0x03; objectGates() shows how differently the host may use
    // them.
    QTest::newRow("inControlA") << 0 << "inControlA" << 0x05 << int(ObjectBase::RealType) << 4;
    QTest::newRow("inControlB") << 1 << "inControlB" << 0x05 << int(ObjectBase::RealType) << 4;
    QTest::newRow("outControl") << 2 << "outControl" << 0x03 << int(ObjectBase::ByteArrayType) << 0;
}

void TestGorvyMotorComponent::boundObjects()
{
    QFETCH(int, position);
    QFETCH(QString, name);
    QFETCH(int, flags);
    QFETCH(int, typeCode);
    QFETCH(int, size);

    GorvyMotorComponent component(nullptr);
    const QVector<ObjectBase *> &bound = component.boundObjects();
    // Has to hold before at(position) is called, which needs a valid index.
    QCOMPARE(bound.size(), 3);
    ObjectBase *object = bound.at(position);
    QCOMPARE(object->name, name);
    QCOMPARE(int(object->flags), flags);
    QCOMPARE(int(object->typeCode), typeCode);
    QCOMPARE(int(object->size), size);
    // Position, name and member all have to lead to the same object, so a changed binding order or
    // name fails here.
    QCOMPARE(component.findObject(name), object);

    ObjectBase *const members[] = {&component.inControlA, &component.inControlB,
                                   &component.outControl};
    QCOMPARE(object, members[position]);
}

// The host may write the inputs but not read them, and read the output but
// not write it.
void TestGorvyMotorComponent::objectGates()
{
    GorvyMotorComponent component(nullptr);
    component.onCreate();

    QByteArray out;
    // A refused read still returns true and adds nothing to "out"; the result therefore cannot
    // tell a refusal from a success, and only the data can.
    QVERIFY(component.inControlA.readMeta(out, ObjectBase::Value));
    QVERIFY(component.inControlB.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, QByteArray());

    *component.outControl.valuePtr = hex("7B 00 7D");
    // Likewise for a refused write: it returns true, but the bytes stay as they were and no change
    // is marked.
    QVERIFY(component.outControl.writeMeta(QByteArray("host"), ObjectBase::Value));
    QCOMPARE(*component.outControl.valuePtr, hex("7B 00 7D"));
    QCOMPARE(int(component.outControl.changed), 0);
    QVERIFY(component.outControl.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, hex("7B 00 7D"));
}

void TestGorvyMotorComponent::qtMetacast_data()
{
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<bool>("isNull");

    QTest::newRow("GorvyMotorComponent") << QByteArray("GorvyMotorComponent") << false;
    QTest::newRow("ComponentBase") << QByteArray("ComponentBase") << false;
    QTest::newRow("QObject") << QByteArray("QObject") << false;
    // Names are compared exactly, so another case finds nothing.
    QTest::newRow("other case") << QByteArray("gorvymotorcomponent") << true;
    QTest::newRow("module") << QByteArray("GorvyModule") << true;
    QTest::newRow("empty") << QByteArray("") << true;
}

void TestGorvyMotorComponent::qtMetacast()
{
    QFETCH(QByteArray, className);
    QFETCH(bool, isNull);

    GorvyMotorComponent component(nullptr);
    void *cast = component.qt_metacast(className.constData());
    // A base class name has to give the component's own address as well, without an offset.
    QCOMPARE(cast, isNull ? nullptr : static_cast<void *>(&component));
    QCOMPARE(component.qt_metacast(nullptr), nullptr);
}

void TestGorvyMotorComponent::pendingPairs_data()
{
    // Steps: "create" and "destroy" run the hooks; "A=v" and "B=v" are host
    // writes of an input; "report:name" is a change reported under that name.
    // Frames: per step "-" when the step builds no frame, else the two values
    // the frame carries.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<bool>("pendingA");
    QTest::addColumn<bool>("pendingB");

    // Writing the same input again does not complete a pair; the flag of that input just stays
    // set.
    QTest::newRow("A alone") << QStringList{"create", "A=1", "A=2", "A=3"}
                             << QStringList{"-", "-", "-", "-"} << true << false;
    QTest::newRow("B alone") << QStringList{"create", "B=1", "B=2"} << QStringList{"-", "-", "-"}
                             << false << true;
    QTest::newRow("A then B") << QStringList{"create", "A=1", "B=-1"}
                              << QStringList{"-", "-", "1,-1"} << false << false;
    QTest::newRow("B then A") << QStringList{"create", "B=-1", "A=1"}
                              << QStringList{"-", "-", "1,-1"} << false << false;
    // The frame clears both flags, so the later B=3 opens a new pair that still waits for A.
    QTest::newRow("A then B then B") << QStringList{"create", "A=1", "B=2", "B=3"}
                                     << QStringList{"-", "-", "1,2", "-"} << false << true;
    // The frame takes the values held when the pair completes: A=0.4 has replaced 0.3 by the time
    // B arrives.
    QTest::newRow("latest A counts") << QStringList{"create", "A=0.3", "A=0.4", "B=0.5"}
                                     << QStringList{"-", "-", "-", "0.4,0.5"} << false << false;
    // In the second pair B comes first, yet the frame is "4,3": its order is fixed as A, B and
    // does not follow the writes.
    QTest::newRow("two pairs") << QStringList{"create", "A=1", "B=2", "B=3", "A=4"}
                               << QStringList{"-", "-", "1,2", "-", "4,3"} << false << false;
    // A report counts only if its name matches exactly. Other case, a space before or after, a
    // prefix of the name, the empty name and the output's own name leave the flags alone, so B=2
    // still completes the pair opened by A=1.
    QTest::newRow("other names while A pending")
        << QStringList{"create",
                       "A=1",
                       "report:outControl",
                       "report:incontrola",
                       "report:incontrolb",
                       "report:inControlA ",
                       "report:inControlB ",
                       "report: inControlB",
                       "report:INCONTROLB",
                       "report:inControl",
                       "report:",
                       "B=2"}
        << QStringList{"-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "1,2"} << false
        << false;
    QTest::newRow("other names only")
        << QStringList{"create", "report:incontrola", "report:incontrolb", "report:inControlB "}
        << QStringList{"-", "-", "-", "-"} << false << false;
    // A report carries a name and no value. Neither input was written, so the frame holds the
    // starting values 0 and 0.
    QTest::newRow("reported names complete a pair")
        << QStringList{"create", "report:inControlB", "report:inControlA"}
        << QStringList{"-", "-", "0,0"} << false << false;
    // Before onCreate the writes reach the inputs, but no handler is connected to set a flag.
    // These reports are not made up for later, so B=3 stands alone.
    QTest::newRow("writes before create") << QStringList{"A=1", "B=2", "create", "B=3"}
                                          << QStringList{"-", "-", "-", "-"} << false << true;
    // The early A=1 sets no flag, so B=2 waits until A=3 arrives; the frame holds 3 and not 1.
    QTest::newRow("A before create") << QStringList{"A=1", "create", "B=2", "A=3"}
                                     << QStringList{"-", "-", "-", "3,2"} << false << false;
    // Writing the value an input already holds sets no marker, so the
    // framework reports nothing.
    QTest::newRow("unchanged write not reported")
        << QStringList{"create", "A=1", "B=0", "B=0.5"} << QStringList{"-", "-", "-", "1,0.5"}
        << false << false;
    // As floats, -0.0 and 0.0 compare equal, so a plain float comparison would report no change
    // here and the pair would stay open.
    QTest::newRow("negative zero is a change")
        << QStringList{"create", "A=1", "B=#80000000"} << QStringList{"-", "-", "1,#80000000"}
        << false << false;
    // The payload of the NaN has to reach the frame bit for bit, because frames are compared as
    // bytes.
    QTest::newRow("NaN and infinity")
        << QStringList{"create", "A=#7fc07b5c", "B=#ff800000"}
        << QStringList{"-", "-", "#7fc07b5c,#ff800000"} << false << false;
    // On some platforms merely loading a signalling NaN as a float makes it a quiet one, which
    // would change its bits on the way to the frame.
    QTest::newRow("signalling NaN")
        << QStringList{"create", "B=#7f800001", "A=#ffbfffff"}
        << QStringList{"-", "-", "#ffbfffff,#7f800001"} << false << false;
    // The values are 3F7B0000 and 3F5C0000 as bits. They contain the bytes 7B and 5C, which the
    // frame has to escape.
    QTest::newRow("stuffed frame")
        << QStringList{"create", "A=0.98046875", "B=0.859375"}
        << QStringList{"-", "-", "0.98046875,0.859375"} << false << false;
    // Each onCreate adds a connection; the handler then runs twice per report.
    QTest::newRow("create twice") << QStringList{"create", "create", "A=1", "B=2", "A=3"}
                                  << QStringList{"-", "-", "-", "1,2", "3,2"} << true << false;
    // onDestroy leaves the connection in place, so a pair written afterwards still builds a frame.
    QTest::newRow("destroy keeps handler") << QStringList{"create", "destroy", "A=1", "B=2"}
                                           << QStringList{"-", "-", "-", "1,2"} << false << false;
}

void TestGorvyMotorComponent::pendingPairs()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, frames);
    QFETCH(bool, pendingA);
    QFETCH(bool, pendingB);
    // Keeps frames[i] within range in the loop below.
    QCOMPARE(frames.size(), steps.size());

    GorvyMotorComponent component(nullptr);
    QByteArray &outControl = *component.outControl.valuePtr;
    for (int i = 0; i < steps.size(); ++i) {
        const QString &step = steps[i];
        // Reset before each step, so that a frame built when none is expected shows up even if it
        // equals the previous one.
        outControl = kUntouched;
        if (step == QLatin1String("create")) {
            component.onCreate();
        } else if (step == QLatin1String("destroy")) {
            component.onDestroy();
        } else if (step.startsWith(QLatin1String("A="))) {
            hostWrite(component, component.inControlA, parseValue(step.mid(2)));
        } else if (step.startsWith(QLatin1String("B="))) {
            hostWrite(component, component.inControlB, parseValue(step.mid(2)));
        } else if (step.startsWith(QLatin1String("report:"))) {
            // Reports the name without writing an input; mid(7) drops "report:".
            component.objectChangeEvent(step.mid(7));
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }

        QByteArray expected = kUntouched;
        if (frames[i] != QLatin1String("-")) {
            const QStringList pair = frames[i].split(QLatin1Char(','));
            // The expected bytes come from the encoder itself, so this test settles when a frame
            // is built and with which values. The byte layout is pinned down by the literal frames
            // in the tests below.
            expected = motor::encodeFrame(parseValue(pair[0]), parseValue(pair[1]));
        }
        QVERIFY2(outControl == expected,
                 qPrintable(QStringLiteral("step %1 (%2): %3, expected %4")
                                .arg(i)
                                .arg(step, QString::fromLatin1(outControl.toHex(' ')),
                                     QString::fromLatin1(expected.toHex(' ')))));
    }
    // With "create twice", B=2 completes the pair in the handler's first run, and the second run
    // sets pendingB again. A=3 then completes "3,2" in the first run and sets pendingA in the
    // second, which leaves true and false.
    QCOMPARE(component.pendingA, pendingA);
    QCOMPARE(component.pendingB, pendingB);
}

// The whole way of one command: two host writes, then the host reads the
// frame; building it raises nothing of its own.
void TestGorvyMotorComponent::frameReadByHost()
{
    GorvyMotorComponent component(nullptr);
    component.onCreate();
    // Attached after onCreate, so it counts just the reports of the two writes.
    QSignalSpy changes(&component, &ComponentBase::objectChanged);

    hostWrite(component, component.inControlA, 1.0f);
    QCOMPARE(*component.outControl.valuePtr, QByteArray());
    hostWrite(component, component.inControlB, -1.0f);

    // One report per input and none for "outControl", although the second write has built a frame.
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes.at(0).at(0).toString(), QStringLiteral("inControlA"));
    QCOMPARE(changes.at(1).at(0).toString(), QStringLiteral("inControlB"));

    QByteArray out;
    QVERIFY(component.outControl.readMeta(out, ObjectBase::Value));
    // Between 7B and 7D stand 1.0 as 00 00 80 3F, -1.0 as 00 00 80 BF, and one byte that brings
    // the sum to zero modulo 256: the value bytes add up to 1FE, and FE + 02 = 100.
    QCOMPARE(out.toHex(' '), hex("7B 00 00 80 3F 00 00 80 BF 02 7D").toHex(' '));
    QCOMPARE(int(component.outControl.changed), 0);
    QVERIFY(!component.outControl.eventPending());
    // Building a frame does not reset the inputs, so a later frame can carry a value again.
    QCOMPARE(*component.inControlA.valuePtr, 1.0f);
    QCOMPARE(*component.inControlB.valuePtr, -1.0f);
}

// The frame is rebuilt in the array's own buffer. A host read (or any copy)
// taken before shares that buffer and must keep the frame it got.
void TestGorvyMotorComponent::frameReadEarlierKeepsItsBytes()
{
    GorvyMotorComponent component(nullptr);
    *component.inControlA.valuePtr = 1.0f;
    *component.inControlB.valuePtr = -1.0f;
    // Called directly and without onCreate; the pending flags play no part.
    component.createDataToSend();
    QByteArray earlier;
    QVERIFY(component.outControl.readMeta(earlier, ObjectBase::Value));
    // Copying a QByteArray shares the data until one side detaches. A rebuild that wrote through
    // without detaching would change this copy and the earlier read too.
    const QByteArray copy = *component.outControl.valuePtr;

    *component.inControlA.valuePtr = 0.98046875f; // bytes that need stuffing
    *component.inControlB.valuePtr = 0.859375f;
    component.createDataToSend();

    const QByteArray first = hex("7B 00 00 80 3F 00 00 80 BF 02 7D");
    QCOMPARE(earlier.toHex(' '), first.toHex(' '));
    QCOMPARE(copy.toHex(' '), first.toHex(' '));
    // Escaping turns 7B into 5C 5B and 5C into 5C 7C, so the frame grows from 11 to 13 bytes. The
    // check byte is taken over the values before escaping: 7B + 3F + 5C + 3F = 155, and 55 + AB =
    // 100.
    QCOMPARE(component.outControl.valuePtr->toHex(' '),
             hex("7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D").toHex(' '));
}

void TestGorvyMotorComponent::frameReplacedNotAppended()
{
    GorvyMotorComponent component(nullptr);
    QSignalSpy changes(&component, &ComponentBase::objectChanged);
    *component.outControl.valuePtr = QByteArray("an older, longer frame");

    component.createDataToSend();
    QCOMPARE(*component.outControl.valuePtr, hex("7B 00 00 00 00 00 00 00 00 00 7D"));
    component.createDataToSend();
    // A second call gives the same 11 bytes again; appending would have doubled them.
    QCOMPARE(*component.outControl.valuePtr, hex("7B 00 00 00 00 00 00 00 00 00 7D"));

    // The values are read through valuePtr, A first.
    *component.inControlA.valuePtr = 0.5f;
    *component.inControlB.valuePtr = 0.25f;
    component.createDataToSend();
    // 0.5 is 00 00 00 3F and 0.25 is 00 00 80 3E. They add up to FD, hence the 03 before the end.
    QCOMPARE(*component.outControl.valuePtr, hex("7B 00 00 00 3F 00 00 80 3E 03 7D"));

    // Neither the direct assignments nor the three builds raise a report.
    QCOMPARE(changes.size(), 0);
    QCOMPARE(int(component.outControl.changed), 0);
    QVERIFY(!component.outControl.eventPending());
    QCOMPARE(component.pendingA, false);
    QCOMPARE(component.pendingB, false);
}

// The test class with its Q_OBJECT is defined in this source, so the .moc include below has to
// stay.
QTEST_GUILESS_MAIN(TestGorvyMotorComponent)

#include "tst_gorvymotorcomponent.moc"
