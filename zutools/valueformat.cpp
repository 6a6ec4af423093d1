/*
 * Turns the bytes of a value into text and typed text back into bytes. kindOf() comes first: from
 * type code, size and meta value it picks a kind and a width, which the caller hands on to parse()
 * or format(). Integers and floats are little-endian, and format() checks their length before it
 * reads them. Escaped text is built in one walk over its code points, where needsEscape() decides
 * what may stay raw. The installed annotator is the one piece of shared state and has no lock.
 */
#include "valueformat.h"

#include "objectbase.h"

#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int kFloatBytes = 4;
constexpr int kNumberBytes = 4;     // meta value 9: signed 32-bit
constexpr int kMaxIntegerBytes = 8; // widest integer zuhost parses
constexpr int kMaxFloatChars = 64;

// Indexed by meta value, so the order must follow ObjectBase::MetaValue: parseMeta() returns the
// index of the name it finds. A count raised without a name added here would leave a null pointer
// at the end.
const char *const kMetaNames[ObjectBase::MetaValueCount] = {
    "Value", "Typed1", "Typed2", "Typed3", "Typed4",   "Text1",
    "Text2", "Text3",  "Text4",  "Number", "TextList",
};

// The letter joiners (ZWNJ, ZWJ): format characters that shape words and
// emoji, hiding or reordering nothing.
constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kLastLatin1 = 0xFF;
constexpr char32_t kLastBmp = 0xFFFF;

// One arg() call fills in both texts, so a "%1" inside an annotator's note stays as it is instead
// of being replaced.
QString withNote(const QByteArray &bytes, const QString &note)
{
    return QStringLiteral("%1 (%2)").arg(zu::valueformat::toHex(bytes), note);
}

// The name of a kind of value; integers by their width in bytes.
QString kindName(zu::valueformat::Kind kind, int width)
{
    switch (kind) {
    case zu::valueformat::Float:
        return QStringLiteral("float");
    case zu::valueformat::SignedInteger:
        return QStringLiteral("int%1").arg(width * 8);
    case zu::valueformat::UnsignedInteger:
        return QStringLiteral("uint%1").arg(width * 8);
    case zu::valueformat::Text:
        return QStringLiteral("text");
    case zu::valueformat::Bytes:
        break;
    }
    return QStringLiteral("bytes");
}

zu::valueformat::Annotator &annotator()
{
    static zu::valueformat::Annotator installed;
    return installed;
}

} // namespace

namespace zu::valueformat {

void setAnnotator(Annotator a)
{
    annotator() = std::move(a);
}

// The range tests rely on Value to Typed4 and Text1 to Text4 being consecutive numbers. Type code
// and size matter only for the first range: meta value 9 is a signed integer of 4 bytes even on a
// text object.
Kind kindOf(quint8 typeCode, quint16 size, qint32 meta, int *width)
{
    int w = 0;
    Kind kind = Bytes;
    if (meta >= ObjectBase::Value && meta <= ObjectBase::Typed4) {
        switch (typeCode) {
        case ObjectBase::RealType:
            kind = Float;
            w = kFloatBytes;
            break;
        case ObjectBase::SignExtended:
        case ObjectBase::ZeroExtended:
            // An integer of size 0 or above 8 does not fit the 64-bit arithmetic below and stays
            // Bytes with width 0. Size 2 gives width 2, named int16 or uint16.
            if (size >= 1 && size <= kMaxIntegerBytes) {
                kind = typeCode == ObjectBase::SignExtended ? SignedInteger : UnsignedInteger;
                w = size;
            }
            break;
        case ObjectBase::TextType:
            kind = Text;
            break;
        default:
            kind = Bytes;
            break;
        }
    } else if ((meta >= ObjectBase::Text1 && meta <= ObjectBase::Text4) ||
               meta == ObjectBase::TextList) {
        kind = Text;
    } else if (meta == ObjectBase::Number) {
        kind = SignedInteger;
        w = kNumberBytes;
    }
    if (width)
        *width = w;
    return kind;
}

Kind kindOf(const ModuleDescription::Object &object, qint32 meta, int *width)
{
    return kindOf(object.typeCode, object.size, meta, width);
}

QString typeName(quint8 typeCode, quint16 size)
{
    int width = 0;
    const Kind kind = kindOf(typeCode, size, ObjectBase::Value, &width);
    // The type code is added when the kind fell back to Bytes, for an unknown code or an
    // unsupported integer size, to tell such an object from a real byte array.
    if (kind != Bytes || typeCode == ObjectBase::ByteArrayType)
        return kindName(kind, width);
    return QStringLiteral("bytes (type code %1)").arg(typeCode);
}

QString typeName(const ModuleDescription::Object &object)
{
    return typeName(object.typeCode, object.size);
}

QString typeName(const ModuleDescription::Object &object, qint32 meta)
{
    if (meta >= ObjectBase::Value && meta <= ObjectBase::Typed4)
        return typeName(object);
    int width = 0;
    const Kind kind = kindOf(object, meta, &width);
    return kindName(kind, width);
}

QString accessName(quint8 flags)
{
    QStringList names;
    if (flags & ObjectBase::Readable)
        names << QStringLiteral("readable");
    if (flags & ObjectBase::Writable)
        names << QStringLiteral("writable");
    return names.isEmpty() ? QStringLiteral("neither readable nor writable")
                           : names.join(QLatin1String(", "));
}

QString idText(quint32 id)
{
    return QLatin1String("0x") + QStringLiteral("%1").arg(id, 8, 16, QLatin1Char('0')).toUpper();
}

// Each branch finishes its checks before it touches `out`, so a failed parse leaves the caller's
// bytes as they were. For the integer kinds `width` must be 1 to 8, as kindOf() gives it; the
// shifts below do not hold for other widths.
bool parse(const QString &text, Kind kind, int width, QByteArray &out, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };

