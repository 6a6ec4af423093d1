// The host's one cache of the module's values: `changed` only when what is
// known of an object differs from what was last emitted, seq rising across
// resets; only the description's objects at meta 0 are kept; a write of the
// wrong length or of unknown fate makes an object unknown, a refused one
// changes nothing; while deferred each object is emitted once with its final
// value; the refresh ends with the still-unknown objects, then refreshed();
// and the JSON form of a value.
#include "core/valuecache.h"
#include "core/command.h"
#include "core/drive.h"
#include "core/vocabulary.h"
#include "motor/motordrive.h"
#include "motor/motorframe.h"
#include "zutools/objectbase.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using namespace core;
using zu::ModuleDescription;

namespace {

// The two ids must differ from each other and from 1234, which notAValueIgnored_data() uses as the
// id of no component.
constexpr quint32 kMotorId = 7;
constexpr quint32 kSensorId = 9;
constexpr qint32 kOtherMeta = 3;
const QString kMotor = QStringLiteral("motor");
const QString kSensor = QStringLiteral("sensor");
const QString kInputA = QStringLiteral("inControlA");
const QString kInputB = QStringLiteral("inControlB");
const QString kOutput = QStringLiteral("outControl");
const QString kComport = QStringLiteral("comport");

// A size of 4 fixes the length of a float, which the wrong-length tests rely on; the text and the
// frame are given size 0 and take values of varying length.
ModuleDescription::Object object(const QString &name, quint8 flags, quint8 typeCode,
                                 quint16 size)
{
    return ModuleDescription::Object{name, flags, typeCode, size};
}

// A motor component (two write-only floats and a readable frame) and a
// sensor component (a readable and writable text).
ModuleDescription description()
{
    ModuleDescription d;
    d.module = QStringLiteral("Test");
    ModuleDescription::Component motor;
    motor.id = kMotorId;
    motor.name = kMotor;
    motor.objects = {object(kInputA, ObjectBase::Writable, ObjectBase::RealType, 4),
                     object(kInputB, ObjectBase::Writable, ObjectBase::RealType, 4),
                     object(kOutput, ObjectBase::Readable, ObjectBase::ByteArrayType, 0)};
    ModuleDescription::Component sensor;
    sensor.id = kSensorId;
    sensor.name = kSensor;
    sensor.objects = {object(kComport, ObjectBase::Readable | ObjectBase::Writable,
                             ObjectBase::TextType, 0)};
    // The order of components, and of objects within them, is part of the expectations: values()
    // and the unknown objects of a refresh are compared in exactly this order.
    d.components = {motor, sensor};
    return d;
}

// Called without arguments it is the plain success of a write, which carries no data back. A read
// puts the value into data, a refusal another status.
RequestOutcome replied(quint8 status = zu::wire::Ok, const QByteArray &data = {})
{
    RequestOutcome outcome;
    outcome.kind = RequestOutcome::Replied;
    outcome.reply = zu::wire::ReplyMessage{1, status, 0, data};
    return outcome;
}

// An outcome without a reply, for the kinds TimedOut, ModuleLost and NotSent. Whether the old
// value survives depends on the kind, not on the error text.
RequestOutcome failed(RequestOutcome::Kind kind)
{
    RequestOutcome outcome;
    outcome.kind = kind;
    outcome.error = QStringLiteral("test");
    return outcome;
}

// How a value reaches the cache in a row of a table.
enum class Feed {
    Read,
    Write,
    Event,
};

// Sends the same bytes down one of the three paths into the cache, so that a table row can choose
// the path. The meta matters for reads and writes only; an event message is built without one.
void feed(ValueCache &cache, Feed how, quint32 componentId, const QString &name,
          const QByteArray &bytes, qint32 meta = 0)
{
    switch (how) {
    case Feed::Read:
        // For a read the value comes from the reply.
        cache.noteOutcome(ModuleRequest::read(componentId, name, meta),
                          replied(zu::wire::Ok, bytes));
        break;
    case Feed::Write:
        // For a write the value is in the request and the reply only confirms it, so the cache has
        // to take what was written as the new value.
        cache.noteOutcome(ModuleRequest::write(componentId, name, meta, bytes), replied());
        break;
    case Feed::Event:
        cache.noteEvent(zu::wire::EventMessage{componentId, name, bytes});
        break;
    }
}

// The i-th emission's only argument, unpacked from the spy's QVariant. The index must be below the
// spy's count, which the callers establish first.
CachedValue changedAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<CachedValue>();
}

} // namespace

