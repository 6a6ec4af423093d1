// The meta-value codec of the typed value objects zuObject<QByteArray>,
// zuObject<QString> and zuObject<float>: presence marks, the Readable and
// Writable gates of the value, the hooks and the changed marker, the typed
// slots, texts, number and text list attributes, and the raw float codec.

#include "objects/zuobject.h"
#include "tests/support/testbytes.h"
#include "zutools/componentbase.h"

#include <QtTest>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// The value type a test row runs with. Test slots cannot be templates, so the type travels as a
// data column and makeProbe() turns it into the matching ProbeObject.
enum Kind { ByteArrayKind, TextKind, FloatKind };
const Kind kKinds[] = {ByteArrayKind, TextKind, FloatKind};

// Prefix for row names, so that a failing row tells its value type. The last return is reached
// only for a number outside the enum.
const char *kindName(Kind kind)
{
    switch (kind) {
    case ByteArrayKind:
        return "bytes";
    case TextKind:
        return "text";
    case FloatKind:
        return "float";
    }
    return "?";
}

using zutest::hex;

// Takes the length explicitly, because a plain conversion from a literal stops at the first zero
// byte: bytes("a\0b", 3) keeps three bytes where QByteArray("a\0b") would hold one.
QByteArray bytes(const char *data, int n)
{
    return QByteArray(data, n);
}

// The toBytes() and fromBytes() overloads let ProbeObject handle its three value types with one
// body, overload resolution picking the conversion. Floats travel as raw bytes, so comparisons in
// the tests see the bit pattern: -0.0 differs from 0.0, and a NaN equals itself.
QByteArray toBytes(const QByteArray &v)
{
    return v;
}
QByteArray toBytes(const QString &v)
{
    return v.toUtf8();
}
QByteArray toBytes(float v)
{
    return zutest::floatBytes(v);
}

void fromBytes(const QByteArray &b, QByteArray &v)
{
    v = b;
}
void fromBytes(const QByteArray &b, QString &v)
{
    // Passing the size makes zero bytes part of the text instead of ending it.
    v = QString::fromUtf8(b.constData(), b.size());
}
void fromBytes(const QByteArray &b, float &v)
{
    // The array must hold exactly four bytes. The copy below takes that many whatever the length
    // is, and the assertion is checked only in builds that keep Q_ASSERT.
    Q_ASSERT(b.size() == int(sizeof v));
    std::memcpy(&v, b.constData(), sizeof v);
}

// What the hooks of a probe saw. onReceive lets a test change the changed
// marker from inside receiveEvent(), to see when changeEvent() is decided.
struct HookLog
{
    // Keep leaves the marker as the codec set it, Clear assigns 0 and Set assigns 1. The
    // assignment is the last thing the probe's receiveEvent() does.
    enum class OnReceive { Keep, Clear, Set };

    int requests = 0;
    int receives = 0;
    int changes = 0;
    // Value and marker as they stood on entry to the last receiveEvent(), recorded before
    // onReceive alters the marker. They show what the codec had already done by then.
    QByteArray valueAtReceive;
    quint8 changedAtReceive = 0;
    OnReceive onReceive = OnReceive::Keep;
    // Optional; run by requestEvent() after the call has been counted. A test uses it to replace
    // the value in the middle of a read.
    std::function<void()> onRequest;
};

// A value object of any of the three kinds seen through bytes: the value and
// the typed slots as their raw or UTF-8 bytes, read and assigned directly the
// way a component does, bypassing the codec.
class Probe
{
public:
    // Tests own their probes through std::unique_ptr<Probe>, so the destructor must be virtual for
    // the zuObject part to be destroyed as well.
    virtual ~Probe() = default;
    // The same object seen as ObjectBase, through which tests reach the codec and the public
    // fields. The reference is valid only as long as the probe lives.
    virtual ObjectBase &object() = 0;
    virtual QByteArray value() const = 0;
    virtual void setValue(const QByteArray &b) = 0;
    // The slot number is not checked; anything outside 1 to 4 would index past the pointer table
    // in slotPtr().
    virtual QByteArray typed(int slot) const = 0; // slot 1..4
    virtual void setTyped(int slot, const QByteArray &b) = 0;
    virtual bool valueIsStorage() const = 0;

    HookLog hooks;
};

// Joins the value object under test with the type-free Probe interface, so that one test body
// serves the three types. The base depends on T, therefore its members must be named through
// this-> to be found at all.
template <typename T> class ProbeObject : public zuObject<T>, public Probe
{
public:
    explicit ProbeObject(const T &initial) : zuObject<T>(initial) {}

    ObjectBase &object() override { return *this; }
    QByteArray value() const override { return toBytes(*this->valuePtr); }
    void setValue(const QByteArray &b) override { fromBytes(b, *this->valuePtr); }
    QByteArray typed(int slot) const override { return toBytes(*slotPtr(slot)); }
    void setTyped(int slot, const QByteArray &b) override
    {
        // Casting const away is allowed here because setTyped() runs on a non-const object;
        // slotPtr() is const only so that typed() can share it.
        fromBytes(b, *const_cast<T *>(slotPtr(slot)));
    }
    // True while the value pointer refers to the object's own storage, which is how construction()
    // expects a new object to be.
    bool valueIsStorage() const override { return this->valuePtr == &this->storage; }

    void requestEvent() override
    {
        // Counts before running the callback. The test for an empty callback is needed because
        // calling an empty std::function throws.
        ++hooks.requests;
        if (hooks.onRequest)
            hooks.onRequest();
    }
    void receiveEvent() override
    {
        // The snapshot must come before onReceive is applied; otherwise changedAtReceive would
        // show the probe's own assignment and not the marker left by the write.
        ++hooks.receives;
        hooks.valueAtReceive = value();
        hooks.changedAtReceive = this->changed;
        if (hooks.onReceive == HookLog::OnReceive::Clear)
            this->changed = 0;
        else if (hooks.onReceive == HookLog::OnReceive::Set)
            this->changed = 1;
    }
    void changeEvent() override { ++hooks.changes; }

private:
    const T *slotPtr(int slot) const
    {
        // Slots count from 1 and the table from 0, so slot 3 gives entry 2, typed3.
        const T *typedSlots[] = {&this->typed1, &this->typed2, &this->typed3, &this->typed4};
        return typedSlots[slot - 1];
    }
};

// A value that none of the tests' payloads equals, per kind.
QByteArray initialValue(Kind kind)
{
    switch (kind) {
    case ByteArrayKind:
        return hex("01 02");
    case TextKind:
        return QByteArray("COM19");
    case FloatKind:
        return hex("00 00 c0 3f"); // 1.5
    }
    return {};
}

