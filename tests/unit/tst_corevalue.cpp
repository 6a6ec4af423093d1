// Values between JSON and an object's bytes in the request core: what every
// front-end takes for each kind of value (strings as zuhost reads its words,
// numbers where they are exact, everything else refused with a reason), and
// the one JSON form of a value read, with its type name, text and note.
#include "core/valuecodec.h"
#include "core/vocabulary.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <cfloat>
#include <cmath>
#include <limits>

using namespace core;
using zu::ModuleDescription;

namespace {

// An object of this type code and size, readable and writable.
ModuleDescription::Object object(quint8 typeCode, quint16 size)
{
    ModuleDescription::Object o;
    o.name = QStringLiteral("value");
    // Both flags are the same for every row, so the rows differ only in type code, size and meta.
    o.flags = ObjectBase::Readable | ObjectBase::Writable;
    o.typeCode = typeCode;
    o.size = size;
    return o;
}

// The one JSON value of a text such as "0.5", "\"x\"" or "null".
QJsonValue jsonOf(const QByteArray &text)
{
    // Qt 5's parser takes only an array or an object at the top level, so the bare value is
    // wrapped in brackets and taken out again. Text that doesn't parse gives an empty array, and
    // at(0) is then Undefined.
    return QJsonDocument::fromJson("[" + text + "]").array().at(0);
}

// Renders an object as one line of bytes for exact comparison. QJsonObject keeps its members
// sorted by key, so the order in which a decoder inserts them doesn't matter.
QByteArray compact(const QJsonObject &json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

// What the tests' annotator says about a byte value starting with 0x7B.
QJsonObject testAnnotation(const QByteArray &bytes)
{
    // 0x7B is '{'. Other bytes, and an empty array, get an empty object, which stands for nothing
    // to add.
    if (!bytes.startsWith('\x7B'))
        return QJsonObject();
    return QJsonObject{{QStringLiteral("frame"), QJsonObject{{QStringLiteral("n"), bytes.size()}}}};
}

// The text counterpart of testAnnotation: the same first byte decides, and a null string means no
// note.
QString testNote(const QByteArray &bytes)
{
    return bytes.startsWith('\x7B') ? QStringLiteral("test frame") : QString();
}

} // namespace

// Each *_data() slot builds a table that QtTest feeds row by row to the slot of the same name,
// while unknown() and negativeZero() run once. Rows give a type code, a size and mostly a meta,
// from which valueType() makes the type that the codec is then called with.
class TestCoreValue : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void encode_data();
    void encode();
    void decode_data();
    void decode();
    void unknown();
    void typeNames_data();
    void typeNames();
    void negativeZero();
};

// QtTest calls this after every row, also after a failed one, where QCOMPARE has already returned
// from the test. The annotators are set through free functions and would outlive the row that
// installed them, so putting back empty ones here keeps the rows independent.
void TestCoreValue::cleanup()
{
    setJsonAnnotator(JsonAnnotator());
    zu::valueformat::setAnnotator(zu::valueformat::Annotator());
}