// Feed and RequestOutcome are stored in test table columns, which hold QVariants, and so must be
// known as metatypes. The macro has to stand outside any namespace and before the first addColumn
// that uses the type.
Q_DECLARE_METATYPE(Feed)
Q_DECLARE_METATYPE(core::RequestOutcome)

class TestValueCache : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, so the value formats of the motor are in place for all of
    // them.
    void initTestCase() { motor::installHostFormats(); }

    void sameBytesOnceOtherBytesAgain_data();
    void sameBytesOnceOtherBytesAgain();
    void seqRisesAcrossReset();
    void notAValueIgnored_data();
    void notAValueIgnored();
    void writeOutcome_data();
    void writeOutcome();
    void wrongLengthFromTheModuleKept_data();
    void wrongLengthFromTheModuleKept();
    void deferredEmitsFinalValueOnce_data();
    void deferredEmitsFinalValueOnce();
    void finishRefreshEmitsUnknownThenRefreshed();
    void finishRefreshWhileDeferred();
    void valueJsonForms_data();
    void valueJsonForms();
};

// Each path is paired with an object whose access suits it: the readable text is read, the
// write-only float is written and the readable frame arrives as an event.
void TestValueCache::sameBytesOnceOtherBytesAgain_data()
{
    QTest::addColumn<Feed>("how");
    QTest::addColumn<quint32>("componentId");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("read text") << Feed::Read << kSensorId << kComport << QByteArray("COM1")
                               << QByteArray("COM2");
    QTest::newRow("write float") << Feed::Write << kMotorId << kInputA << floatBytes(0.5f)
                                 << floatBytes(-0.25f);
    QTest::newRow("event frame") << Feed::Event << kMotorId << kOutput
                                 << motor::encodeFrame(0.1f, 0.2f)
                                 << motor::encodeFrame(0.3f, 0.2f);
}

void TestValueCache::sameBytesOnceOtherBytesAgain()
{
    QFETCH(Feed, how);
    QFETCH(quint32, componentId);
    QFETCH(QString, name);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    ValueCache cache;
    cache.reset(description());
    QSignalSpy changed(&cache, &ValueCache::changed);

    // The second, identical feed must stay silent, whichever path it takes.
    feed(cache, how, componentId, name, first);
    feed(cache, how, componentId, name, first);
    QCOMPARE(changed.count(), 1);
    const CachedValue one = changedAt(changed, 0);
    QVERIFY(one.known);
    QCOMPARE(one.bytes, first);
    QCOMPARE(one.componentId, componentId);
    QCOMPARE(one.object, name);
    // A key is the component's name, a slash and the object's name, such as motor/inControlA; it
    // uses the name from the description, not the id.
    QCOMPARE(one.key(), (componentId == kMotorId ? kMotor : kSensor) + QLatin1Char('/') + name);

    feed(cache, how, componentId, name, second);
    QCOMPARE(changed.count(), 2);
    const CachedValue two = changedAt(changed, 1);
    QCOMPARE(two.bytes, second);
    // Exactly one more: the repeated bytes in between were not emitted and must not have used up a
    // number either.
    QCOMPARE(two.seq, one.seq + 1);
    // Asking the cache must give the same bytes and seq as the signal did, so a reader and a
    // listener agree.
    QCOMPARE(cache.value(componentId, name)->bytes, second);
    QCOMPARE(cache.value(componentId, name)->seq, two.seq);
}