// A value payload that decodes to exactly its own bytes and differs from
// initialValue().
QByteArray otherValue(Kind kind)
{
    switch (kind) {
    case ByteArrayKind:
        // Zero bytes at both ends: a codec that took the payload as zero-terminated would lose the
        // whole of it.
        return hex("00 ff 5c 00");
    case TextKind:
        // Five characters in seven UTF-8 bytes, so a codec that treated the bytes as single-byte
        // characters would be noticed.
        return QByteArray("Grüße");
    case FloatKind:
        return hex("00 00 80 3f"); // 1.0
    }
    return {};
}

// Builds a probe whose value starts as the given bytes, without going through the codec, so hooks
// and marker are untouched. For FloatKind the array must hold exactly four bytes. A number outside
// the enum gives a null pointer.
std::unique_ptr<Probe> makeProbe(Kind kind, const QByteArray &initial)
{
    switch (kind) {
    case ByteArrayKind:
        return std::make_unique<ProbeObject<QByteArray>>(initial);
    case TextKind:
        return std::make_unique<ProbeObject<QString>>(QString::fromUtf8(initial));
    case FloatKind: {
        float v = 0.0f;
        fromBytes(initial, v);
        return std::make_unique<ProbeObject<float>>(v);
    }
    }
    return nullptr;
}

std::unique_ptr<Probe> makeProbe(Kind kind)
{
    return makeProbe(kind, initialValue(kind));
}

// Converts a plain number, so that rows can count through the meta values and also go beyond both
// ends of 0 to 10, with -1 and 11.
ObjectBase::MetaValue meta(int index)
{
    return ObjectBase::MetaValue(index);
}

// Presence marks of the numbers -1 to 11.
QVector<bool> marks(const ObjectBase &object)
{
    // Entry i + 1 belongs to number i: entry 0 is -1, entry 1 is the value and entry 12 is 11.
    // Tests that change the expected marks depend on this shift.
    QVector<bool> result;
    for (int i = -1; i <= 11; ++i)
        result.append(object.testExtFlag(meta(i)));
    return result;
}

QString *textSlot(ObjectBase &object, int index)
{
    // The index must lie between Text1 and Text4, as it is not checked. The returned pointer
    // refers into the object and must not outlive it.
    QString *texts[] = {&object.text1, &object.text2, &object.text3, &object.text4};
    return texts[index - ObjectBase::Text1];
}

// Fills every attribute a read could append, so that a read that ignores the
// presence mark shows.
void fillAttributes(Probe &probe)
{
    // Fields are assigned directly and not through writeMeta(), because a write would set the very
    // presence marks that have to stay clear here.
    ObjectBase &o = probe.object();
    for (int slot = 1; slot <= 4; ++slot)
        probe.setTyped(slot, probe.value());
    o.text1 = QStringLiteral("one");
    o.text2 = QStringLiteral("two");
    o.text3 = QStringLiteral("three");
    o.text4 = QStringLiteral("four");
    o.number = 7;
    o.textList = QStringList{QStringLiteral("a"), QStringLiteral("b")};
}

// A component that binds whatever it is given.
class BindingComponent : public ComponentBase
{
public:
    BindingComponent() : ComponentBase(nullptr) { setName(QStringLiteral("binding")); }
    // Nothing to do on creation: the test calls bindObject() itself, at the moment it wants each
    // object bound.
    void onCreate() override {}
};

} // namespace

// Needed for Kind to serve as a test data column and in QFETCH. The macro must stand at global
// scope, where the unnamed namespace's Kind is still visible.
Q_DECLARE_METATYPE(Kind)

class TestZuObject : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls each of these slots by its declared name and runs the slot with the suffix
    // _data first to collect the rows. Renaming a test therefore means renaming both halves, or it
    // runs without its rows.
    void construction_data();
    void construction();

    void readWithoutPresenceMark_data();
    void readWithoutPresenceMark();
    void writeMarksPresent_data();
    void writeMarksPresent();

    void valueGates_data();
    void valueGates();
    void closedGateKeepsMarker_data();
    void closedGateKeepsMarker();
    void hooksRunAtTheirMoment_data();
    void hooksRunAtTheirMoment();
    void changeEventFollowsMarker_data();
    void changeEventFollowsMarker();
    void markerStaysUntilCleared_data();
    void markerStaysUntilCleared();

    void valueCodec_data();
    void valueCodec();
    void readsAppendInOrder_data();
    void readsAppendInOrder();

    void ungatedMetaValues_data();
    void ungatedMetaValues();
    void number_data();
    void number();
    void text_data();
    void text();
    void textList_data();
    void textList();
    void textListJoin_data();
    void textListJoin();

    void floatDecode_data();
    void floatDecode();
    void floatDecodeTypedSlot_data();
    void floatDecodeTypedSlot();
    void floatEncode_data();
    void floatEncode();

    void boundObjectLifetime_data();
    void boundObjectLifetime();
};

void TestZuObject::construction_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("emptySlot");

    // Only the float has a fixed width. Byte arrays and texts describe themselves with size 0, and
    // their typed slots start empty, while a float slot starts as the four zero bytes of 0.0.
    QTest::newRow("bytes") << ByteArrayKind << hex("00 7b 7d") << int(ObjectBase::ByteArrayType)
                           << 0 << QByteArray();
    QTest::newRow("text") << TextKind << QByteArray("COM19") << int(ObjectBase::TextType) << 0
                          << QByteArray();
    // The command frame relies on a float object encoding all four bytes.
    QTest::newRow("float") << FloatKind << hex("00 00 80 bf") << int(ObjectBase::RealType) << 4
                           << hex("00 00 00 00");
}

// Fixes the state a new object starts in, on which the other tests build: both gates closed,
// marker clear, typed slots at their default and the initial value in the object's own storage.
void TestZuObject::construction()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, initial);
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(QByteArray, emptySlot);

    auto probe = makeProbe(kind, initial);
    const ObjectBase &o = probe->object();
    QVERIFY(probe->valueIsStorage());
    QCOMPARE(probe->value(), initial);
    for (int slot = 1; slot <= 4; ++slot)
        QCOMPARE(probe->typed(slot), emptySlot);
    QCOMPARE(int(o.typeCode), typeCode);
    QCOMPARE(int(o.size), size);
    QCOMPARE(int(o.flags), 0);
    QCOMPARE(int(o.changed), 0);

    // Only the value is present at construction.
    QVector<bool> expected(13, false);
    // The marks start at number -1, so entry 1 is number 0, the value.
    expected[1] = true;
    QCOMPARE(marks(o), expected);
}