// Rows for encode(): a JSON text and either the bytes it must become, least significant byte
// first, or the exact reason for refusing it. The numeric rows sit mostly at the edges of a type's
// range or of what a double holds exactly.
void TestCoreValue::encode_data()
{
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("meta");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("allowNonFinite");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("bytes"); // hexadecimal, when ok
    QTest::addColumn<QString>("reason");   // when refused

    // Copied into ints because QtTest checks the type of each streamed value against its column,
    // and an enumerator would not match an int column.
    const int real = ObjectBase::RealType;
    const int sign = ObjectBase::SignExtended;
    const int zero = ObjectBase::ZeroExtended;
    const int text = ObjectBase::TextType;
    const int bytes = ObjectBase::ByteArrayType;

    QTest::newRow("float string") << real << 4 << 0 << QByteArray("\"0.5\"") << false << true
                                  << QByteArray("0000003f") << QString();
    QTest::newRow("float number") << real << 4 << 0 << QByteArray("0.5") << false << true
                                  << QByteArray("0000003f") << QString();
    // 0.1 has no exact float, and that is no reason to refuse it: the nearest one, 0x3DCCCCCD, is
    // stored.
    QTest::newRow("float 0.1 stored as the nearest float")
        << real << 4 << 0 << QByteArray("0.1") << false << true << QByteArray("cdcccc3d")
        << QString();
    // JSON numbers can't start with a plus sign, so only the string form can carry one. 0.25 is
    // 0x3E800000.
    QTest::newRow("float plus sign") << real << 4 << 0 << QByteArray("\"+0.25\"") << false << true
                                     << QByteArray("0000803e") << QString();
    // Only the sign bit is set, 0x80000000. Going through an integer zero would lose it.
    QTest::newRow("float -0 string keeps its sign")
        << real << 4 << 0 << QByteArray("\"-0\"") << false << true << QByteArray("00000080")
        << QString();
    QTest::newRow("float not a number") << real << 4 << 0 << QByteArray("\"x\"") << false << false
                                        << QByteArray() << QStringLiteral("'x' is not a number");
    // The largest float is about 3.4e38. The reason shows the number as formatted, 1e+39, not as
    // it was typed.
    QTest::newRow("float 1e39 out of range")
        << real << 4 << 0 << QByteArray("1e39") << false << false << QByteArray()
        << QStringLiteral("1e+39 is out of the range of a float");
    // The smallest float above zero is about 1.4e-45, so 1e-50 would turn into 0. It is refused
    // with the same reason as a number that is too large.
    QTest::newRow("float underflow")
        << real << 4 << 0 << QByteArray("\"1e-50\"") << false << false << QByteArray()
        << QStringLiteral("1e-50 is out of the range of a float");
    QTest::newRow("float nan refused")
        << real << 4 << 0 << QByteArray("\"nan\"") << false << false << QByteArray()
        << QStringLiteral("nan is not a finite number");
    QTest::newRow("float -inf refused")
        << real << 4 << 0 << QByteArray("\"-inf\"") << false << false << QByteArray()
        << QStringLiteral("-inf is not a finite number");
    // The same input as the refused row above; only the policy differs. The bytes are the quiet
    // NaN 0x7FC00000.
    QTest::newRow("float nan allowed by policy") << real << 4 << 0 << QByteArray("\"nan\"") << true
                                                 << true << QByteArray("0000c07f") << QString();
    QTest::newRow("uint16 hexadecimal string") << zero << 2 << 0 << QByteArray("\"0x10\"") << false
                                               << true << QByteArray("1000") << QString();
    QTest::newRow("int32 number") << sign << 4 << 0 << QByteArray("-2") << false << true
                                  << QByteArray("feffffff") << QString();
    QTest::newRow("int32 fraction") << sign << 4 << 0 << QByteArray("1.5") << false << false
                                    << QByteArray() << QStringLiteral("1.5 is not an integer");
    // One past the largest int8. Cut to a byte, 128 would be 0x80, which reads back as -128.
    QTest::newRow("int8 out of range")
        << sign << 1 << 0 << QByteArray("128") << false << false << QByteArray()
        << QStringLiteral("128 is out of the range -128 to 127");
    // 2^53 is 0x20000000000000 and the last integer taken as a JSON number; the limit itself is
    // included.
    QTest::newRow("int64 2^53 as a number")
        << sign << 8 << 0 << QByteArray("9007199254740992") << false << true
        << QByteArray("0000000000002000") << QString();
    // 2^53+2 does have an exact double, but its odd neighbours don't, so the limit goes by size
    // and not by whether this one number is exact.
    QTest::newRow("int64 past 2^53 as a number refused")
        << sign << 8 << 0 << QByteArray("9007199254740994") << false << false << QByteArray()
        << QStringLiteral("9007199254740994 is past 2^53; give an integer past 2^53 as a decimal "
                          "string");
    // 2^53+1 has no double of its own. The 01 in the lowest byte shows that the string was read as
    // an integer, without a detour through a double.
    QTest::newRow("int64 2^53+1 as a string")
        << sign << 8 << 0 << QByteArray("\"9007199254740993\"") << false << true
        << QByteArray("0100000000002000") << QString();
    QTest::newRow("true refused") << sign << 4 << 0 << QByteArray("true") << false << false
                                  << QByteArray()
                                  << QStringLiteral("a value is a number or a string");
    QTest::newRow("null refused") << real << 4 << 0 << QByteArray("null") << false << false
                                  << QByteArray()
                                  << QStringLiteral("a value is a number or a string");
    // The reason is the general one, not "a text takes a string": the kind of JSON value is judged
    // before the type's own rule.
    QTest::newRow("array refused")
        << text << 0 << 0 << QByteArray("[1]") << false << false << QByteArray()
        << QStringLiteral("a value is a number or a string");
    QTest::newRow("object refused")
        << bytes << 0 << 0 << QByteArray("{}") << false << false << QByteArray()
        << QStringLiteral("a value is a number or a string");
    // The JSON escape is U+00E9, which is C3 A9 in UTF-8, so two characters become three bytes.
    QTest::newRow("text from a string") << text << 0 << 0 << QByteArray("\"h\\u00e9\"") << false
                                        << true << QByteArray("68c3a9") << QString();
    QTest::newRow("a number for text") << text << 0 << 0 << QByteArray("5") << false << false
                                       << QByteArray() << QStringLiteral("a text takes a string");
    QTest::newRow("a number for bytes")
        << bytes << 0 << 0 << QByteArray("5") << false << false << QByteArray()
        << QStringLiteral("bytes take a string of hexadecimal digit pairs");
    QTest::newRow("bytes with a colon") << bytes << 0 << 0 << QByteArray("\"7b:00\"") << false
                                        << true << QByteArray("7b00") << QString();
    QTest::newRow("bytes none") << bytes << 0 << 0 << QByteArray("\"\"") << false << true
                                << QByteArray() << QString();
    // The meta decides the type, not the object: 7 is stored as an int32, where the float 7 would
    // be 0000e040.
    QTest::newRow("meta number of a float object takes an int32")
        << real << 4 << int(ObjectBase::Number) << QByteArray("7") << false << true
        << QByteArray("07000000") << QString();
    // Two bytes are right although the object's size is 4, since that size doesn't apply to a text
    // meta.
    QTest::newRow("meta text1 of a float object takes a string")
        << real << 4 << int(ObjectBase::Text1) << QByteArray("\"ab\"") << false << true
        << QByteArray("6162") << QString();
}