void TestValueCache::seqRisesAcrossReset()
{
    ValueCache cache;
    // reset is both a method taking a description and a signal without arguments; qOverload<>()
    // picks the signal.
    QSignalSpy resets(&cache, qOverload<>(&ValueCache::reset));
    QSignalSpy changed(&cache, &ValueCache::changed);
    cache.reset(description());
    feed(cache, Feed::Read, kSensorId, kComport, "COM1");
    feed(cache, Feed::Read, kSensorId, kComport, "COM2");
    QCOMPARE(changed.count(), 2);

    // The same description again, so what is forgotten here is due to the reset and not to a
    // different module.
    cache.reset(description());
    QCOMPARE(resets.count(), 2);
    QCOMPARE(changed.count(), 2); // a reset emits no value
    QVERIFY(!cache.value(kSensorId, kComport)->known);
    // After a reset the same bytes are news again, with a seq past the old ones.
    feed(cache, Feed::Read, kSensorId, kComport, "COM2");
    QCOMPARE(changed.count(), 3);
    // If the first two emissions had seq n and n + 1, this one has n + 2: the reset neither
    // restarts the count nor takes a number. A listener can therefore order values across resets.
    QCOMPARE(changedAt(changed, 2).seq, changedAt(changed, 1).seq + 1);
    QVERIFY(changedAt(changed, 0).seq < changedAt(changed, 1).seq);
}

void TestValueCache::notAValueIgnored_data()
{
    QTest::addColumn<Feed>("how");
    QTest::addColumn<quint32>("componentId");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint32>("meta");
    // The first three rows name objects that the description does not list, though their
    // components exist.
    QTest::newRow("description event") << Feed::Event << kMotorId
                                       << QStringLiteral("description") << 0;
    QTest::newRow("id event") << Feed::Event << kMotorId << QStringLiteral("id") << 0;
    QTest::newRow("instanceName event") << Feed::Event << kSensorId
                                        << QStringLiteral("instanceName") << 0;
    QTest::newRow("object of no component") << Feed::Event << quint32(1234) << kComport << 0;
    // comport is a real object but belongs to the sensor, so a lookup by name alone would wrongly
    // accept it.
    QTest::newRow("object outside the component") << Feed::Read << kMotorId << kComport << 0;
    // Component and object are right in this row and the next; the meta of 3 alone makes the bytes
    // something other than the object's value.
    QTest::newRow("read at meta 3") << Feed::Read << kSensorId << kComport << kOtherMeta;
    QTest::newRow("write at meta 3") << Feed::Write << kSensorId << kComport << kOtherMeta;
}

void TestValueCache::notAValueIgnored()
{
    QFETCH(Feed, how);
    QFETCH(quint32, componentId);
    QFETCH(QString, name);
    QFETCH(qint32, meta);
    ValueCache cache;
    cache.reset(description());
    const QVector<CachedValue> before = cache.values();
    QSignalSpy changed(&cache, &ValueCache::changed);

    // COM7 would be a valid text for comport, so what decides is where the bytes are addressed,
    // not what they are.
    feed(cache, how, componentId, name, "COM7", meta);
    QCOMPARE(changed.count(), 0);
    const QVector<CachedValue> after = cache.values();
    QCOMPARE(after.size(), before.size());
    // Looks at all objects, not just the one addressed, since a stray value could have landed on
    // another.
    for (const CachedValue &value : after)
        QVERIFY2(!value.known, qPrintable(value.key()));
    // An object outside the description yields nothing at all, unlike a listed one without a
    // value, which yields an entry with known false.
    QVERIFY(!cache.value(componentId, QStringLiteral("description")));
}

