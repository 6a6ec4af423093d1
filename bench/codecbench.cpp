// The meta-value codec: readMeta and writeMeta of meta value 0 (the value)
// for the three value types, each against a reference that moves the same
// bytes without the codec (no presence mark, gate, hook or virtual call).

#include "benchmain.h"
#include "objects/zuobject.h"
#include "tests/support/testbytes.h"

#include <QByteArray>
#include <QString>

#include <cstring>

namespace {

// Values of the kind the system carries: a drive value, a motor command
// frame, a serial port name. Writes alternate between two values so that
// every write changes the value.
constexpr float kFloats[] = {0.5f, 0.25f};
const QByteArray kFrames[] = {QByteArray::fromHex("7B00 0000 3F00 0080 3E03 7D"),
                              QByteArray::fromHex("7B00 0080 3E00 0000 3F03 7D")};
const QString kTexts[] = {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")};
constexpr int kOutCapacityBytes = 64; // room for every encoding above

using zutest::floatBytes;

// A value object the host may read and write.
template <typename T>
void openUp(zuObject<T> &object)
{
    object.name = QStringLiteral("bench");
    object.flags |= ObjectBase::Readable | ObjectBase::Writable;
}

// ---- readMeta(Value) -------------------------------------------------------
// The array is emptied in place (its capacity kept) before each read, as a
// caller collecting replies would; the reference appends the value's bytes.

// The codec's read of an object holding `initial`.
template <typename T>
void readValue(benchmark::State &state, const T &initial)
{
    zuObject<T> object(initial);
    openUp(object);
    QByteArray out;
    out.reserve(kOutCapacityBytes);
    for (auto _ : state) {
        out.resize(0);
        const bool result = object.readMeta(out, ObjectBase::Value);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out.constData());
    }
}

void BM_ReadFloat(benchmark::State &state)
{
    readValue(state, kFloats[0]);
}
BENCHMARK(BM_ReadFloat);

void BM_ReadFloatReference(benchmark::State &state)
{
    float value = kFloats[0];
    QByteArray out;
    out.reserve(kOutCapacityBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        out.resize(0);
        out.append(reinterpret_cast<const char *>(&value), int(sizeof value));
        benchmark::DoNotOptimize(out.constData());
    }
}
BENCHMARK(BM_ReadFloatReference);

void BM_ReadByteArray(benchmark::State &state)
{
    readValue(state, kFrames[0]);
}
BENCHMARK(BM_ReadByteArray);

void BM_ReadByteArrayReference(benchmark::State &state)
{
    const QByteArray value = kFrames[0];
    QByteArray out;
    out.reserve(kOutCapacityBytes);
    for (auto _ : state) {
        out.resize(0);
        out.append(value);
        benchmark::DoNotOptimize(out.constData());
    }
}
BENCHMARK(BM_ReadByteArrayReference);

void BM_ReadString(benchmark::State &state)
{
    readValue(state, kTexts[0]);
}
BENCHMARK(BM_ReadString);

void BM_ReadStringReference(benchmark::State &state)
{
    const QString value = kTexts[0];
    QByteArray out;
    out.reserve(kOutCapacityBytes);
    for (auto _ : state) {
        out.resize(0);
        out.append(value.toUtf8());
        benchmark::DoNotOptimize(out.constData());
    }
}
BENCHMARK(BM_ReadStringReference);

// ---- writeMeta(Value) ------------------------------------------------------
// Each write stores the other of two values; the reference compares and
// stores the same way without the codec.

// What a write benchmark keeps alive after each write: the stored value, or
// the data of a stored array or string.
float &stored(zuObject<float> &object)
{
    return *object.valuePtr;
}

const char *stored(zuObject<QByteArray> &object)
{
    return object.valuePtr->constData();
}

const QChar *stored(zuObject<QString> &object)
{
    return object.valuePtr->constData();
}

// The codec's writes into an object, alternating between the two payloads.
template <typename T>
void writeValue(benchmark::State &state, const QByteArray (&payloads)[2])
{
    zuObject<T> object;
    openUp(object);
    unsigned i = 0;
    for (auto _ : state) {
        const bool result = object.writeMeta(payloads[i++ & 1u], ObjectBase::Value);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(stored(object));
    }
}

void BM_WriteFloat(benchmark::State &state)
{
    const QByteArray payloads[] = {floatBytes(kFloats[0]), floatBytes(kFloats[1])};
    writeValue<float>(state, payloads);
}
BENCHMARK(BM_WriteFloat);

void BM_WriteFloatReference(benchmark::State &state)
{
    float value = 0.0f;
    const QByteArray payloads[] = {floatBytes(kFloats[0]), floatBytes(kFloats[1])};
    unsigned i = 0;
    for (auto _ : state) {
        const QByteArray &in = payloads[i++ & 1u];
        bool changed = false;
        if (in.size() == int(sizeof value)) {
            changed = std::memcmp(&value, in.constData(), sizeof value) != 0;
            std::memcpy(&value, in.constData(), sizeof value);
        }
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_WriteFloatReference);

void BM_WriteByteArray(benchmark::State &state)
{
    writeValue<QByteArray>(state, kFrames);
}
BENCHMARK(BM_WriteByteArray);

void BM_WriteByteArrayReference(benchmark::State &state)
{
    QByteArray value;
    unsigned i = 0;
    for (auto _ : state) {
        const QByteArray &in = kFrames[i++ & 1u];
        const bool changed = value != in;
        if (changed)
            value = in;
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(value.constData());
    }
}
BENCHMARK(BM_WriteByteArrayReference);

void BM_WriteString(benchmark::State &state)
{
    const QByteArray payloads[] = {kTexts[0].toUtf8(), kTexts[1].toUtf8()};
    writeValue<QString>(state, payloads);
}
BENCHMARK(BM_WriteString);

void BM_WriteStringReference(benchmark::State &state)
{
    QString value;
    const QByteArray payloads[] = {kTexts[0].toUtf8(), kTexts[1].toUtf8()};
    unsigned i = 0;
    for (auto _ : state) {
        const QByteArray &in = payloads[i++ & 1u];
        const QString decoded = QString::fromUtf8(in.constData(), in.size());
        const bool changed = decoded != value;
        if (changed)
            value = decoded;
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(value.constData());
    }
}
BENCHMARK(BM_WriteStringReference);

} // namespace

int main(int argc, char **argv)
{
    return bench::runAndReport(
        argc, argv, "meta-value codec, meta value 0",
        {
            {"readMeta float", "BM_ReadFloat", "BM_ReadFloatReference"},
            {"readMeta QByteArray (11 bytes)", "BM_ReadByteArray", "BM_ReadByteArrayReference"},
            {"readMeta QString (12 characters)", "BM_ReadString", "BM_ReadStringReference"},
            {"writeMeta float", "BM_WriteFloat", "BM_WriteFloatReference"},
            {"writeMeta QByteArray (11 bytes)", "BM_WriteByteArray", "BM_WriteByteArrayReference"},
            {"writeMeta QString (12 characters)", "BM_WriteString", "BM_WriteStringReference"},
        });
}