// Runs one row through valueType() and core::encode(), then checks the outputs that belong to its
// outcome: bytes and no reason, or a reason and no bytes.
void TestCoreValue::encode()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(int, meta);
    QFETCH(QByteArray, json);
    QFETCH(bool, allowNonFinite);
    QFETCH(bool, ok);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    const ValueType type = valueType(object(quint8(typeCode), quint16(size)), meta);
    // A marker that no row expects as output, so a refusal that writes to the output, or even
    // clears it, is noticed.
    QByteArray out("untouched");
    QString why;
    EncodePolicy policy;
    policy.allowNonFinite = allowNonFinite;
    // The core:: is needed: inside this class a plain encode would name the test slot.
    QCOMPARE(core::encode(type, jsonOf(json), &out, &why, policy), ok);
    if (ok) {
        QCOMPARE(out.toHex(), bytes);
        QVERIFY(why.isEmpty());
    } else {
        QCOMPARE(why, reason);
        QCOMPARE(out, QByteArray("untouched"));
    }
}

// Rows for decode(): raw bytes and the complete JSON expected for them, so a missing or extra
// member fails as well as a wrong value.
void TestCoreValue::decode_data()
{
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("meta");
    QTest::addColumn<QByteArray>("bytes"); // hexadecimal
    QTest::addColumn<bool>("annotate");
    QTest::addColumn<QByteArray>("json"); // compact, members in Qt's order

    const int real = ObjectBase::RealType;
    const int sign = ObjectBase::SignExtended;
    const int zero = ObjectBase::ZeroExtended;

    QTest::newRow("float") << real << 4 << 0 << QByteArray("0000003f") << false
                           << QByteArray(R"({"text":"0.5","type":"float","value":0.5})");
    // JSON has no NaN, so the value becomes the string "nan" while the type stays float.
    QTest::newRow("float nan") << real << 4 << 0 << QByteArray("0000c07f") << false
                               << QByteArray(R"({"text":"nan","type":"float","value":"nan"})");
    // Bytes of the wrong length aren't read as a float: the value falls back to hexadecimal, and
    // the note appears both as its own member and inside the text. The j delimiter is needed
    // because the text contains )", which would end a plain raw string.
    QTest::newRow("float of 3 bytes")
        << real << 4 << 0 << QByteArray("00003f") << false
        << QByteArray(
               R"j({"note":"3 bytes, a float has 4","text":"00 00 3F (3 bytes, a float has 4)",)j"
               R"j("type":"float","value":"00 00 3F"})j");
    QTest::newRow("int64 past 2^53 as a string")
        << sign << 8 << 0 << QByteArray("0100000000002000") << false
        << QByteArray(R"({"text":"9007199254740993","type":"int64","value":"9007199254740993"})");
    // -2^53 is 0xFFE0000000000000. The limit is included on the negative side too, so it stays a
    // number.
    QTest::newRow("int64 -2^53 as a number")
        << sign << 8 << 0 << QByteArray("000000000000e0ff") << false
        << QByteArray(R"({"text":"-9007199254740992","type":"int64","value":-9007199254740992})");
    QTest::newRow("uint64 max as a string")
        << zero << 8 << 0 << QByteArray("ffffffffffffffff") << false
        << QByteArray(R"({"text":"18446744073709551615","type":"uint64",)"
                      R"("value":"18446744073709551615"})");
    QTest::newRow("uint16") << zero << 2 << 0 << QByteArray("1000") << false
                            << QByteArray(R"({"text":"16","type":"uint16","value":16})");
    QTest::newRow("text") << int(ObjectBase::TextType) << 0 << 0 << QByteArray("6869") << false
                          << QByteArray(R"({"text":"\"hi\"","type":"text","value":"hi"})");
    QTest::newRow("empty bytes") << int(ObjectBase::ByteArrayType) << 0 << 0 << QByteArray()
                                 << false
                                 << QByteArray(R"j({"text":"(empty)","type":"bytes","value":""})j");
    // Both hooks show here: the JSON annotator's member "frame" is merged beside the usual ones,
    // with n the 3 bytes, and the other annotator's note goes in parentheses after the text.
    QTest::newRow("frame with the annotator")
        << int(ObjectBase::ByteArrayType) << 0 << 0 << QByteArray("7b003f") << true
        << QByteArray(R"j({"frame":{"n":3},"text":"7B 00 3F (test frame)","type":"bytes",)j"
                      R"j("value":"7B 00 3F"})j");
    QTest::newRow("bytes without the annotator")
        << int(ObjectBase::ByteArrayType) << 0 << 0 << QByteArray("7b003f") << false
        << QByteArray(R"({"text":"7B 00 3F","type":"bytes","value":"7B 00 3F"})");
    QTest::newRow("meta text1 of a float is text")
        << real << 4 << int(ObjectBase::Text1) << QByteArray("6869") << false
        << QByteArray(R"({"text":"\"hi\"","type":"text","value":"hi"})");
    // The object's size is 0, yet four bytes are read as an int32: the meta brings its own size.
    QTest::newRow("meta number of a text is int32")
        << int(ObjectBase::TextType) << 0 << int(ObjectBase::Number) << QByteArray("07000000")
        << false << QByteArray(R"({"text":"7","type":"int32","value":7})");
    // Unlike the number and text metas, this one keeps the object's own type: 0x3E800000 is read
    // as the float 0.25.
    QTest::newRow("meta typed1 of a float is a float")
        << real << 4 << int(ObjectBase::Typed1) << QByteArray("0000803e") << false
        << QByteArray(R"({"text":"0.25","type":"float","value":0.25})");
}

