// watch: the readable objects are read at the interval and a value prints
// only when it changed, events print as they come, each with a time stamp; a
// name that is not in the description stops it before it starts; a module
// that goes away and comes back is waited for.
#include "tests/support/linkwait.h"
#include "session/modulelistener.h"
#include "interpreter/watchcommand.h"
#include "motor/motorframe.h"
#include "tests/support/fakemodule.h"
#include "tests/support/hostiletexts.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QJsonDocument>
#include <QTextStream>
#include <QtTest>

using session::ModuleListener;
using interpreter::ResultOutput;
using interpreter::WatchCommand;
using zutest::FakeModule;
using zutest::HostileText;
using zutest::hostileTexts;

namespace {

constexpr int kIntervalMs = 10;

quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

} // namespace

// A host with a fake module and a watch printing into strings.
struct WatchFixture
{
    explicit WatchFixture(ResultOutput::Format format = ResultOutput::Format::Text)
        : out(&outText), err(&errText), printer(out, err, format), watch(server, printer)
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
        module.connectTo(server.serverPort());
    }

    QStringList lines() const { return outText.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    int reads() const
    {
        int count = 0;
        for (const KMRPacket &packet : module.received)
            count += packet.type == zu::wire::Read ? 1 : 0;
        return count;
    }

    ModuleListener server;
    FakeModule module;
    QString outText;
    QString errText;
    QTextStream out;
    QTextStream err;
    ResultOutput printer;
    WatchCommand watch;
};

class TestWatchCommand : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void printsChangesOnly();
    void eventsPrintAsTheyCome();
    void jsonLinesCarryTimeAndSource();
    void allObjectsWithHostileNames_data();
    void allObjectsWithHostileNames();
    void writeOnlyObjectIsNotedOnce_data();
    void writeOnlyObjectIsNotedOnce();
    void unknownNamesStopIt_data();
    void unknownNamesStopIt();
    void waitsForALostModule();
};

void TestWatchCommand::initTestCase()
{
    // As zuhost does: a motor frame is shown decoded.
    zu::valueformat::setAnnotator(motor::frameAnnotation);
    ResultOutput::setJsonAnnotator(motor::frameJson);
}

void TestWatchCommand::printsChangesOnly()
{
    WatchFixture f;
    QVERIFY(linkwait::waitForModule(f.server, 5000));
    QVERIFY(f.watch.start("gorvyMotorControl", {"outControl"}, kIntervalMs, 1000));
    QTRY_COMPARE(f.lines().size(), 1);
    QVERIFY2(f.lines().first().endsWith(" gorvyMotorControl.outControl = (empty)"),
             qPrintable(f.outText));
    // Many reads, no change, nothing more printed.
    QTRY_VERIFY(f.reads() >= 5);
    QCOMPARE(f.lines().size(), 1);

    FakeModule::Object *out = f.module.findObject(motorId(), "outControl");
    out->value = QByteArray::fromHex("7b0000003f0000803e037d");
    QTRY_COMPARE(f.lines().size(), 2);
    const QString line = f.lines().at(1);
    // The local time with its offset from UTC, then the value.
    QVERIFY2(QDateTime::fromString(line.left(23), "yyyy-MM-dd HH:mm:ss.zzz").isValid() &&
                 QRegularExpression("^ [+-]\\d{4} $").match(line.mid(23, 7)).hasMatch(),
             qPrintable(line));
    QCOMPARE(line.mid(30), QStringLiteral("gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 "
                                          "80 3E 03 7D (motor frame: A 0.5, B 0.25)"));
    const int readsSoFar = f.reads();
    QTRY_VERIFY(f.reads() >= readsSoFar + 5);
    QCOMPARE(f.lines().size(), 2);
    QVERIFY(f.errText.isEmpty());
}