void TestZuObject::readWithoutPresenceMark_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("index");

    for (Kind kind : kKinds) {
        // Starts at 1 because number 0, the value, is marked present from construction and its
        // read would succeed. The row for -1 below and 11 here lie just outside the meta values
        // that carry data.
        for (int index = 1; index <= 11; ++index)
            QTest::addRow("%s/%d", kindName(kind), index) << kind << index;
        QTest::addRow("%s/-1", kindName(kind)) << kind << -1;
    }
}

void TestZuObject::readWithoutPresenceMark()
{
    QFETCH(Kind, kind);
    QFETCH(int, index);

    auto probe = makeProbe(kind);
    fillAttributes(*probe);
    ObjectBase &o = probe->object();
    // Both gates are opened so that a refused read can only come from the missing presence mark.
    o.flags = ObjectBase::Readable | ObjectBase::Writable;

    QByteArray out("prefix");
    QCOMPARE(o.readMeta(out, meta(index)), false);
    // Reads append to the buffer, so an intact prefix shows that the refused read neither added
    // bytes nor cleared what was there.
    QCOMPARE(out, QByteArray("prefix"));
    QCOMPARE(probe->hooks.requests, 0);
}

void TestZuObject::writeMarksPresent_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("readResult");

    // What readMeta returns for a present meta value.
    auto readResult = [](int index) {
        // The result does not tell whether bytes were appended. Typed1 to Typed4 report false
        // although their content is added, as ungatedMetaValues() checks, while -1 and 11 report
        // false and add nothing.
        return index == ObjectBase::Value || (index >= ObjectBase::Text1 && index <= 10);
    };
    for (Kind kind : kKinds) {
        // Closed and open gates give the same expectations, because the presence mark must not
        // depend on the flags.
        for (int flags : {0, int(ObjectBase::Readable | ObjectBase::Writable)}) {
            for (int index = -1; index <= 11; ++index) {
                QTest::addRow("%s/flags %02x/%d", kindName(kind), flags, index)
                    << kind << index << flags << readResult(index);
            }
        }
    }
}

void TestZuObject::writeMarksPresent()
{
    QFETCH(Kind, kind);
    QFETCH(int, index);
    QFETCH(int, flags);
    QFETCH(bool, readResult);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    o.flags = quint8(flags);
    // The marks are taken before the write, so the comparison after it allows exactly one
    // additional mark. For the value, which is marked already, nothing may change.
    QVector<bool> expected = marks(o);
    expected[index + 1] = true;

    // Numbers outside 0 to 10 are accepted and marked as well, even though there is no attribute
    // to store the payload in.
    QCOMPARE(o.writeMeta(otherValue(kind), meta(index)), true);
    QCOMPARE(marks(o), expected);

    QByteArray out;
    QCOMPARE(o.readMeta(out, meta(index)), readResult);
    if (index < 0 || index > 10)
        QCOMPARE(out, QByteArray());
}

void TestZuObject::valueGates_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("flags");

    // The expected results are derived from the Readable and Writable bits alone. Sets that differ
    // only in other bits must therefore behave alike.
    const int flagSets[] = {0x00, 0x01, 0x08, 0x09, 0x02, 0x04, 0x06, 0x03, 0x05, 0x0e, 0x0f};
    for (Kind kind : kKinds) {
        for (int flags : flagSets)
            QTest::addRow("%s/flags %02x", kindName(kind), flags) << kind << flags;
    }
}

void TestZuObject::valueGates()
{
    QFETCH(Kind, kind);
    QFETCH(int, flags);
    const bool readable = flags & ObjectBase::Readable;
    const bool writable = flags & ObjectBase::Writable;

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    o.flags = quint8(flags);

    QByteArray out("pre");
    // A closed read gate is not an error: the read still reports true, but it appends nothing and
    // does not run requestEvent().
    QCOMPARE(o.readMeta(out, ObjectBase::Value), true);
    QCOMPARE(out, QByteArray("pre") + (readable ? initialValue(kind) : QByteArray()));
    QCOMPARE(probe->hooks.requests, readable ? 1 : 0);

    // A closed write gate likewise reports true while the payload is dropped: value and marker
    // keep their state and neither receiveEvent() nor changeEvent() runs.
    QCOMPARE(o.writeMeta(otherValue(kind), ObjectBase::Value), true);
    QCOMPARE(probe->value(), writable ? otherValue(kind) : initialValue(kind));
    QCOMPARE(probe->hooks.receives, writable ? 1 : 0);
    QCOMPARE(probe->hooks.changes, writable ? 1 : 0);
    QCOMPARE(o.changed != 0, writable);
    QVERIFY(o.testExtFlag(ObjectBase::Value));
    // Repeated after the write to show that writing does not run requestEvent().
    QCOMPARE(probe->hooks.requests, readable ? 1 : 0);
}

void TestZuObject::closedGateKeepsMarker_data()
{
    QTest::addColumn<Kind>("kind");
    for (Kind kind : kKinds)
        QTest::newRow(kindName(kind)) << kind;
}

void TestZuObject::closedGateKeepsMarker()
{
    QFETCH(Kind, kind);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    o.flags = ObjectBase::Readable;
    // Starts with the marker set. valueGates() starts with it clear and so could not tell whether
    // a dropped write resets the marker.
    o.changed = 1;

    QCOMPARE(o.writeMeta(otherValue(kind), ObjectBase::Value), true);
    QCOMPARE(int(o.changed), 1);
    QCOMPARE(probe->value(), initialValue(kind));
    QCOMPARE(probe->hooks.receives, 0);
    QCOMPARE(probe->hooks.changes, 0);
}

void TestZuObject::hooksRunAtTheirMoment_data()
{
    // Same rows as that test, one per value type. The call also adds the column, so it must not be
    // added here again.
    closedGateKeepsMarker_data();
}

void TestZuObject::hooksRunAtTheirMoment()
{
    QFETCH(Kind, kind);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    o.flags = ObjectBase::Readable | ObjectBase::Writable;

    // requestEvent() runs before the value is encoded: what it stores is read.
    Probe *p = probe.get();
    probe->hooks.onRequest = [p, kind] { p->setValue(otherValue(kind)); };
    QByteArray out;
    QVERIFY(o.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, otherValue(kind));

    // receiveEvent() runs after the value is stored and the marker is set.
    QVERIFY(o.writeMeta(initialValue(kind), ObjectBase::Value));
    QCOMPARE(probe->hooks.receives, 1);
    QCOMPARE(probe->hooks.valueAtReceive, initialValue(kind));
    QVERIFY(probe->hooks.changedAtReceive != 0);
    // The request callback left otherValue() in the object, so writing initialValue() is a real
    // change and changeEvent() has to run.
    QCOMPARE(probe->hooks.changes, 1);
}

