#pragma once

#include "zutools/moduledescription.h"
#include "zutools/valueformat.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>

// Values between JSON and an object's bytes, one codec and one policy for
// every front-end (docs/api.md, "Values"). Stateless but for the
// process-wide JSON annotator below.
namespace core {

// The type of what is read or written: the object's own for meta 0 and the
// typed slots, text, int32 or bytes for the other meta values.
struct ValueType
{
    zu::valueformat::Kind kind = zu::valueformat::Bytes;
    int width = 0; // bytes of a float or an integer; 0 otherwise
    QString name;  // typeName(kind, width)
};
ValueType valueType(const zu::ModuleDescription::Object &object, qint32 meta = 0);
ValueType bytesType();

struct EncodePolicy
{
    bool allowNonFinite = false; // zuhost's --allow-nonfinite; never over MQTT or HTTP
};

// JSON -> bytes. A string is read as `zuhost write` reads its word, for
// every kind; a number is taken for a float, and for an integer when whole
// and within 2^53. Refusal reasons come without the "COMPONENT.OBJECT: "
// prefix (the resolver adds it).
bool encode(const ValueType &type, const QJsonValue &value, QByteArray *bytes, QString *reason,
            EncodePolicy policy = {});
// bytes -> "type", "value", "text", "note" for a wrong length, and what the
// annotator adds ("frame").
QJsonObject decode(const ValueType &type, const QByteArray &bytes);
// "type", "value": null, "text": "(unknown)".
QJsonObject unknownValue(const ValueType &type);
// The shortest decimal number that reads back as `value`; "nan", "inf", "-inf".
QJsonValue floatJson(float value);
// A number up to 2^53 in magnitude, else a decimal string.
QJsonValue integerJson(const QByteArray &bytes, bool isSigned);
// Upper-case hexadecimal pairs separated by blanks, "7B 00 3F"; "" for none.
QString hexText(const QByteArray &bytes);

// Extra members for the JSON of a byte value, such as {"frame": {..}}; none
// until a program installs one (an empty function removes it). Installed
// once at a program's start, before any value is decoded.
using JsonAnnotator = std::function<QJsonObject(const QByteArray &bytes)>;
void setJsonAnnotator(JsonAnnotator annotator);
QJsonObject jsonAnnotation(const QByteArray &bytes);

} // namespace core