void TestWatchCommand::eventsPrintAsTheyCome()
{
    WatchFixture f;
    QVERIFY(linkwait::waitForModule(f.server, 5000));
    // No object named: the whole component, its own objects' events included.
    QVERIFY(f.watch.start("gorvyMotorControl", {}, 1000, 1000));
    QTRY_COMPARE(f.lines().size(), 1); // outControl, the one readable object
    f.module.sendEvent(motorId(), "inControlA", QByteArray::fromHex("0000003f"));
    f.module.sendEvent(motorId(), "description", QByteArray("Мотор"));
    f.module.sendEvent(zu::componentIdForName("gorvyLDSControl"), "comport", "COM3");
    QTRY_COMPARE(f.lines().size(), 3);
    QVERIFY2(f.lines().at(1).endsWith(" gorvyMotorControl.inControlA = 0.5 (event)"),
             qPrintable(f.outText));
    QVERIFY2(f.lines().at(2).endsWith(" gorvyMotorControl.description = \"Мотор\" (event)"),
             qPrintable(f.outText));
    // An event repeats what was read: it still prints, it tells of a change.
    f.module.sendEvent(motorId(), "outControl", QByteArray());
    QTRY_COMPARE(f.lines().size(), 4);
    QVERIFY(f.lines().at(3).endsWith(" gorvyMotorControl.outControl = (empty) (event)"));
}

void TestWatchCommand::jsonLinesCarryTimeAndSource()
{
    WatchFixture f(ResultOutput::Format::Json);
    QVERIFY(linkwait::waitForModule(f.server, 5000));
    QVERIFY(f.watch.start("0x4AE59024", {"outControl", "inControlA"}, kIntervalMs, 1000));
    // The note that inControlA cannot be read, then the read.
    QTRY_COMPARE(f.lines().size(), 2);
    QCOMPARE(QJsonDocument::fromJson(f.lines().at(0).toUtf8()).object().value("kind").toString(),
             QStringLiteral("note"));
    f.module.sendEvent(motorId(), "inControlA", QByteArray::fromHex("0000807f"));
    QTRY_COMPARE(f.lines().size(), 3);
    const QJsonObject read = QJsonDocument::fromJson(f.lines().at(1).toUtf8()).object();
    const QJsonObject event = QJsonDocument::fromJson(f.lines().at(2).toUtf8()).object();
    QCOMPARE(read.value("kind").toString(), QStringLiteral("change"));
    QCOMPARE(read.value("source").toString(), QStringLiteral("read"));
    QCOMPARE(read.value("object").toString(), QStringLiteral("outControl"));
    QCOMPARE(event.value("source").toString(), QStringLiteral("event"));
    QCOMPARE(event.value("value").toString(), QStringLiteral("inf"));
    const QDateTime readAt =
        QDateTime::fromString(read.value("time").toString(), Qt::ISODateWithMs);
    const QDateTime eventAt =
        QDateTime::fromString(event.value("time").toString(), Qt::ISODateWithMs);
    QVERIFY(readAt.isValid() && eventAt.isValid());
    QVERIFY(readAt <= eventAt);
    QVERIFY(qAbs(eventAt.msecsTo(QDateTime::currentDateTime())) < 60000);
}

void TestWatchCommand::allObjectsWithHostileNames_data()
{
    QTest::addColumn<QString>("name");
    for (const HostileText &hostile : hostileTexts())
        QTest::addRow("%s", hostile.what) << hostile.text;
}

// With no object named every object is watched, whatever its name holds: it
// is looked up as the module spells it, and printed escaped.
void TestWatchCommand::allObjectsWithHostileNames()
{
    QFETCH(QString, name);
    WatchFixture f;
    f.module.components[1].objects[0].name = name;
    QVERIFY(linkwait::waitForModule(f.server, 5000));
    QVERIFY2(f.watch.start("gorvyLDSControl", {}, kIntervalMs, 1000), qPrintable(f.errText));
    QTRY_COMPARE(f.lines().size(), 1);
    const QString expected =
        QStringLiteral(" gorvyLDSControl.%1 = \"COM19\"").arg(zu::valueformat::quote(name));
    QVERIFY2(f.lines().first().endsWith(expected), qPrintable(f.outText));
    QVERIFY2(f.errText.isEmpty(), qPrintable(f.errText));
}

void TestWatchCommand::writeOnlyObjectIsNotedOnce_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<QStringList>("objects");
    QTest::addColumn<int>("notes"); // of inControlA
    QTest::newRow("text") << false << QStringList{"inControlA"} << 1;
    QTest::newRow("JSON") << true << QStringList{"inControlA"} << 1;
    QTest::newRow("beside a readable one") << false << QStringList{"outControl", "inControlA"} << 1;
    QTest::newRow("all objects, none named") << false << QStringList{} << 0;
}