void TestZuObject::changeEventFollowsMarker_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("markerBefore");
    QTest::addColumn<bool>("valueDiffers");
    QTest::addColumn<int>("onReceive");
    QTest::addColumn<bool>("changeRuns");
    QTest::addColumn<bool>("markerAfter");

    // The columns carry plain ints because the nested enum is not declared as a meta type; the
    // test converts the number back.
    const int keep = int(HookLog::OnReceive::Keep);
    const int clear = int(HookLog::OnReceive::Clear);
    const int set = int(HookLog::OnReceive::Set);
    // In each row changeRuns equals markerAfter, as changeEvent() depends on the marker left after
    // receiveEvent() and not on the comparison itself. With a new value the marker goes from 0 to
    // 1; if the hook clears it, changeEvent() is skipped. With the same value it stays 0; if the
    // hook sets it, changeEvent() runs although nothing differs.
    for (Kind kind : kKinds) {
        const char *k = kindName(kind);
        QTest::addRow("%s/new value", k) << kind << false << true << keep << true << true;
        QTest::addRow("%s/same value", k) << kind << false << false << keep << false << false;
        QTest::addRow("%s/same value, marker set", k)
            << kind << true << false << keep << true << true;
        QTest::addRow("%s/new value, marker set", k)
            << kind << true << true << keep << true << true;
        QTest::addRow("%s/receive clears marker", k)
            << kind << false << true << clear << false << false;
        QTest::addRow("%s/receive sets marker", k) << kind << false << false << set << true << true;
    }
}

void TestZuObject::changeEventFollowsMarker()
{
    QFETCH(Kind, kind);
    QFETCH(bool, markerBefore);
    QFETCH(bool, valueDiffers);
    QFETCH(int, onReceive);
    QFETCH(bool, changeRuns);
    QFETCH(bool, markerAfter);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    // The read gate can stay closed, since the test looks at the value directly through the probe
    // and not through readMeta().
    o.flags = ObjectBase::Writable;
    o.changed = markerBefore ? 1 : 0;
    probe->hooks.onReceive = HookLog::OnReceive(onReceive);

    const QByteArray payload = valueDiffers ? otherValue(kind) : initialValue(kind);
    QCOMPARE(o.writeMeta(payload, ObjectBase::Value), true);
    QCOMPARE(probe->value(), payload);
    QCOMPARE(probe->hooks.receives, 1);
    QCOMPARE(probe->hooks.changes, changeRuns ? 1 : 0);
    QCOMPARE(o.changed != 0, markerAfter);
}

void TestZuObject::markerStaysUntilCleared_data()
{
    closedGateKeepsMarker_data();
}

// A write with an equal value does not clear the marker, it merely fails to set it. Over the four
// writes the changeEvent() count goes 1, 2, 2, 3: the second write finds the marker still set, the
// third finds it cleared and the value equal, and the fourth brings a different value.
void TestZuObject::markerStaysUntilCleared()
{
    QFETCH(Kind, kind);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    o.flags = ObjectBase::Writable;
    const HookLog &hooks = probe->hooks;

    QVERIFY(o.writeMeta(otherValue(kind), ObjectBase::Value));
    QCOMPARE(hooks.changes, 1);
    // The same value again, the marker not cleared in between.
    QVERIFY(o.writeMeta(otherValue(kind), ObjectBase::Value));
    QCOMPARE(hooks.changes, 2);
    QVERIFY(o.changed != 0);

    o.changed = 0; // as the framework does before it reports the change
    QVERIFY(o.writeMeta(otherValue(kind), ObjectBase::Value));
    // receiveEvent() has run for each of the three writes so far, whether or not the value
    // differed.
    QCOMPARE(hooks.receives, 3);
    QCOMPARE(hooks.changes, 2);
    QCOMPARE(int(o.changed), 0);

    QVERIFY(o.writeMeta(initialValue(kind), ObjectBase::Value));
    QCOMPARE(hooks.changes, 3);
    QVERIFY(o.changed != 0);
}

void TestZuObject::valueCodec_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("readBack");
    QTest::addColumn<bool>("changes");

    QTest::newRow("bytes/zero bytes kept")
        << ByteArrayKind << QByteArray() << bytes("a\0b\0", 4) << bytes("a\0b\0", 4) << true;
    QTest::newRow("bytes/stuffing bytes kept")
        << ByteArrayKind << QByteArray() << hex("7b 5c 7d") << hex("7b 5c 7d") << true;
    // An equal value is no change even when it is empty, while an empty payload over a value, in
    // the next row, empties the object and counts as one.
    QTest::newRow("bytes/empty over empty")
        << ByteArrayKind << QByteArray() << QByteArray() << QByteArray() << false;
    QTest::newRow("bytes/empty over value")
        << ByteArrayKind << hex("01") << QByteArray() << QByteArray() << true;
    QTest::newRow("bytes/same value")
        << ByteArrayKind << hex("01 02") << hex("01 02") << hex("01 02") << false;
    QTest::newRow("text/utf-8") << TextKind << QByteArray("COM19") << QByteArray("Привет")
                                << QByteArray("Привет") << true;
    // The value of a text object is every byte of the payload, zero bytes too.
    QTest::newRow("text/zero byte kept")
        << TextKind << QByteArray() << bytes("a\0b", 3) << bytes("a\0b", 3) << true;
    QTest::newRow("text/leading zero byte")
        << TextKind << QByteArray() << bytes("\0z", 2) << bytes("\0z", 2) << true;
    // The byte ff cannot occur in UTF-8. It is stored as the replacement character U+FFFD, so
    // reading gives that character's three bytes and not the original one.
    QTest::newRow("text/malformed")
        << TextKind << QByteArray() << hex("ff") << hex("ef bf bd") << true;
    QTest::newRow("text/same value")
        << TextKind << QByteArray("COM19") << QByteArray("COM19") << QByteArray("COM19") << false;
    QTest::newRow("float/1.0") << FloatKind << hex("00 00 00 00") << hex("00 00 80 3f")
                               << hex("00 00 80 3f") << true;
    // The two zeros are equal as floats, so the change reported here requires the comparison to go
    // by bytes.
    QTest::newRow("float/-0.0 over 0.0")
        << FloatKind << hex("00 00 00 00") << hex("00 00 00 80") << hex("00 00 00 80") << true;
    // The opposite case: a NaN is unequal to itself as a float, yet the same bytes must not count
    // as a change.
    QTest::newRow("float/same NaN")
        << FloatKind << hex("01 00 c0 7f") << hex("01 00 c0 7f") << hex("01 00 c0 7f") << false;
}

