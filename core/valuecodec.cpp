/*
 * Converts values between JSON and the little-endian bytes of an object. encode() first turns a
 * JSON string or number into text and then lets valueformat's parse() make the bytes, so that both
 * spellings end in one parser. decode() goes the other way, choosing the form of "value" by the
 * type's kind and width and falling back to hexadecimal text where the length does not fit. The
 * only state is the process-wide annotator, which decode() asks about values of kind Bytes alone.
 */
#include "core/valuecodec.h"

#include "core/vocabulary.h"

#include <QLocale>
#include <QtEndian>

#include <cmath>

namespace core {

namespace {

constexpr int kFloatBytes = 4;
constexpr int kMaxIntegerBytes = 8;
// A JSON number as valueformat::parse() reads it, and as a reason shows it:
// the shortest decimal that reads back as the same double.
constexpr int kDoubleDigits = QLocale::FloatingPointShortest;
const QString kUnknownText = QStringLiteral("(unknown)");

// A function-local static is built at its first use, so an annotator can be installed from any
// point of a program's start without depending on the order in which files initialise their
// globals.
JsonAnnotator &annotator()
{
    static JsonAnnotator installed;
    return installed;
}

// Returns false so that a caller can refuse in one return statement; a null `reason` is allowed.
bool refuse(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

} // namespace

ValueType valueType(const zu::ModuleDescription::Object &object, qint32 meta)
{
    ValueType type;
    // Sets the width as well as the kind, so it must run before typeName(), which needs both:
    // SignedInteger with width 2 gives "int16".
    type.kind = zu::valueformat::kindOf(object, meta, &type.width);
    type.name = typeName(type.kind, type.width);
    return type;
}

ValueType bytesType()
{
    return ValueType{zu::valueformat::Bytes, 0, typeName(zu::valueformat::Bytes, 0)};
}

// On refusal *bytes keeps what it held; it is assigned only after the last check.
bool encode(const ValueType &type, const QJsonValue &value, QByteArray *bytes, QString *reason,
            EncodePolicy policy)
{
    using namespace zu::valueformat;
    QString text;
    if (value.isString()) {
        text = value.toString();
    } else if (value.isDouble()) {
        const double number = value.toDouble();
        switch (type.kind) {
        case Float:
            text = QString::number(number, 'g', kDoubleDigits);
            break;
        case SignedInteger:
        case UnsignedInteger:
            // The test for finiteness is needed beside floor(), because the floor of infinity is
            // infinity and would pass as whole. 2.5 is refused here.
            if (!std::isfinite(number) || std::floor(number) != number)
                return refuse(reason, QStringLiteral("%1 is not an integer")
                                          .arg(QString::number(number, 'g', kDoubleDigits)));
            // Comes before the cast below, which is undefined for a double out of qint64's range.
            // The bound itself, 2^53, passes.
            if (std::fabs(number) > kMaxExactJsonInteger)
                return refuse(reason, QStringLiteral("%1 is past 2^53; give an integer past 2^53 "
                                                     "as a decimal string")
                                          .arg(QString::number(number, 'f', 0)));
            // Printing by way of qint64 gives plain digits without an exponent, and turns -0.0
            // into "0".
            text = QString::number(qint64(number));
            break;
        case Text:
            return refuse(reason, QStringLiteral("a text takes a string"));
        case Bytes:
            return refuse(reason, QStringLiteral("bytes take a string of hexadecimal digit pairs"));
        }
    } else {
        return refuse(reason, QStringLiteral("a value is a number or a string"));
    }
    QByteArray out;
    QString error;
    if (!parse(text, type.kind, type.width, out, &error))
        return refuse(reason, error);
    // Looks at the parsed bytes rather than the text, so that a value that is not finite is caught
    // however it was spelled.
    if (type.kind == Float && !policy.allowNonFinite && out.size() == kFloatBytes &&
        !std::isfinite(qFromLittleEndian<float>(out.constData())))
        return refuse(reason, QStringLiteral("%1 is not a finite number").arg(text.trimmed()));
    *bytes = out;
    return true;
}

// A wrong length is no failure: "type", "value" and "text" are always present, and "note" says
// what did not fit.
QJsonObject decode(const ValueType &type, const QByteArray &bytes)
{
    using namespace zu::valueformat;
    QJsonObject json{{field::type, type.name}};
    switch (type.kind) {
    case Float:
        if (bytes.size() == kFloatBytes) {
            json.insert(field::value, floatJson(qFromLittleEndian<float>(bytes.constData())));
        } else {
            json.insert(field::value, hexText(bytes));
            json.insert(
                field::note,
                QStringLiteral("%1 bytes, a float has %2").arg(bytes.size()).arg(kFloatBytes));
        }
        break;
    case SignedInteger:
    case UnsignedInteger:
        // The width must also lie in 1..8, as integerJson() works in 64 bits. Three bytes for an
        // int32 give "value" as three hexadecimal pairs and the note "3 bytes, expected 4".
        if (bytes.size() == type.width && type.width >= 1 && type.width <= kMaxIntegerBytes) {
            json.insert(field::value, integerJson(bytes, type.kind == SignedInteger));
        } else {
            json.insert(field::value, hexText(bytes));
            json.insert(field::note,
                        QStringLiteral("%1 bytes, expected %2").arg(bytes.size()).arg(type.width));
        }
        break;
    case Text:
        // Sequences that are not valid UTF-8 become replacement characters, so this text need not
        // encode back to the same bytes.
        json.insert(field::value, QString::fromUtf8(bytes));
        break;
    case Bytes: {
        json.insert(field::value, hexText(bytes));
        const QJsonObject extra = jsonAnnotation(bytes);
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            // The annotator cannot replace "type" or "value"; a "text" from it is overwritten
            // after the switch.
            if (!json.contains(it.key()))
                json.insert(it.key(), it.value());
        }
        break;
    }
    }
    json.insert(field::text, format(bytes, type.kind, type.width));
    return json;
}

QJsonObject unknownValue(const ValueType &type)
{
    return QJsonObject{{field::type, type.name},
                       {field::value, QJsonValue(QJsonValue::Null)},
                       {field::text, kUnknownText}};
}

QJsonValue floatJson(float value)
{
    // JSON has no number for these, hence the strings.
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // Widening the float directly would expose its rounding: 0.1f would show as
    // 0.10000000149011612 instead of 0.1.
    return zu::valueformat::formatFloat(value).toDouble();
}

QJsonValue integerJson(const QByteArray &bytes, bool isSigned)
{
    const quint64 maxExact = quint64(kMaxExactJsonInteger);
    if (!isSigned) {
        const quint64 raw = zu::valueformat::unsignedFromLittleEndian(bytes);
        return raw <= maxExact ? QJsonValue(double(raw)) : QJsonValue(QString::number(raw));
    }
    const qint64 value = zu::valueformat::signedFromLittleEndian(bytes);
    // Negating in unsigned arithmetic avoids the overflow that -value has for the smallest qint64,
    // whose magnitude comes out as 2^63. For -5 the cast gives 2^64 - 5, and zero minus that wraps
    // to 5.
    const quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
    return magnitude <= maxExact ? QJsonValue(double(value)) : QJsonValue(QString::number(value));
}

QString hexText(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QString() : zu::valueformat::toHex(bytes);
}

void setJsonAnnotator(JsonAnnotator installed)
{
    annotator() = std::move(installed);
}

QJsonObject jsonAnnotation(const QByteArray &bytes)
{
    // Calling an empty std::function throws, so none installed means no extra members.
    return annotator() ? annotator()(bytes) : QJsonObject();
}

} // namespace core