void TestWatchCommand::writeOnlyObjectIsNotedOnce()
{
    // A watch of an object that cannot be read says so once (it is never
    // read, its events still show), rather than printing nothing at all.
    QFETCH(bool, json);
    QFETCH(QStringList, objects);
    QFETCH(int, notes);
    WatchFixture f(json ? ResultOutput::Format::Json : ResultOutput::Format::Text);
    QVERIFY(linkwait::waitForModule(f.server, 5000));
    QVERIFY(f.watch.start("gorvyMotorControl", objects, kIntervalMs, 1000));
    f.module.sendEvent(motorId(), "inControlA", QByteArray::fromHex("0000003f"));
    const QString event = json ? QStringLiteral("\"source\":\"event\"")
                               : QStringLiteral("gorvyMotorControl.inControlA = 0.5 (event)");
    QTRY_VERIFY2(f.outText.contains(event), qPrintable(f.outText));
    // Ticks go by (where a readable object is read at each): said once,
    // and inControlA never read.
    QTRY_VERIFY(objects == QStringList{"inControlA"} || f.reads() >= 5);
    for (const KMRPacket &packet : f.module.received)
        QVERIFY(packet.type != zu::wire::Read || !packet.body.contains("inControlA"));
    const QString text = QStringLiteral("gorvyMotorControl.inControlA is write-only: watch cannot "
                                        "read it and shows only the events the module sends for "
                                        "it");
    if (json) {
        const QJsonObject note = QJsonDocument::fromJson(f.lines().at(0).toUtf8()).object();
        QCOMPARE(note.value("kind").toString(), QStringLiteral("note"));
        QCOMPARE(note.value("status").toString(), QStringLiteral("not-readable"));
        QCOMPARE(note.value("object").toString(), QStringLiteral("inControlA"));
        QCOMPARE(note.value("message").toString(), text);
        QCOMPARE(f.outText.count("\"kind\":\"note\""), notes);
        QVERIFY(f.errText.isEmpty());
    } else {
        QCOMPARE(f.errText.count(QStringLiteral("zuhost: ") + text + "\n"), notes);
        QCOMPARE(f.errText.count(QLatin1Char('\n')), notes);
    }
}

void TestWatchCommand::unknownNamesStopIt_data()
{
    QTest::addColumn<QString>("component");
    QTest::addColumn<QStringList>("objects");
    QTest::addColumn<QString>("error");
    QTest::newRow("component") << "gorvyMotor" << QStringList{}
                               << "error: no component 'gorvyMotor' in module Gorvy";
    QTest::newRow("object") << "gorvyMotorControl" << QStringList{"outControl", "outcontrol"}
                            << "error: no object 'outcontrol' in component gorvyMotorControl";
}

void TestWatchCommand::unknownNamesStopIt()
{
    QFETCH(QString, component);
    QFETCH(QStringList, objects);
    QFETCH(QString, error);
    WatchFixture f;
    QVERIFY(linkwait::waitForModule(f.server, 5000));
    QVERIFY(!f.watch.start(component, objects, kIntervalMs, 1000));
    QVERIFY2(f.errText.startsWith(error), qPrintable(f.errText));
    // A watch that starts reads at once.
    QCOMPARE(f.module.received.size(), 0);
}

void TestWatchCommand::waitsForALostModule()
{
    WatchFixture f;
    QVERIFY(linkwait::waitForModule(f.server, 5000));
    QVERIFY(f.watch.start("gorvyMotorControl", {"outControl"}, kIntervalMs, 1000));
    QTRY_COMPARE(f.lines().size(), 1);
    f.module.socket.disconnectFromHost();
    QTRY_VERIFY(!f.server.isModuleConnected());

    FakeModule again;
    again.findObject(motorId(), "outControl")->value = QByteArray::fromHex("7b7d");
    again.connectTo(f.server.serverPort());
    QTRY_COMPARE(f.lines().size(), 2);
    QVERIFY(f.lines().at(1).endsWith(" gorvyMotorControl.outControl = 7B 7D"));
    QVERIFY2(f.errText.isEmpty(), qPrintable(f.errText)); // no read failure per tick meanwhile
}

QTEST_GUILESS_MAIN(TestWatchCommand)
#include "tst_watchcommand.moc"