void TestZuObject::valueCodec()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, initial);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, readBack);
    QFETCH(bool, changes);

    auto probe = makeProbe(kind, initial);
    ObjectBase &o = probe->object();
    o.flags = ObjectBase::Readable | ObjectBase::Writable;

    QVERIFY(o.writeMeta(payload, ObjectBase::Value));
    QCOMPARE(o.changed != 0, changes);
    // Holds for the rows without a change too: an accepted write runs receiveEvent() regardless of
    // the comparison.
    QCOMPARE(probe->hooks.receives, 1);
    QByteArray out;
    QVERIFY(o.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, readBack);
}

void TestZuObject::readsAppendInOrder_data()
{
    closedGateKeepsMarker_data();
}

void TestZuObject::readsAppendInOrder()
{
    QFETCH(Kind, kind);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    // The write gate stays closed on purpose. It guards the value only, so the two writes below
    // still take effect.
    o.flags = ObjectBase::Readable;
    QVERIFY(o.writeMeta(hex("2a 00 00 00"), ObjectBase::Number));
    QVERIFY(o.writeMeta(QByteArray("x,y"), ObjectBase::TextList));

    QByteArray out("pre");
    QVERIFY(o.readMeta(out, ObjectBase::Value));
    QVERIFY(o.readMeta(out, ObjectBase::Number));
    QVERIFY(o.readMeta(out, ObjectBase::TextList));
    // Reading the value a second time shows that a read consumes nothing and that each one adds
    // its bytes at the end, without a separator or length.
    QVERIFY(o.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, QByteArray("pre") + initialValue(kind) + hex("2a 00 00 00") + "x,y" +
                      initialValue(kind));
}

void TestZuObject::ungatedMetaValues_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("readResult");

    for (Kind kind : kKinds) {
        // The test compares this index directly with slot numbers, which relies on Typed1 to
        // Typed4 being numbered 1 to 4.
        for (int index = ObjectBase::Typed1; index <= ObjectBase::Typed4; ++index) {
            QTest::addRow("%s/typed %d", kindName(kind), index)
                << kind << index << otherValue(kind) << false;
        }
        for (int index = ObjectBase::Text1; index <= ObjectBase::Text4; ++index) {
            // Text1 follows the value and the four typed slots as number 5, so subtracting 4 names
            // the texts 1 to 4.
            QTest::addRow("%s/text %d", kindName(kind), index - 4)
                << kind << index << QByteArray("Grüße") << true;
        }
        QTest::addRow("%s/number", kindName(kind))
            << kind << int(ObjectBase::Number) << hex("fe ff ff ff") << true;
        QTest::addRow("%s/text list", kindName(kind))
            << kind << int(ObjectBase::TextList) << QByteArray("x,,y") << true;
    }
}

// Meta values 1 to 10 pass whatever the flags say, and never touch the value,
// the changed marker or the hooks.
void TestZuObject::ungatedMetaValues()
{
    QFETCH(Kind, kind);
    QFETCH(int, index);
    QFETCH(QByteArray, payload);
    QFETCH(bool, readResult);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    o.flags = 0;
    // The old content is read from the probe because it depends on the type: an untouched float
    // slot gives four zero bytes, the others an empty array.
    QVector<QByteArray> typedBefore;
    for (int slot = 1; slot <= 4; ++slot)
        typedBefore.append(probe->typed(slot));

    QCOMPARE(o.writeMeta(payload, meta(index)), true);
    QCOMPARE(probe->value(), initialValue(kind));
    QCOMPARE(int(o.changed), 0);
    QCOMPARE(probe->hooks.receives, 0);
    QCOMPARE(probe->hooks.changes, 0);

    // Only the selected slot or text takes the payload.
    for (int slot = 1; slot <= 4; ++slot)
        QCOMPARE(probe->typed(slot), slot == index ? payload : typedBefore[slot - 1]);
    for (int t = ObjectBase::Text1; t <= ObjectBase::Text4; ++t)
        QCOMPARE(*textSlot(o, t), t == index ? QString::fromUtf8(payload) : QString());

    QByteArray out("pre");
    QCOMPARE(o.readMeta(out, meta(index)), readResult);
    // Checked for the typed slots as well: their bytes are appended although the read reports
    // false, so a caller cannot take false to mean that the buffer is unchanged.
    QCOMPARE(out, QByteArray("pre") + payload);
    QCOMPARE(probe->hooks.requests, 0);
}

void TestZuObject::number_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("positive");

    for (Kind kind : kKinds) {
        const char *k = kindName(kind);
        QTest::addRow("%s/5", k) << kind << hex("05 00 00 00") << 5 << true;
        // Positive means strictly greater than zero, so 0 and the negative numbers give false.
        QTest::addRow("%s/0", k) << kind << hex("00 00 00 00") << 0 << false;
        QTest::addRow("%s/-1", k) << kind << hex("ff ff ff ff") << -1 << false;
        QTest::addRow("%s/little-endian", k) << kind << hex("78 56 34 12") << 0x12345678 << true;
        QTest::addRow("%s/max", k) << kind << hex("ff ff ff 7f") << INT_MAX << true;
        QTest::addRow("%s/min", k) << kind << hex("00 00 00 80") << INT_MIN << false;
        // Only the first four bytes count. The trailing ff ff neither changes the 5 nor makes it
        // negative.
        QTest::addRow("%s/six bytes", k) << kind << hex("05 00 00 00 ff ff") << 5 << true;
        QTest::addRow("%s/six bytes, negative", k)
            << kind << hex("fe ff ff ff 01 00") << -2 << false;
        // A short payload is completed with zero bytes, not with the old number.
        QTest::addRow("%s/two bytes", k) << kind << hex("ff ff") << 0xffff << true;
        // There is no sign extension: the single byte 80 becomes 128, which is positive, and not
        // -128.
        QTest::addRow("%s/one byte", k) << kind << hex("80") << 0x80 << true;
        QTest::addRow("%s/empty", k) << kind << QByteArray() << 0 << false;
    }
}

void TestZuObject::number()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, payload);
    QFETCH(int, number);
    QFETCH(bool, positive);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    // No byte of this pattern is 00 or ff, so old content left behind by a short payload shows: ff
    // ff must give 0x0000ffff, not 0xa5a5ffff.
    o.number = qint32(0xa5a5a5a5);
    // Starts as the opposite of the expected result, so the write has to set the field in either
    // direction.
    o.numberPositive = !positive;

    QCOMPARE(o.writeMeta(payload, ObjectBase::Number), true);
    QCOMPARE(o.number, number);
    QCOMPARE(o.numberPositive, positive);

    const qint32 n = number;
    // The expected bytes are built by shifting, lowest byte first, independently of the byte order
    // of the machine. For -2 this gives fe ff ff ff. The shift works on the unsigned value so that
    // no sign bits are involved.
    QByteArray expected(4, '\0');
    for (int i = 0; i < 4; ++i)
        expected[i] = char((quint32(n) >> (8 * i)) & 0xffu);
    QByteArray out("pre");
    QCOMPARE(o.readMeta(out, ObjectBase::Number), true);
    QCOMPARE(out, QByteArray("pre") + expected);
}