void TestValueCache::writeOutcome_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<RequestOutcome>("outcome");
    // Whether the outcome must cause an emission; the next column tells whether the value is known
    // afterwards.
    QTest::addColumn<bool>("changes");
    QTest::addColumn<bool>("known");
    // The module answers Ok, yet 3 bytes cannot be the value of a 4-byte float, so what the object
    // now holds is unknown.
    QTest::newRow("3 bytes to a float") << QByteArray(3, '\x01') << replied() << true << false;
    // Without a reply the write may or may not have taken effect, so neither 0.5 nor 0.75 can be
    // claimed. The same holds when the module is lost.
    QTest::newRow("timed out") << floatBytes(0.75f) << failed(RequestOutcome::TimedOut) << true
                               << false;
    QTest::newRow("module lost") << floatBytes(0.75f) << failed(RequestOutcome::ModuleLost)
                                 << true << false;
    // A refusal is a definite answer: the object still holds 0.5. A request that was not sent, two
    // rows on, leaves it equally untouched.
    QTest::newRow("refused") << floatBytes(0.75f) << replied(zu::wire::NotWritable) << false
                             << true;
    QTest::newRow("not sent") << floatBytes(0.75f) << failed(RequestOutcome::NotSent) << false
                              << true;
    QTest::newRow("taken") << floatBytes(0.75f) << replied() << true << true;
}

// A write to a float known as 0.5.
void TestValueCache::writeOutcome()
{
    QFETCH(QByteArray, payload);
    QFETCH(RequestOutcome, outcome);
    QFETCH(bool, changes);
    QFETCH(bool, known);
    ValueCache cache;
    cache.reset(description());
    // Done before the spy exists, so the emission of the starting value is not counted.
    feed(cache, Feed::Write, kMotorId, kInputA, floatBytes(0.5f));
    QSignalSpy changed(&cache, &ValueCache::changed);

    cache.noteOutcome(ModuleRequest::write(kMotorId, kInputA, 0, payload), outcome);
    QCOMPARE(changed.count(), changes ? 1 : 0);
    const CachedValue value = *cache.value(kMotorId, kInputA);
    QCOMPARE(value.known, known);
    // Three cases: unknown gives no bytes, a change gives the payload, and otherwise the old value
    // stays. So timed out expects nothing, taken expects 0.75 and refused expects 0.5.
    const QByteArray expected = !known ? QByteArray() : changes ? payload : floatBytes(0.5f);
    QCOMPARE(value.bytes, expected);
    if (changes) {
        QCOMPARE(changedAt(changed, 0).known, known);
        QCOMPARE(changedAt(changed, 0).bytes, expected);
    }
}

void TestValueCache::wrongLengthFromTheModuleKept_data()
{
    QTest::addColumn<Feed>("how");
    QTest::newRow("read") << Feed::Read;
    QTest::newRow("event") << Feed::Event;
}

// What the module says an object holds is its value, of whatever length: its
// JSON tells the length beside the bytes, as a read's reply does.
void TestValueCache::wrongLengthFromTheModuleKept()
{
    QFETCH(Feed, how);
    ValueCache cache;
    cache.reset(description());
    QSignalSpy changed(&cache, &ValueCache::changed);
    const QByteArray three(3, '\x01');
    // The same three bytes make the object unknown when the host writes them, as in
    // writeOutcome(); coming from the module they are kept as known.
    feed(cache, how, kMotorId, kInputA, three);
    QCOMPARE(changed.count(), 1);
    const CachedValue value = changedAt(changed, 0);
    QVERIFY(value.known);
    QCOMPARE(value.bytes, three);
    QCOMPARE(valueJson(value).value(field::note), decode(value.type, three).value(field::note));
    // Needed beside the comparison above, which would also pass if the note were missing on both
    // sides.
    QVERIFY(valueJson(value).contains(field::note));
}

void TestValueCache::deferredEmitsFinalValueOnce_data()
{
    QTest::addColumn<float>("before");
    QTest::addColumn<float>("target");
    QTest::addColumn<int>("emitted");
    // From 0 to 0.5 the outcome differs from the last emission, so there is one signal. In the
    // next row the value ends where it began and there is none, despite the changes on the way.
    QTest::newRow("to another value") << 0.0f << 0.5f << 1;
    QTest::newRow("back to the value emitted") << 0.5f << 0.5f << 0;
}