    switch (kind) {
    case Float: {
        QByteArray ascii = text.trimmed().toLatin1();
        // from_chars takes a '-' but no '+'; one '+' before the digits is
        // what people and printf write for a positive value.
        if (ascii.startsWith('+') && ascii.size() > 1 && ascii.at(1) != '-' && ascii.at(1) != '+')
            ascii.remove(0, 1);
        float value = 0.0f;
        const char *const end = ascii.constData() + ascii.size();
        const auto [ptr, ec] = std::from_chars(ascii.constData(), end, value);
        // `ptr` must reach the end, else "1.5x" would pass as 1.5. This test precedes the range
        // test, so "1e99" is reported as out of range and "1e99x" as no number.
        if (ascii.isEmpty() || ec == std::errc::invalid_argument || ptr != end)
            return fail(QStringLiteral("'%1' is not a number").arg(text));
        if (ec == std::errc::result_out_of_range)
            return fail(QStringLiteral("%1 is out of the range of a float").arg(text));
        char bytes[kFloatBytes];
        qToLittleEndian(value, bytes);
        out = QByteArray(bytes, qMin(width, kFloatBytes));
        return true;
    }
    case SignedInteger:
    case UnsignedInteger: {
        const QString t = text.trimmed();
        // The sign is taken off and the rest read as an unsigned magnitude, so one path serves the
        // full 64-bit range and signed hexadecimal such as "-0x10".
        const bool negative = t.startsWith(QLatin1Char('-'));
        const QString digits = negative || t.startsWith(QLatin1Char('+')) ? t.mid(1) : t;
        bool ok = false;
        const quint64 magnitude = digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                                      ? digits.mid(2).toULongLong(&ok, 16)
                                      : digits.toULongLong(&ok, 10);
        if (!ok || digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1Char('+')))
            return fail(QStringLiteral("'%1' is not an integer").arg(text));
        const int bits = width * 8;
        quint64 raw = 0;
        if (kind == UnsignedInteger) {
            // Shifting a 64-bit value by 64 is undefined, so width 8 takes its limit from
            // numeric_limits; width 2 gives 65535.
            const quint64 max =
                bits >= 64 ? std::numeric_limits<quint64>::max() : (quint64(1) << bits) - 1;
            if (negative || magnitude > max)
                return fail(QStringLiteral("%1 is out of the range 0 to %2").arg(text).arg(max));
            raw = magnitude;
        } else {
            // The negative side reaches one further: width 1 allows -128 to 127. For "-128" the
            // magnitude 128 passes, 0 - 128 wraps modulo 2^64 and the byte written is 0x80.
            // Hexadecimal is a magnitude too, so "0xFF" is out of range for an int8.
            const quint64 maxPositive = (quint64(1) << (bits - 1)) - 1;
            const quint64 maxNegative = quint64(1) << (bits - 1);
            if (magnitude > (negative ? maxNegative : maxPositive))
                return fail(QStringLiteral("%1 is out of the range -%2 to %3")
                                .arg(text)
                                .arg(maxNegative)
                                .arg(maxPositive));
            raw = negative ? quint64(0) - magnitude : magnitude;
        }
        out.clear();
        // Lowest byte first: 4660 (0x1234) with width 2 becomes 34 12.
        for (int i = 0; i < width; ++i)
            out.append(char(quint8(raw >> (8 * i))));
        return true;
    }
    case Text:
        out = text.toUtf8();
        return true;
    case Bytes:
        return parseHex(text, out, error);
    }
    return fail(QStringLiteral("unknown value kind"));
}