void TestZuObject::text_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("text");

    const QChar bad(0xfffd);
    struct Row
    {
        const char *name;
        QByteArray payload;
        QString text;
    };
    // A text ends at the first zero byte, unlike the value of a text object, which keeps them.
    // What precedes it is decoded as UTF-8, and the number of replacement characters is part of
    // the expectation: a lone d0 gives one, while c0 af and the cut-off e2 82 give two each.
    const QVector<Row> rows{
        {"up to zero byte", hex("61 62 00 63 64"), QStringLiteral("ab")},
        {"trailing zero byte", hex("61 62 00"), QStringLiteral("ab")},
        {"leading zero byte", hex("00 61 62"), QString()},
        {"empty", QByteArray(), QString()},
        {"utf-8", QByteArray("Привет, мир"), QStringLiteral("Привет, мир")},
        {"invalid byte", hex("61 ff 62"), QStringLiteral("a") + bad + QStringLiteral("b")},
        {"cut sequence", hex("d0"), QString(bad)},
        {"overlong", hex("c0 af"), QString(2, bad)},
        {"cut before zero byte", hex("78 e2 82 00 79"), QStringLiteral("x") + QString(2, bad)},
    };
    // The slot moves on with every row and is not reset between types. With nine rows per type and
    // four slots, the same payload meets another slot each time: the first row uses Text1 for
    // bytes, Text2 for text and Text3 for float.
    int index = ObjectBase::Text1;
    for (Kind kind : kKinds) {
        for (const Row &row : rows) {
            QTest::addRow("%s/text %d/%s", kindName(kind), index - 4, row.name)
                << kind << index << row.payload << row.text;
            index = index == ObjectBase::Text4 ? ObjectBase::Text1 : index + 1;
        }
    }
}

void TestZuObject::text()
{
    QFETCH(Kind, kind);
    QFETCH(int, index);
    QFETCH(QByteArray, payload);
    QFETCH(QString, text);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    *textSlot(o, index) = QStringLiteral("old text");

    QCOMPARE(o.writeMeta(payload, meta(index)), true);
    QCOMPARE(*textSlot(o, index), text);

    QByteArray out("pre");
    QCOMPARE(o.readMeta(out, meta(index)), true);
    // Reading encodes the stored text, not the received payload: 61 ff 62 comes back as 61 ef bf
    // bd 62, and whatever followed a zero byte is gone.
    QCOMPARE(out, QByteArray("pre") + text.toUtf8());
}

void TestZuObject::textList_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QByteArray>("readBack");

    const QString bad(QChar(0xfffd));
    struct Row
    {
        const char *name;
        QByteArray payload;
        QStringList list;
        QByteArray readBack;
    };
    // The payload is cut at the first zero byte and then split at commas, with empty parts kept.
    // So "a,b", a zero byte and ",c" give two parts, and an empty payload gives a list with one
    // empty part, not an empty list. No other character separates.
    const QVector<Row> rows{
        {"empty part", hex("61 2c 2c 62"), {"a", "", "b"}, hex("61 2c 2c 62")},
        {"empty payload", QByteArray(), {""}, QByteArray()},
        {"single comma", QByteArray(","), {"", ""}, QByteArray(",")},
        {"one part", QByteArray("a"), {"a"}, QByteArray("a")},
        {"trailing comma", QByteArray("a,"), {"a", ""}, QByteArray("a,")},
        {"leading comma", QByteArray(",a"), {"", "a"}, QByteArray(",a")},
        {"other separators", QByteArray("a;b c"), {"a;b c"}, QByteArray("a;b c")},
        {"up to zero byte", bytes("a,b\0,c", 6), {"a", "b"}, QByteArray("a,b")},
        {"utf-8", QByteArray("Ä,öß"), {"Ä", "öß"}, QByteArray("Ä,öß")},
        {"malformed", hex("61 ff 2c 62"), {"a" + bad, "b"}, hex("61 ef bf bd 2c 62")},
    };
    for (Kind kind : kKinds) {
        for (const Row &row : rows) {
            QTest::addRow("%s/%s", kindName(kind), row.name)
                << kind << row.payload << row.list << row.readBack;
        }
    }
}

void TestZuObject::textList()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, list);
    QFETCH(QByteArray, readBack);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    // Two old parts, so that a write which appended to the list instead of replacing it would
    // fail.
    o.textList = QStringList{QStringLiteral("old"), QStringLiteral("list")};

    QCOMPARE(o.writeMeta(payload, ObjectBase::TextList), true);
    QCOMPARE(o.textList, list);

    QByteArray out("pre");
    QCOMPARE(o.readMeta(out, ObjectBase::TextList), true);
    QCOMPARE(out, QByteArray("pre") + readBack);
}

void TestZuObject::textListJoin_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QByteArray>("joined");
    QTest::addColumn<QStringList>("reread");

    for (Kind kind : kKinds) {
        const char *k = kindName(kind);
        // A list without parts and a list with one empty part both encode to nothing. They cannot
        // be told apart afterwards, and both come back as one empty part.
        QTest::addRow("%s/no parts", k) << kind << QStringList() << QByteArray() << QStringList{""};
        QTest::addRow("%s/one empty part", k)
            << kind << QStringList{""} << QByteArray() << QStringList{""};
        QTest::addRow("%s/two empty parts", k)
            << kind << QStringList{"", ""} << QByteArray(",") << QStringList{"", ""};
        // A part that holds a comma comes back as two parts.
        QTest::addRow("%s/comma in part", k)
            << kind << QStringList{"a,b", "c"} << QByteArray("a,b,c") << QStringList{"a", "b", "c"};
        QTest::addRow("%s/utf-8", k) << kind << QStringList{"COM1", "Порт"}
                                     << QByteArray("COM1,Порт") << QStringList{"COM1", "Порт"};
    }
}

void TestZuObject::textListJoin()
{
    QFETCH(Kind, kind);
    QFETCH(QStringList, list);
    QFETCH(QByteArray, joined);
    QFETCH(QStringList, reread);

    auto probe = makeProbe(kind);
    ObjectBase &o = probe->object();
    o.textList = list;
    // Assigning the list directly does not mark it present; without this call readMeta() would
    // report false and append nothing.
    o.setExtFlag(ObjectBase::TextList);

    QByteArray out;
    QCOMPARE(o.readMeta(out, ObjectBase::TextList), true);
    QCOMPARE(out, joined);

    QVERIFY(o.writeMeta(out, ObjectBase::TextList));
    QCOMPARE(o.textList, reread);
}