// Nudge, target, nudge, target, as a drive writes them.
void TestValueCache::deferredEmitsFinalValueOnce()
{
    QFETCH(float, before);
    QFETCH(float, target);
    QFETCH(int, emitted);
    ValueCache cache;
    cache.reset(description());
    feed(cache, Feed::Write, kMotorId, kInputA, floatBytes(before));
    QSignalSpy changed(&cache, &ValueCache::changed);

    cache.setDeferred(true);
    QVERIFY(cache.isDeferred());
    // With a target of 0.5 this is 0.625, exact in a float and different from the target, so each
    // of the four writes below really changes the cached bytes.
    const float nudge = target + 0.125f;
    for (int i = 0; i < 2; ++i) {
        feed(cache, Feed::Write, kMotorId, kInputA, floatBytes(nudge));
        feed(cache, Feed::Write, kMotorId, kInputA, floatBytes(target));
    }
    QCOMPARE(changed.count(), 0);
    // Deferring holds back the signals, not the values: a reader sees the latest write at once.
    QCOMPARE(cache.value(kMotorId, kInputA)->bytes, floatBytes(target)); // read while deferred

    cache.setDeferred(false);
    QVERIFY(!cache.isDeferred());
    // The release compares the final value with the last one emitted, not with the last one
    // written.
    QCOMPARE(changed.count(), emitted);
    if (emitted)
        QCOMPARE(changedAt(changed, 0).bytes, floatBytes(target));
    // Undeferred again, a change goes out at once.
    feed(cache, Feed::Write, kMotorId, kInputA, floatBytes(nudge));
    // The nudge differs from the target just settled, so one more signal is due, without another
    // release.
    QCOMPARE(changed.count(), emitted + 1);
}

void TestValueCache::finishRefreshEmitsUnknownThenRefreshed()
{
    ValueCache cache;
    QStringList heard; // "KEY known|unknown", then "refreshed"
    // Both signals append to one list, which shows their order relative to each other; two
    // separate spies could not.
    connect(&cache, &ValueCache::changed, this, [&heard](const CachedValue &value) {
        heard << value.key() + (value.known ? QStringLiteral(" known") : QStringLiteral(" unknown"));
    });
    connect(&cache, &ValueCache::refreshed, this,
            [&heard] { heard << QStringLiteral("refreshed"); });
    cache.reset(description());
    // Only the readable objects are fed, as in a refresh by reading. The two write-only inputs are
    // left without a value and must be announced as unknown.
    feed(cache, Feed::Read, kMotorId, kOutput, motor::encodeFrame(0.0f, 0.0f));
    feed(cache, Feed::Read, kSensorId, kComport, "COM1");
    cache.finishRefresh();
    QCOMPARE(heard, (QStringList{QStringLiteral("motor/outControl known"),
                                 QStringLiteral("sensor/comport known"),
                                 QStringLiteral("motor/inControlA unknown"),
                                 QStringLiteral("motor/inControlB unknown"),
                                 QStringLiteral("refreshed")}));
    const QVector<CachedValue> values = cache.values();
    QCOMPARE(values.size(), 4);
    QCOMPARE(values.at(0).key(), QStringLiteral("motor/inControlA")); // description order
    QCOMPARE(values.at(3).key(), QStringLiteral("sensor/comport"));

    // A second refresh of the same module emits nothing that did not change.
    heard.clear();
    // The unknown inputs were announced by the first refresh and are still unknown, so only the
    // closing signal remains.
    cache.finishRefresh();
    QCOMPARE(heard, QStringList{QStringLiteral("refreshed")});
}

