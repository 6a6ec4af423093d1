/*
 * Translates the enums of the dialect to their words and back, and defines the JSON member names.
 * Operations and statuses each have one table, which nameIn() and valueIn() search in opposite
 * directions, so the two directions cannot disagree. A miss is reported by the result, a null
 * string or nullopt. Wire codes and value kinds go one way only, through switches.
 */
#include "core/vocabulary.h"

#include "zutools/zuwire.h"

namespace core {

namespace field {
// The extern declarations in the header give these constants external linkage. They are
// initialised at program start in no set order relative to other files, so a global object
// elsewhere must not read them in its constructor.
const QString op = QStringLiteral("op");
const QString ops = QStringLiteral("ops");
const QString component = QStringLiteral("component");
const QString object = QStringLiteral("object");
const QString meta = QStringLiteral("meta");
const QString value = QStringLiteral("value");
const QString a = QStringLiteral("a");
const QString b = QStringLiteral("b");
const QString deadline = QStringLiteral("deadline");
const QString status = QStringLiteral("status");
const QString reason = QStringLiteral("reason");
const QString results = QStringLiteral("results");
const QString type = QStringLiteral("type");
const QString text = QStringLiteral("text");
const QString frame = QStringLiteral("frame");
const QString note = QStringLiteral("note");
const QString ms = QStringLiteral("ms");
const QString seq = QStringLiteral("seq");
const QString ts = QStringLiteral("ts");
} // namespace field

namespace {

constexpr int kBitsPerByte = 8;

// Holds a plain character pointer rather than a QString so that the tables can be constexpr.
template <typename T> struct Named
{
    T value;
    const char *name;
};

// A new Op needs a row here: without one opName() gives a null string and opFromName() does not
// know its word. The same holds for Status and the table below.
constexpr Named<Op> kOpNames[] = {
    {Op::Read, "read"}, {Op::Write, "write"}, {Op::Describe, "describe"},
    {Op::Ping, "ping"}, {Op::Drive, "drive"},
};

constexpr Named<Status> kStatusNames[] = {
    {Status::Ok, "ok"},
    {Status::UnknownComponent, "unknown-component"},
    {Status::UnknownObject, "unknown-object"},
    {Status::NotReadable, "not-readable"},
    {Status::NotWritable, "not-writable"},
    {Status::Malformed, "malformed"},
    {Status::TooLarge, "too-large"},
    {Status::BadRequest, "bad-request"},
    {Status::ModuleAbsent, "module-absent"},
    {Status::Timeout, "timeout"},
    {Status::Expired, "expired"},
    {Status::Mismatch, "mismatch"},
};

template <typename T, size_t N> QString nameIn(const Named<T> (&table)[N], T value)
{
    for (const Named<T> &entry : table) {
        if (entry.value == value)
            return QLatin1String(entry.name);
    }
    return QString();
}

// The match is exact and case-sensitive: "read" is found, "Read" is not.
template <typename T, size_t N>
std::optional<T> valueIn(const Named<T> (&table)[N], const QString &name)
{
    for (const Named<T> &entry : table) {
        if (name == QLatin1String(entry.name))
            return entry.value;
    }
    return std::nullopt;
}

} // namespace

QString opName(Op op)
{
    return nameIn(kOpNames, op);
}

std::optional<Op> opFromName(const QString &name)
{
    return valueIn(kOpNames, name);
}

QString statusName(Status status)
{
    return nameIn(kStatusNames, status);
}

std::optional<Status> statusFromName(const QString &name)
{
    return valueIn(kStatusNames, name);
}

// Takes the raw byte, since a module may send a code outside the enum. BadRequest and the statuses
// declared after it have no wire code here and are never returned.
Status statusFromWire(quint8 code)
{
    switch (code) {
    case zu::wire::Ok:
        return Status::Ok;
    case zu::wire::UnknownComponent:
        return Status::UnknownComponent;
    case zu::wire::UnknownObject:
        return Status::UnknownObject;
    case zu::wire::NotReadable:
        return Status::NotReadable;
    case zu::wire::NotWritable:
        return Status::NotWritable;
    case zu::wire::Malformed:
        return Status::Malformed;
    case zu::wire::TooLarge:
        return Status::TooLarge;
    }
    return Status::Malformed;
}

// The width counts bytes and the name bits, so width 4 gives "int32" or "uint32". Other kinds
// ignore the width.
QString typeName(zu::valueformat::Kind kind, int width)
{
    switch (kind) {
    case zu::valueformat::Float:
        return QStringLiteral("float");
    case zu::valueformat::SignedInteger:
        return QStringLiteral("int%1").arg(width * kBitsPerByte);
    case zu::valueformat::UnsignedInteger:
        return QStringLiteral("uint%1").arg(width * kBitsPerByte);
    case zu::valueformat::Text:
        return QStringLiteral("text");
    case zu::valueformat::Bytes:
        break;
    }
    return QStringLiteral("bytes");
}

} // namespace core