// The expectations follow one rule. A payload of exactly `size` bytes is copied and float bytes
// beyond it stay. With any other length, only the two extending type codes store anything: they
// copy as many bytes as payload and `size` both allow, then fill the rest of the four. The fill is
// zero, except under SignExtended when the payload's last byte has its top bit set; then it comes
// from the same positions of 00 00 80 bf, the bytes of -1.0. The result compares the copied bytes
// only.
void TestZuObject::floatDecode_data()
{
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("result");

    const int real = ObjectBase::RealType;
    const int sign = ObjectBase::SignExtended;
    const int zero = ObjectBase::ZeroExtended;
    const QByteArray zeros = hex("00 00 00 00");
    const QByteArray one = hex("00 00 80 3f");
    const QByteArray mixed = hex("aa bb cc dd");

    // Exactly `size` bytes are taken under every type code.
    QTest::newRow("real/1.0") << real << 4 << zeros << one << one << true;
    QTest::newRow("real/1.0 again") << real << 4 << one << one << one << false;
    QTest::newRow("type 0/4 bytes") << 0 << 4 << mixed << one << one << true;
    QTest::newRow("type 0xff/4 bytes") << 0xff << 4 << mixed << one << one << true;
    QTest::newRow("zero/4 bytes") << zero << 4 << mixed << one << one << true;
    QTest::newRow("sign/4 bytes, top bit")
        << sign << 4 << zeros << hex("01 02 03 84") << hex("01 02 03 84") << true;
    QTest::newRow("real/only last byte differs")
        << real << 4 << hex("00 00 80 3f") << hex("00 00 80 bf") << hex("00 00 80 bf") << true;

    // Short payloads.
    QTest::newRow("zero/01 82") << zero << 4 << mixed << hex("01 82") << hex("01 82 00 00") << true;
    // The last byte 82 has its top bit set, so positions 2 and 3 are taken from 00 00 80 bf and
    // become 80 bf. In the next row the last byte is 02 and they become zero.
    QTest::newRow("sign/01 82") << sign << 4 << mixed << hex("01 82") << hex("01 82 80 bf") << true;
    QTest::newRow("sign/01 02") << sign << 4 << mixed << hex("01 02") << hex("01 02 00 00") << true;
    // One byte is copied and positions 1 to 3 come from the pattern, giving 00 80 bf behind the
    // ff.
    QTest::newRow("sign/ff alone") << sign << 4 << zeros << hex("ff") << hex("ff 00 80 bf") << true;
    QTest::newRow("real/01 82") << real << 4 << mixed << hex("01 82") << mixed << false;
    QTest::newRow("type 0/01 82") << 0 << 4 << mixed << hex("01 82") << mixed << false;
    QTest::newRow("byte array type/01 82")
        << int(ObjectBase::ByteArrayType) << 4 << mixed << hex("01 82") << mixed << false;
    QTest::newRow("text type/01 82")
        << int(ObjectBase::TextType) << 4 << mixed << hex("01 82") << mixed << false;
    // Only the supplied bytes are compared.
    QTest::newRow("zero/1.0 to 0.0 by 00 00") << zero << 4 << one << hex("00 00") << zeros << false;
    // The stored float does change, from 01 82 00 00 to 01 82 80 bf, but the two supplied bytes
    // match the old ones, so no change is reported.
    QTest::newRow("sign/leading bytes equal")
        << sign << 4 << hex("01 82 00 00") << hex("01 82") << hex("01 82 80 bf") << false;
    // With no bytes supplied there is nothing to compare and no last byte to take a sign from:
    // both extending codes clear the float without reporting a change.
    QTest::newRow("zero/empty") << zero << 4 << mixed << QByteArray() << zeros << false;
    QTest::newRow("sign/empty") << sign << 4 << mixed << QByteArray() << zeros << false;
    QTest::newRow("real/empty") << real << 4 << mixed << QByteArray() << mixed << false;

    // Long payloads are cut to `size` bytes; the last byte still picks the fill.
    QTest::newRow("zero/six bytes")
        << zero << 4 << zeros << hex("01 02 03 04 05 06") << hex("01 02 03 04") << true;
    // The last byte 86 asks for the negative fill, but four bytes have been copied already and no
    // position is left to fill.
    QTest::newRow("sign/six bytes")
        << sign << 4 << zeros << hex("01 02 03 04 05 86") << hex("01 02 03 04") << true;
    QTest::newRow("sign/six bytes equal")
        << sign << 4 << hex("01 02 03 04") << hex("01 02 03 04 05 86") << hex("01 02 03 04")
        << false;
    QTest::newRow("real/six bytes")
        << real << 4 << mixed << hex("01 02 03 04 05 06") << mixed << false;
    // Without extension the length must match exactly. One byte too many rejects the payload, even
    // though its first four bytes would make a complete float.
    QTest::newRow("real/five bytes")
        << real << 4 << mixed << hex("00 00 80 3f 00") << mixed << false;

    // A declared width below four bytes.
    QTest::newRow("sign/size 2, 2 bytes")
        << sign << 2 << mixed << hex("01 02") << hex("01 02 cc dd") << true;
    QTest::newRow("real/size 2, 2 bytes")
        << real << 2 << mixed << hex("01 02") << hex("01 02 cc dd") << true;
    QTest::newRow("real/size 2, 4 bytes") << real << 2 << mixed << one << mixed << false;
    QTest::newRow("sign/size 2, 1 byte")
        << sign << 2 << zeros << hex("81") << hex("81 00 80 bf") << true;
    // The fill follows the payload's last byte, also beyond the declared width.
    QTest::newRow("sign/size 2, 3 bytes, last negative")
        << sign << 2 << zeros << hex("01 02 83") << hex("01 02 80 bf") << true;
    QTest::newRow("sign/size 2, 3 bytes, last positive")
        << sign << 2 << zeros << hex("01 82 03") << hex("01 82 00 00") << true;
    QTest::newRow("zero/size 2, 3 bytes")
        << zero << 2 << mixed << hex("01 02 03") << hex("01 02 00 00") << true;
    // One byte is copied and equals the old one, so no change is reported although the other three
    // bytes turn to zero.
    QTest::newRow("zero/size 1, 4 bytes")
        << zero << 1 << mixed << hex("aa 02 03 04") << hex("aa 00 00 00") << false;
}