// A refresh that ends while a run holds the module: its unknown objects are
// changes of that time like any other, published when the run releases.
void TestValueCache::finishRefreshWhileDeferred()
{
    ValueCache cache;
    cache.reset(description());
    QSignalSpy changed(&cache, &ValueCache::changed);
    QSignalSpy refreshed(&cache, &ValueCache::refreshed);
    cache.setDeferred(true);
    feed(cache, Feed::Write, kMotorId, kInputA, floatBytes(0.5f));
    cache.finishRefresh();
    // The end of the refresh is announced even while deferred, but the unknown objects wait. A
    // listener cannot take refreshed() to mean that it has already heard of every object.
    QCOMPARE(refreshed.count(), 1);
    QCOMPARE(changed.count(), 0);
    // Releases one emission per object: the write made while deferred and the three objects that
    // never had a value.
    cache.setDeferred(false);
    QStringList heard;
    for (int i = 0; i < changed.count(); ++i) {
        const CachedValue v = changedAt(changed, i);
        heard << v.key() + (v.known ? QStringLiteral(" known") : QStringLiteral(" unknown"));
    }
    QCOMPARE(heard, (QStringList{QStringLiteral("motor/inControlA known"),
                                 QStringLiteral("motor/inControlB unknown"),
                                 QStringLiteral("motor/outControl unknown"),
                                 QStringLiteral("sensor/comport unknown")}));
}

void TestValueCache::valueJsonForms_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("frame");
    QTest::newRow("float") << kInputA << floatBytes(0.5f) << true << QJsonValue(0.5) << false;
    // The JSON value of a frame is its hex text, and the decoded content is added in a member of
    // its own, which the last column expects in this row alone.
    QTest::newRow("motor frame") << kOutput << motor::encodeFrame(0.25f, -0.5f) << true
                                 << QJsonValue(hexText(motor::encodeFrame(0.25f, -0.5f)))
                                 << true;
    // No value is written as an explicit JSON null, so the member is still present and can be told
    // from a missing one.
    QTest::newRow("unknown") << kInputB << QByteArray() << false << QJsonValue(QJsonValue::Null)
                             << false;
}

void TestValueCache::valueJsonForms()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, known);
    QFETCH(QJsonValue, value);
    QFETCH(bool, frame);
    ValueCache cache;
    cache.reset(description());
    QSignalSpy changed(&cache, &ValueCache::changed);
    // A known value is fed as an event, even to the write-only float. An unknown one cannot be
    // fed, so the refresh is ended to make the cache announce it.
    if (known)
        feed(cache, Feed::Event, kMotorId, name, bytes);
    else
        cache.finishRefresh();
    QVERIFY(changed.count() >= 1);
    CachedValue emittedValue;
    // Ending the refresh announces all four objects, so the one this row is about has to be picked
    // out by name.
    for (int i = 0; i < changed.count(); ++i) {
        if (changedAt(changed, i).object == name)
            emittedValue = changedAt(changed, i);
    }
    QCOMPARE(emittedValue.object, name);

    const QJsonObject json = valueJson(emittedValue);
    // The form of the value without the cache's additions, which serves as the yardstick for the
    // checks below.
    const QJsonObject plain =
        known ? decode(emittedValue.type, bytes) : unknownValue(emittedValue.type);
    for (auto it = plain.constBegin(); it != plain.constEnd(); ++it)
        QCOMPARE(json.value(it.key()), it.value());
    QCOMPARE(json.value(field::value), value);
    QCOMPARE(json.value(field::type).toString(), emittedValue.type.name);
    QVERIFY(json.contains(field::text));
    QCOMPARE(json.contains(field::frame), frame);
    QVERIFY(emittedValue.seq > 0);
    // JSON numbers are doubles, so the seq is compared as one.
    QCOMPARE(json.value(field::seq).toDouble(), double(emittedValue.seq));
    QCOMPARE(json.value(field::ts).toString(), timeText(emittedValue.time));
    QVERIFY(emittedValue.time.isValid());
    QCOMPARE(emittedValue.time.timeSpec(), Qt::UTC);
    // The two extra members are seq and ts. Together with the loop above this shows that nothing
    // else was added and nothing lost.
    QCOMPARE(json.size(), plain.size() + 2);
}

QTEST_GUILESS_MAIN(TestValueCache)
#include "tst_valuecache.moc"