QString format(const QByteArray &bytes, Kind kind, int width)
{
    switch (kind) {
    case Float: {
        // qFromLittleEndian() reads four bytes whatever the array holds, so the length has to be
        // checked first.
        if (bytes.size() != kFloatBytes)
            return withNote(
                bytes,
                QStringLiteral("%1 bytes, a float has %2").arg(bytes.size()).arg(kFloatBytes));
        return formatFloat(qFromLittleEndian<float>(bytes.constData()));
    }
    case SignedInteger:
    case UnsignedInteger: {
        // Besides a wrong length this catches a width that kindOf() would not give, and so keeps
        // the shift counts in the two conversion functions between 0 and 56.
        if (bytes.size() != width || width < 1 || width > kMaxIntegerBytes)
            return withNote(bytes,
                            QStringLiteral("%1 bytes, expected %2").arg(bytes.size()).arg(width));
        return kind == UnsignedInteger ? QString::number(unsignedFromLittleEndian(bytes))
                                       : QString::number(signedFromLittleEndian(bytes));
    }
    case Text:
        return quote(QString::fromUtf8(bytes));
    case Bytes: {
        const QString note = annotator() ? annotator()(bytes) : QString();
        return note.isEmpty() ? toHex(bytes) : withNote(bytes, note);
    }
    }
    return toHex(bytes);
}

QString formatValue(const QByteArray &bytes, quint8 typeCode, quint16 size)
{
    int width = 0;
    const Kind kind = kindOf(typeCode, size, ObjectBase::Value, &width);
    return format(bytes, kind, width);
}

quint64 unsignedFromLittleEndian(const QByteArray &bytes)
{
    quint64 raw = 0;
    // The cast to quint8 keeps a byte of 0x80 or more from being sign-extended over the higher
    // bits. The caller must pass at most 8 bytes.
    for (int i = 0; i < bytes.size(); ++i)
        raw |= quint64(quint8(bytes.at(i))) << (8 * i);
    return raw;
}

// Moves the value's top bit up to bit 63 and shifts back arithmetically, which copies the sign
// down: the single byte FE is shifted by 56 and comes back as -2. An empty array would mean a
// shift by 64, so at least one byte is required.
qint64 signedFromLittleEndian(const QByteArray &bytes)
{
    const int unusedBits = 64 - 8 * int(bytes.size());
    return qint64(unsignedFromLittleEndian(bytes) << unusedBits) >> unusedBits;
}

QString toHex(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return QStringLiteral("(empty)");
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

bool parseHex(const QString &text, QByteArray &out, QString *error)
{
    QString digits;
    for (const QChar c : text) {
        // Blanks and colons are dropped wherever they stand, even inside a pair: "1 2" is the
        // single byte 12. Text without any digit gives an empty array and counts as success.
        if (c.isSpace() || c == QLatin1Char(':'))
            continue;
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))) {
            if (error)
                *error =
                    QStringLiteral("'%1' is not hexadecimal: '%2' is no hex digit").arg(text, c);
            return false;
        }
        digits.append(c);
    }
    // fromHex() would take an odd count and fill in the missing half itself, so it is refused
    // before that call.
    if (digits.size() % 2 != 0) {
        if (error)
            *error = QStringLiteral("'%1' is not hexadecimal: an odd number of digits").arg(text);
        return false;
    }
    out = QByteArray::fromHex(digits.toLatin1());
    return true;
}