void TestZuObject::floatDecode()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, after);
    QFETCH(bool, result);

    // The starting bytes are set through the constructor. Type code and size must be overwritten
    // after it, as construction describes the object as a four-byte RealType.
    auto probe = makeProbe(FloatKind, before);
    ObjectBase &o = probe->object();
    o.flags = ObjectBase::Writable;
    o.typeCode = quint8(typeCode);
    o.size = quint16(size);

    // True is expected for rejected lengths too, and receiveEvent() still runs once. Only the
    // marker and changeEvent() show whether the bytes were found different.
    QCOMPARE(o.writeMeta(payload, ObjectBase::Value), true);
    // Compared as spaced hex, so that a failure prints readable bytes. The probe gives all four
    // bytes of the float whatever `size` says, which makes untouched and filled positions visible.
    QCOMPARE(probe->value().toHex(' '), after.toHex(' '));
    QCOMPARE(o.changed != 0, result);
    QCOMPARE(probe->hooks.receives, 1);
    QCOMPARE(probe->hooks.changes, result ? 1 : 0);
}

void TestZuObject::floatDecodeTypedSlot_data()
{
    // Shares the rows so that value and typed slots are held to the same rule. The result column
    // is left unread by the test.
    floatDecode_data();
}

// The typed slots decode alike; their result is not used.
void TestZuObject::floatDecodeTypedSlot()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, after);

    // The value starts with bytes that no row uses, so a write landing in the value instead of the
    // slot cannot go unnoticed.
    auto probe = makeProbe(FloatKind, hex("00 00 c0 3f"));
    ObjectBase &o = probe->object();
    o.typeCode = quint8(typeCode);
    o.size = quint16(size);
    for (int slot = 1; slot <= 4; ++slot)
        probe->setTyped(slot, before);

    // Typed3 has a neighbour on either side. All four slots start with the same bytes, so the
    // checks on 1, 2 and 4 reveal a write to the wrong slot.
    QCOMPARE(o.writeMeta(payload, ObjectBase::Typed3), true);
    QCOMPARE(probe->typed(3).toHex(' '), after.toHex(' '));
    QCOMPARE(probe->typed(1), before);
    QCOMPARE(probe->typed(2), before);
    QCOMPARE(probe->typed(4), before);
    QCOMPARE(probe->value(), hex("00 00 c0 3f"));
    QCOMPARE(int(o.changed), 0);
    QCOMPARE(probe->hooks.receives, 0);
    QCOMPARE(probe->hooks.changes, 0);
}

void TestZuObject::floatEncode_data()
{
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");

    const int real = ObjectBase::RealType;
    QTest::newRow("1.0") << real << 4 << hex("00 00 80 3f") << hex("00 00 80 3f");
    QTest::newRow("-0.0") << real << 4 << hex("00 00 00 80") << hex("00 00 00 80");
    // The bits must pass through unchanged. A step that turned this into a quiet NaN would set the
    // top fraction bit and give 01 00 c0 7f.
    QTest::newRow("signalling NaN") << real << 4 << hex("01 00 80 7f") << hex("01 00 80 7f");
    QTest::newRow("-inf") << real << 4 << hex("00 00 80 ff") << hex("00 00 80 ff");
    QTest::newRow("denormal") << real << 4 << hex("01 00 00 00") << hex("01 00 00 00");
    QTest::newRow("type code ignored")
        << int(ObjectBase::SignExtended) << 4 << hex("00 00 80 bf") << hex("00 00 80 bf");
    // The first `size` bytes in memory order are written, so size 2 takes 01 02. The number of
    // bytes is the smaller of `size` and four.
    QTest::newRow("size 2") << real << 2 << hex("01 02 03 04") << hex("01 02");
    QTest::newRow("size 1") << real << 1 << hex("01 02 03 04") << hex("01");
    QTest::newRow("size 0") << real << 0 << hex("01 02 03 04") << QByteArray();
    // Never past the one float, whatever the description says.
    QTest::newRow("size 8") << real << 8 << hex("01 02 03 04") << hex("01 02 03 04");
}

void TestZuObject::floatEncode()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);

    auto probe = makeProbe(FloatKind, value);
    ObjectBase &o = probe->object();
    o.flags = ObjectBase::Readable;
    o.typeCode = quint8(typeCode);
    o.size = quint16(size);
    probe->setTyped(2, value);
    // The slot was filled directly, so its presence mark has to be set by hand before it can be
    // read.
    o.setExtFlag(ObjectBase::Typed2);

    QByteArray out("pre");
    QCOMPARE(o.readMeta(out, ObjectBase::Value), true);
    QCOMPARE(out.toHex(' '), (QByteArray("pre") + encoded).toHex(' '));

    out = "pre";
    // The typed slot is encoded with the same length limit as the value, and false is its normal
    // result even though the bytes are appended.
    QCOMPARE(o.readMeta(out, ObjectBase::Typed2), false);
    QCOMPARE(out.toHex(' '), (QByteArray("pre") + encoded).toHex(' '));
}

void TestZuObject::boundObjectLifetime_data()
{
    closedGateKeepsMarker_data();
}

// Objects and components may end in either order; neither is left pointing
// at the other.
void TestZuObject::boundObjectLifetime()
{
    QFETCH(Kind, kind);

    // Declared before the objects, so it is destroyed after them. At the end of the test the
    // second object therefore leaves a component that is still alive.
    BindingComponent component;
    auto first = makeProbe(kind);
    first->object().name = QStringLiteral("value");
    component.bindObject(first->object());
    QCOMPARE(component.findObject(QStringLiteral("value")), &first->object());
    QCOMPARE(first->object().owner(), &component);

    // Destroying a bound object has to remove it from its component, both from the list and from
    // the lookup by name.
    first.reset();
    QVERIFY(component.boundObjects().isEmpty());
    QCOMPARE(component.findObject(QStringLiteral("value")), nullptr);

    // The name is free again.
    auto second = makeProbe(kind);
    second->object().name = QStringLiteral("value");
    component.bindObject(second->object());
    QCOMPARE(component.findObject(QStringLiteral("value")), &second->object());

    auto survivor = makeProbe(kind);
    survivor->object().name = QStringLiteral("survivor");
    // Created on the heap so that it can be deleted while the object bound to it lives on, which
    // is the reverse order of the first half.
    auto *shortLived = new BindingComponent;
    shortLived->bindObject(survivor->object());
    delete shortLived;
    QCOMPARE(survivor->object().owner(), nullptr);
    // An object whose component is gone must still accept an event without reaching for its former
    // owner, and keep it pending.
    survivor->object().setEvent();
    QVERIFY(survivor->object().eventPending());
}

// Runs the tests with a QCoreApplication, so no display is needed. The include that follows brings
// in the generated meta-object code, required because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestZuObject)

#include "tst_zuobject.moc"