void TestCoreValue::decode()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(int, meta);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, annotate);
    QFETCH(QByteArray, json);

    // The two hooks are separate, one for the JSON members and one for the text, so a row that
    // wants both has to install both. cleanup() removes them.
    if (annotate) {
        setJsonAnnotator(testAnnotation);
        zu::valueformat::setAnnotator(testNote);
    }
    const ValueType type = valueType(object(quint8(typeCode), quint16(size)), meta);
    QCOMPARE(compact(core::decode(type, QByteArray::fromHex(bytes))), json);
}

// A value that hasn't been read still has its type's name; its value is null, which sets it apart
// from an empty one, whose text is "(empty)".
void TestCoreValue::unknown()
{
    const ValueType type = valueType(object(ObjectBase::RealType, 4));
    QCOMPARE(compact(unknownValue(type)),
             QByteArray(R"j({"text":"(unknown)","type":"float","value":null})j"));
    QCOMPARE(compact(unknownValue(bytesType())),
             QByteArray(R"j({"text":"(unknown)","type":"bytes","value":null})j"));
}

void TestCoreValue::typeNames_data()
{
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("name");

    QTest::newRow("float") << int(ObjectBase::RealType) << 4 << QStringLiteral("float");
    QTest::newRow("int8") << int(ObjectBase::SignExtended) << 1 << QStringLiteral("int8");
    QTest::newRow("int32") << int(ObjectBase::SignExtended) << 4 << QStringLiteral("int32");
    QTest::newRow("int64") << int(ObjectBase::SignExtended) << 8 << QStringLiteral("int64");
    QTest::newRow("uint8") << int(ObjectBase::ZeroExtended) << 1 << QStringLiteral("uint8");
    QTest::newRow("uint64") << int(ObjectBase::ZeroExtended) << 8 << QStringLiteral("uint64");
    QTest::newRow("text") << int(ObjectBase::TextType) << 0 << QStringLiteral("text");
    QTest::newRow("bytes") << int(ObjectBase::ByteArrayType) << 0 << QStringLiteral("bytes");
    // A type code or an integer size without a name of its own falls back to bytes, so such a
    // value can still be shown.
    QTest::newRow("unknown type code") << 200 << 3 << QStringLiteral("bytes");
    QTest::newRow("integer of 9 bytes")
        << int(ObjectBase::SignExtended) << 9 << QStringLiteral("bytes");
}