bool needsEscape(char32_t codePoint)
{
    switch (QChar::category(uint(codePoint))) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    case QChar::Other_Format:
        return codePoint != kZeroWidthNonJoiner && codePoint != kZeroWidthJoiner;
    default:
        return false;
    }
}

namespace {

// Calls `each` with every code point of `text`, where it starts and the
// UTF-16 units it takes (a surrogate pair joined; a lone surrogate is a code
// point of its own).
template <typename Each> void forEachCodePoint(const QString &text, Each each)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            each(char32_t(QChar::surrogateToUcs4(c, text.at(i + 1))), i, 2);
            // Skips the low surrogate just handed over, else it would be reported again as a lone
            // one.
            ++i;
        } else {
            each(char32_t(c.unicode()), i, 1);
        }
    }
}

} // namespace

QString quote(const QString &text)
{
    QString quoted = QStringLiteral("\"");
    forEachCodePoint(text, [&](char32_t code, int at, int units) {
        // These cases come before needsEscape(): line feed, carriage return and tab are control
        // characters too and would otherwise become \x0a, \x0d and \x09.
        switch (code) {
        case '"':
            quoted += QLatin1String("\\\"");
            return;
        case '\\':
            quoted += QLatin1String("\\\\");
            return;
        case '\n':
            quoted += QLatin1String("\\n");
            return;
        case '\r':
            quoted += QLatin1String("\\r");
            return;
        case '\t':
            quoted += QLatin1String("\\t");
            return;
        default:
            break;
        }
        if (!needsEscape(code))
            quoted += QStringView(text).mid(at, units);
        else if (code <= kLastLatin1)
            quoted += QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
        else if (code <= kLastBmp)
            quoted += QStringLiteral("\\u%1").arg(uint(code), 4, 16, QLatin1Char('0'));
        else
            quoted += QStringLiteral("\\U%1").arg(uint(code), 8, 16, QLatin1Char('0'));
    });
    quoted += QLatin1Char('"');
    return quoted;
}

QString printable(const QString &text)
{
    bool escape = false;
    forEachCodePoint(text, [&](char32_t code, int, int) { escape = escape || needsEscape(code); });
    return escape ? quote(text) : text;
}

QString jsonPrintable(const QString &json)
{
    QString out;
    bool changed = false;
    forEachCodePoint(json, [&](char32_t code, int at, int units) {
        if (!needsEscape(code)) {
            if (changed)
                out += QStringView(json).mid(at, units);
            return;
        }
        if (!changed) {
            out.reserve(json.size() + 16);
            out += QStringView(json).left(at);
            changed = true;
        }
        // One escape per UTF-16 unit: JSON's form of a code point beyond the BMP.
        for (int i = at; i < at + units; ++i)
            out += QStringLiteral("\\u%1").arg(json.at(i).unicode(), 4, 16, QLatin1Char('0'));
    });
    return changed ? out : json;
}

QString formatFloat(float value)
{
    char text[kMaxFloatChars];
    // Without a precision argument to_chars() picks the shortest text that reads back exactly, 0.1
    // for 0.1f, whatever the locale. The fallback's 9 significant digits restore a float too.
    const auto [ptr, ec] = std::to_chars(text, text + sizeof(text), value);
    if (ec != std::errc())
        return QString::number(double(value), 'g', std::numeric_limits<float>::max_digits10);
    return QString::fromLatin1(text, int(ptr - text));
}

bool parseMeta(const QString &text, qint32 &meta, QString *error)
{
    // Names are tried before numbers. A number is not limited to the known meta values: "42" is
    // accepted, and kindOf() treats it as Bytes.
    for (int i = 0; i < ObjectBase::MetaValueCount; ++i) {
        if (text.compare(QLatin1String(kMetaNames[i]), Qt::CaseInsensitive) == 0) {
            meta = i;
            return true;
        }
    }
    bool ok = false;
    const qint32 number = text.toInt(&ok, 10);
    if (!ok) {
        if (error)
            *error = QStringLiteral("'%1' is no meta value: a number or one of value, typed1 to "
                                    "typed4, text1 to text4, number, textlist")
                         .arg(text);
        return false;
    }
    meta = number;
    return true;
}

QString metaName(qint32 meta)
{
    if (meta >= 0 && meta < ObjectBase::MetaValueCount)
        return QLatin1String(kMetaNames[meta]);
    return QString::number(meta);
}

} // namespace zu::valueformat
