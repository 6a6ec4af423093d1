#include "fuzzcheck.h"

#include "objects/zuobject.h"

#include <QString>
#include <QStringList>
#include <QtEndian>

#include <cstring>
#include <type_traits>

// Input: flags (u8), typeCode (u8), size (u16 LE), options (u8: bit 0 clears
// the changed marker after every write, as the framework does), then up to
// kMaxRecords records of meta number (i32 LE), payload length (u8) and payload.

namespace {

using gorvyfuzz::InputReader;

constexpr char kSentinel[] = "\x01sentinel\x02";
// More records find nothing new and only slow every run down.
constexpr int kMaxRecords = 32;

// A value object whose hooks are counted.
template <typename T>
class Probe : public zuObject<T>
{
public:
    void requestEvent() override { ++requests; }
    void receiveEvent() override { ++receives; }
    void changeEvent() override { ++changes; }

    int requests = 0;
    int receives = 0;
    int changes = 0;
};

QString decodedText(const QByteArray &payload)
{
    const int end = payload.indexOf('\0');
    return QString::fromUtf8(payload.constData(), end < 0 ? payload.size() : end);
}

bool isMetaValue(int index)
{
    return index >= 0 && index < ObjectBase::MetaValueCount;
}

// The bytes the codec gives for one T.
QByteArray encoded(const QByteArray &value, quint16) { return value; }
QByteArray encoded(const QString &value, quint16) { return value.toUtf8(); }
QByteArray encoded(float value, quint16 size)
{
    return QByteArray(reinterpret_cast<const char *>(&value), qMin<int>(size, int(sizeof(float))));
}

// The T a payload written into `old` must leave behind.
QByteArray expectedAfterWrite(const QByteArray &, const QByteArray &payload, const ObjectBase &)
{
    return payload;
}
QString expectedAfterWrite(const QString &, const QByteArray &payload, const ObjectBase &)
{
    return QString::fromUtf8(payload.constData(), payload.size());
}
float expectedAfterWrite(float old, const QByteArray &payload, const ObjectBase &object)
{
    const int s = qMin<int>(object.size, int(sizeof(float)));
    const int n = payload.size();
    float result = old;
    if (n != s) {
        if (object.typeCode == ObjectBase::ZeroExtended) {
            result = 0.0f;
        } else if (object.typeCode == ObjectBase::SignExtended) {
            const bool negative = n > 0 && (quint8(payload.at(n - 1)) & 0x80u) != 0;
            result = negative ? -1.0f : 0.0f;
        } else {
            return old;
        }
    }
    std::memcpy(&result, payload.constData(), size_t(qMin(n, s)));
    return result;
}

// Whether a write of meta value 0 must report a change (and so set the marker).
bool expectedDifference(const QByteArray &old, const QByteArray &payload, const ObjectBase &)
{
    return old != payload;
}
bool expectedDifference(const QString &old, const QByteArray &payload, const ObjectBase &)
{
    return old != QString::fromUtf8(payload.constData(), payload.size());
}
bool expectedDifference(float old, const QByteArray &payload, const ObjectBase &object)
{
    const int s = qMin<int>(object.size, int(sizeof(float)));
    const int n = payload.size();
    if (n != s && object.typeCode != ObjectBase::ZeroExtended
        && object.typeCode != ObjectBase::SignExtended)
        return false;
    return std::memcmp(&old, payload.constData(), size_t(qMin(n, s))) != 0;
}

// Equality bit for bit, so that NaNs and -0.0 count.
bool same(const QByteArray &x, const QByteArray &y) { return x == y; }
bool same(const QString &x, const QString &y) { return x == y; }
bool same(float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }

template <typename T>
T &typedSlot(Probe<T> &object, int index)
{
    T *slot[] = {&object.typed1, &object.typed2, &object.typed3, &object.typed4};
    return *slot[index - ObjectBase::Typed1];
}

QString &textSlot(ObjectBase &object, int index)
{
    QString *slot[] = {&object.text1, &object.text2, &object.text3, &object.text4};
    return *slot[index - ObjectBase::Text1];
}

// The bytes readMeta(index) must append to a marked object, and its result.
template <typename T>
QByteArray expectedRead(Probe<T> &object, int index, bool *result)
{
    *result = true;
    switch (index) {
    case ObjectBase::Value:
        return (object.flags & ObjectBase::Readable) ? encoded(*object.valuePtr, object.size)
                                                     : QByteArray();
    case ObjectBase::Typed1:
    case ObjectBase::Typed2:
    case ObjectBase::Typed3:
    case ObjectBase::Typed4:
        *result = false;
        return encoded(typedSlot(object, index), object.size);
    case ObjectBase::Text1:
    case ObjectBase::Text2:
    case ObjectBase::Text3:
    case ObjectBase::Text4:
        return textSlot(object, index).toUtf8();
    case ObjectBase::Number: {
        char bytes[4];
        qToLittleEndian(object.number, bytes);
        return QByteArray(bytes, 4);
    }
    case ObjectBase::TextList:
        return object.textList.join(QLatin1Char(',')).toUtf8();
    default:
        *result = false;
        return QByteArray();
    }
}

// readMeta of `index`: appends exactly what it should behind what `out` held,
// runs requestEvent only for a readable value, and marks nothing.
template <typename T>
void checkRead(Probe<T> &object, int index)
{
    const auto meta = static_cast<ObjectBase::MetaValue>(index);
    const bool marked = object.testExtFlag(meta);
    bool expectedResult = false;
    const QByteArray expected = marked ? expectedRead(object, index, &expectedResult) : QByteArray();
    const int requestsBefore = object.requests;

    QByteArray out(kSentinel);
    const bool result = object.readMeta(out, meta);
    GORVY_FUZZ_CHECK(result == expectedResult);
    GORVY_FUZZ_CHECK(out == QByteArray(kSentinel) + expected);
    GORVY_FUZZ_CHECK(object.testExtFlag(meta) == marked);
    const bool runsRequest = marked && index == ObjectBase::Value && (object.flags & ObjectBase::Readable);
    GORVY_FUZZ_CHECK(object.requests == requestsBefore + (runsRequest ? 1 : 0));
}

// One writeMeta: what it stores, which marks and hooks it touches, its result.
template <typename T>
void checkWrite(Probe<T> &object, int index, const QByteArray &payload)
{
    const auto meta = static_cast<ObjectBase::MetaValue>(index);
    const T oldValue = *object.valuePtr;
    const quint8 oldChanged = object.changed;
    const int receivesBefore = object.receives;
    const int changesBefore = object.changes;
    const bool writesValue = index == ObjectBase::Value && (object.flags & ObjectBase::Writable);
    T oldTyped{};
    if (index >= ObjectBase::Typed1 && index <= ObjectBase::Typed4)
        oldTyped = typedSlot(object, index);

    GORVY_FUZZ_CHECK(object.writeMeta(payload, meta));
    GORVY_FUZZ_CHECK(object.testExtFlag(meta));
    GORVY_FUZZ_CHECK(object.valuePtr == &object.storage);

    if (writesValue) {
        GORVY_FUZZ_CHECK(same(*object.valuePtr, expectedAfterWrite(oldValue, payload, object)));
        const bool setsMarker = oldChanged != 0 || expectedDifference(oldValue, payload, object);
        GORVY_FUZZ_CHECK((object.changed != 0) == setsMarker);
        GORVY_FUZZ_CHECK(object.receives == receivesBefore + 1);
        GORVY_FUZZ_CHECK(object.changes == changesBefore + (setsMarker ? 1 : 0));
        return;
    }
    GORVY_FUZZ_CHECK(same(*object.valuePtr, oldValue));
    GORVY_FUZZ_CHECK(object.changed == oldChanged);
    GORVY_FUZZ_CHECK(object.receives == receivesBefore && object.changes == changesBefore);

    switch (index) {
    case ObjectBase::Typed1:
    case ObjectBase::Typed2:
    case ObjectBase::Typed3:
    case ObjectBase::Typed4:
        GORVY_FUZZ_CHECK(same(typedSlot(object, index), expectedAfterWrite(oldTyped, payload, object)));
        break;
    case ObjectBase::Text1:
    case ObjectBase::Text2:
    case ObjectBase::Text3:
    case ObjectBase::Text4:
        GORVY_FUZZ_CHECK(textSlot(object, index) == decodedText(payload));
        break;
    case ObjectBase::Number: {
        char bytes[4] = {};
        std::memcpy(bytes, payload.constData(), size_t(qMin(payload.size(), 4)));
        GORVY_FUZZ_CHECK(object.number == qFromLittleEndian<qint32>(bytes));
        GORVY_FUZZ_CHECK(object.numberPositive == (object.number > 0));
        break;
    }
    case ObjectBase::TextList:
        GORVY_FUZZ_CHECK(!object.textList.isEmpty());
        GORVY_FUZZ_CHECK(object.textList.join(QLatin1Char(',')) == decodedText(payload));
        break;
    default:
        break;
    }
}

template <typename T>
void run(const uint8_t *data, size_t size)
{
    InputReader in(data, size);
    Probe<T> object;
    GORVY_FUZZ_CHECK(object.valuePtr == &object.storage);
    object.flags = in.u8();
    object.typeCode = in.u8();
    object.size = in.u16();
    const bool frameworkClears = (in.u8() & 0x01) != 0;

    for (int records = 0; records < kMaxRecords && !in.atEnd(); ++records) {
        const int index = in.i32();
        const QByteArray payload = in.bytes(in.u8());
        checkWrite(object, index, payload);
        if (frameworkClears)
            object.changed = 0;
        for (int read = 0; read < ObjectBase::MetaValueCount; ++read)
            checkRead(object, read);
        if (!isMetaValue(index))
            checkRead(object, index);
    }
}

} // namespace

// The meta-value codec of all three value object types: any sequence of
// writeMeta calls with any meta number and payload, each followed by readMeta
// of all eleven meta values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run<QByteArray>(data, size);
    run<QString>(data, size);
    run<float>(data, size);
    return 0;
}