void TestCoreValue::typeNames()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(QString, name);

    const ValueType type = valueType(object(quint8(typeCode), quint16(size)));
    QCOMPARE(type.name, name);
    QVERIFY(!type.name.contains(QLatin1String("integer")));
    // The name must also arrive in the decoded JSON. The input has exactly the object's size, so a
    // number gets its full width and text and bytes get nothing.
    QCOMPARE(core::decode(type, QByteArray(size, '\0')).value(field::type).toString(), name);
}

void TestCoreValue::negativeZero()
{
    // JSON has no -0: the value is 0, the text keeps the sign.
    const ValueType type = valueType(object(ObjectBase::RealType, 4));
    // 0x80000000 in little-endian order, the float -0.
    const QJsonObject json = core::decode(type, QByteArray::fromHex("00000080"));
    QCOMPARE(json.value(field::value).toDouble(), 0.0);
    QCOMPARE(json.value(field::text).toString(), QStringLiteral("-0"));
    QCOMPARE(floatJson(-0.0f).toDouble(), 0.0);
    // Infinity has no JSON number either, so it comes as a string.
    QCOMPARE(floatJson(std::numeric_limits<float>::infinity()).toString(), QStringLiteral("inf"));
    QCOMPARE(float(floatJson(FLT_MAX).toDouble()), FLT_MAX);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCoreValue)
#include "tst_corevalue.moc"
