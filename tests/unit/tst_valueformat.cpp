// The framework's value texts: the kind of a meta value by type code and
// size, values parsed and printed by kind, the annotator, the names of types,
// access and ids, floats that print short and read back, meta value names.
#include "motor/motorframe.h"
#include "tests/support/testbytes.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// Sets just the type code and the size, the two properties of an object that the rows of
// kindOf_data() vary; the name is arbitrary.
zu::ModuleDescription::Object object(quint8 typeCode, quint16 size)
{
    zu::ModuleDescription::Object o;
    o.name = QStringLiteral("o");
    o.typeCode = typeCode;
    o.size = size;
    return o;
}

using zutest::floatBytes;

} // namespace

class TestValueFormat : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void kindOf_data();
    void kindOf();
    void parseValue_data();
    void parseValue();
    void formatValue_data();
    void formatValue();
    void annotator();
    void names_data();
    void names();
    void floatsPrintShortAndReadBack_data();
    void floatsPrintShortAndReadBack();
    void parseMeta_data();
    void parseMeta();
    void printableEscapesWhatHidesText_data();
    void printableEscapesWhatHidesText();
};

// The annotator is one setting for the whole program, so it stays in force for the tests that
// follow. The motor frame rows of formatValue_data() depend on it, and annotator() puts it back
// after changing it.
void TestValueFormat::initTestCase()
{
    // As the zuhost program does: motor frames are shown decoded.
    zu::valueformat::setAnnotator(motor::frameAnnotation);
}

void TestValueFormat::kindOf_data()
{
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("meta");
    // The kind is passed as int, here and in the other tables, which spares declaring the
    // enumeration as a metatype.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("width");

    // The same 4-byte float object gives a Float at meta 0 and 4, a Text at 5 and a signed integer
    // at 9: the meta decides first, and the object's own type matters only where the meta stands
    // for the value or a typed slot.
    QTest::newRow("float value") << int(ObjectBase::RealType) << 4 << 0
                                 << int(zu::valueformat::Float) << 4;
    QTest::newRow("float typed slot")
        << int(ObjectBase::RealType) << 4 << 4 << int(zu::valueformat::Float) << 4;
    QTest::newRow("float text attribute")
        << int(ObjectBase::RealType) << 4 << 5 << int(zu::valueformat::Text) << 0;
    QTest::newRow("float number") << int(ObjectBase::RealType) << 4 << 9
                                  << int(zu::valueformat::SignedInteger) << 4;
    // At meta 10 even a byte array object yields text. Text and bytes have no fixed length, so
    // their width is 0.
    QTest::newRow("bytes text list")
        << int(ObjectBase::ByteArrayType) << 0 << 10 << int(zu::valueformat::Text) << 0;
    QTest::newRow("bytes value") << int(ObjectBase::ByteArrayType) << 0 << 0
                                 << int(zu::valueformat::Bytes) << 0;
    QTest::newRow("text value") << int(ObjectBase::TextType) << 0 << 0 << int(zu::valueformat::Text)
                                << 0;
    QTest::newRow("text typed slot")
        << int(ObjectBase::TextType) << 0 << 1 << int(zu::valueformat::Text) << 0;
    QTest::newRow("uint32") << int(ObjectBase::ZeroExtended) << 4 << 0
                            << int(zu::valueformat::UnsignedInteger) << 4;
    QTest::newRow("int16") << int(ObjectBase::SignExtended) << 2 << 0
                           << int(zu::valueformat::SignedInteger) << 2;
    // Nine bytes do not fit the widest 64-bit integer, so the value falls back to bytes and its
    // width to 0 rather than 9.
    QTest::newRow("integer too wide is bytes")
        << int(ObjectBase::SignExtended) << 9 << 0 << int(zu::valueformat::Bytes) << 0;
    // One past the last meta value, and -1 two rows on, give plain bytes instead of an error,
    // whatever the object's type.
    QTest::newRow("meta 11 selects nothing")
        << int(ObjectBase::RealType) << 4 << 11 << int(zu::valueformat::Bytes) << 0;
    QTest::newRow("negative meta")
        << int(ObjectBase::TextType) << 0 << -1 << int(zu::valueformat::Bytes) << 0;
}

void TestValueFormat::kindOf()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(int, meta);
    QFETCH(int, kind);
    QFETCH(int, width);
    // No row expects -1, so a width that was never written shows up as a failure.
    int gotWidth = -1;
    QCOMPARE(int(zu::valueformat::kindOf(object(quint8(typeCode), quint16(size)), meta, &gotWidth)),
             kind);
    QCOMPARE(gotWidth, width);
}

void TestValueFormat::parseValue_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes"); // hexadecimal; unused on error
    // A part of the expected message, or empty when the text must parse; parseValue() takes
    // success or failure from this.
    QTest::addColumn<QString>("error");

    const int F = zu::valueformat::Float;
    const int S = zu::valueformat::SignedInteger;
    const int U = zu::valueformat::UnsignedInteger;
    const int T = zu::valueformat::Text;
    const int B = zu::valueformat::Bytes;
    // 0.5 is 0x3F000000 as a float, and values are stored with the low byte first, hence 00 00 00
    // 3F.
    QTest::newRow("float half") << F << 4 << "0.5" << QByteArray("0000003f") << "";
    QTest::newRow("float leading plus") << F << 4 << "+0.5" << QByteArray("0000003f") << "";
    QTest::newRow("float plus before a point") << F << 4 << "+.5" << QByteArray("0000003f") << "";
    QTest::newRow("float point first") << F << 4 << ".5" << QByteArray("0000003f") << "";
    // One leading plus is allowed, but it must not be stripped and the rest parsed alone, which
    // would turn this text into -1.
    QTest::newRow("float plus minus") << F << 4 << "+-1" << QByteArray() << "not a number";
    QTest::newRow("float two pluses") << F << 4 << "++1" << QByteArray() << "not a number";
    QTest::newRow("float plus alone") << F << 4 << "+" << QByteArray() << "not a number";
    QTest::newRow("float minus one") << F << 4 << "-1" << QByteArray("000080bf") << "";
    QTest::newRow("float blanks around") << F << 4 << " 0.25 " << QByteArray("0000803e") << "";
    // 0.001 has no exact float; the nearest one is 0x3A83126F.
    QTest::newRow("float exponent") << F << 4 << "1e-3" << QByteArray("6f12833a") << "";
    QTest::newRow("float infinity") << F << 4 << "-inf" << QByteArray("000080ff") << "";
    QTest::newRow("float nan") << F << 4 << "nan" << QByteArray("0000c07f") << "";
    // The point is the decimal separator, and a comma is refused rather than read as 0 or 5.
    QTest::newRow("float comma") << F << 4 << "0,5" << QByteArray() << "not a number";
    QTest::newRow("float trailing junk") << F << 4 << "1.5x" << QByteArray() << "not a number";
    QTest::newRow("float empty") << F << 4 << "" << QByteArray() << "not a number";
    // The largest float is about 3.4e38. A finite number beyond it is an error and does not
    // silently become infinity, although infinity written as such is accepted above.
    QTest::newRow("float too big") << F << 4 << "1e39" << QByteArray() << "out of the range";
    QTest::newRow("text") << T << 0 << "COM19" << QByteArray("434f4d3139") << "";
    // Empty input is a valid text of zero bytes, and likewise valid for bytes below, while for a
    // number it is an error.
    QTest::newRow("text empty") << T << 0 << "" << QByteArray("") << "";
    QTest::newRow("text cyrillic") << T << 0 << "Ж" << QByteArray("d096") << "";
    QTest::newRow("hex pairs") << B << 0 << "7B 00 7d" << QByteArray("7b007d") << "";
    // Blanks and colons between pairs are skipped and the case of the digits is free, but the
    // digits left must be even in number: 7B0 has three and fails.
    QTest::newRow("hex packed with colons")
        << B << 0 << "de:ad:BEEF" << QByteArray("deadbeef") << "";
    QTest::newRow("hex empty") << B << 0 << "" << QByteArray("") << "";
    QTest::newRow("hex odd") << B << 0 << "7B0" << QByteArray() << "odd number";
    QTest::newRow("hex bad digit") << B << 0 << "7G" << QByteArray() << "'G' is no hex digit";
    QTest::newRow("int32 minus one") << S << 4 << "-1" << QByteArray("ffffffff") << "";
    // The lowest value, 0x80000000, is accepted, and 2147483648 in the next row is one past the
    // highest. Both ends of the range are covered.
    QTest::newRow("int32 min") << S << 4 << "-2147483648" << QByteArray("00000080") << "";
    QTest::newRow("int32 over") << S << 4 << "2147483648" << QByteArray() << "out of the range";
    QTest::newRow("int32 hex") << S << 4 << "0x10" << QByteArray("10000000") << "";
    QTest::newRow("int32 leading plus") << S << 4 << "+7" << QByteArray("07000000") << "";
    QTest::newRow("int32 not a number") << S << 4 << "ten" << QByteArray() << "not an integer";
    QTest::newRow("int32 double sign") << S << 4 << "--1" << QByteArray() << "not an integer";
    QTest::newRow("uint16 max") << U << 2 << "65535" << QByteArray("ffff") << "";
    QTest::newRow("uint16 over") << U << 2 << "65536" << QByteArray() << "out of the range";
    // A well-formed integer, so the message is about the range, and it must not wrap round to
    // 65535.
    QTest::newRow("uint16 negative") << U << 2 << "-1" << QByteArray() << "out of the range";
}

void TestValueFormat::parseValue()
{
    QFETCH(int, kind);
    QFETCH(int, width);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    // The filler shows that parse really sets the output: the rows with empty text expect zero
    // bytes, which leftover content would not match.
    QByteArray out = "untouched";
    QString why;
    const bool ok = zu::valueformat::parse(text, zu::valueformat::Kind(kind), width, out, &why);
    QCOMPARE(ok, error.isEmpty());
    if (ok)
        QCOMPARE(out.toHex(), bytes);
    else
        QVERIFY2(why.contains(error), qPrintable(why));
}

void TestValueFormat::formatValue_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("bytes"); // hexadecimal
    QTest::addColumn<QString>("text");

    const int F = zu::valueformat::Float;
    const int S = zu::valueformat::SignedInteger;
    const int U = zu::valueformat::UnsignedInteger;
    const int T = zu::valueformat::Text;
    const int B = zu::valueformat::Bytes;
    QTest::newRow("float half") << F << 4 << QByteArray("0000003f") << "0.5";
    // These bytes are the float nearest to 0.2, whose exact value has many more digits. The text
    // is the short form that still reads back to the same float.
    QTest::newRow("float 0.2 short") << F << 4 << QByteArray("cdcc4c3e") << "0.2";
    // The sign of zero is kept, as it is part of the bytes and would be lost on reading back a
    // plain 0.
    QTest::newRow("float negative zero") << F << 4 << QByteArray("00000080") << "-0";
    QTest::newRow("float nan") << F << 4 << QByteArray("0000c07f") << "nan";
    QTest::newRow("float infinity") << F << 4 << QByteArray("0000807f") << "inf";
    // Bytes of the wrong length are not interpreted. They are shown in hex with their count and
    // the length expected, so nothing is hidden or guessed.
    QTest::newRow("float empty") << F << 4 << QByteArray("") << "(empty) (0 bytes, a float has 4)";
    QTest::newRow("float three bytes")
        << F << 4 << QByteArray("000080") << "00 00 80 (3 bytes, a float has 4)";
    QTest::newRow("text") << T << 0 << QByteArray("434f4d3139") << "\"COM19\"";
    // The bytes are a, a backslash, a quote, b, a line feed, 0x01 and a tab. Backslash and quote
    // are escaped too, since otherwise the quoted text could not be read back unambiguously.
    QTest::newRow("text empty") << T << 0 << QByteArray("") << "\"\"";
    QTest::newRow("text escapes") << T << 0 << QByteArray("615c22620a0109")
                                  << R"("a\\\"b\n\x01\t")";
    QTest::newRow("text cyrillic") << T << 0 << QByteArray("d096") << "\"Ж\"";
    // C2 9B is UTF-8 for U+009B. The escape names the code point and not the bytes, here with two
    // digits.
    QTest::newRow("text C1") << T << 0 << QByteArray("41c29b") << R"("A\x9b")";
    QTest::newRow("text bidi override") << T << 0 << QByteArray("61e280ae62") << R"("a\u202eb")";
    QTest::newRow("text bidi isolates")
        << T << 0 << QByteArray("e281a778e281a9") << R"("\u2067x\u2069")";
    QTest::newRow("text soft hyphen and zero-width space")
        << T << 0 << QByteArray("c2ade2808b") << R"("\xad\u200b")";
    QTest::newRow("text tag beyond the BMP")
        << T << 0 << QByteArray("41f3a08181") << R"("A\U000e0041")";
    QTest::newRow("text line separator") << T << 0 << QByteArray("e280a8") << R"("\u2028")";
    // The zero-width joiner U+200D is invisible too but stays, because escaping it would split the
    // emoji it joins.
    QTest::newRow("text joiners stay")
        << T << 0 << QByteArray("f09f91a9e2808df09f92bb") << "\"👩\u200D💻\"";
    QTest::newRow("bytes") << B << 0 << QByteArray("01ab00") << "01 AB 00";
    QTest::newRow("bytes empty") << B << 0 << QByteArray("") << "(empty)";
    // Between the markers 7B and 7D stand two floats, low byte first, and a checksum. In this
    // frame 3F + 80 + 3E + 03 is 0x100, which is 0 in one byte.
    QTest::newRow("motor frame") << B << 0 << QByteArray("7b0000003f0000803e037d")
                                 << "7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B 0.25)";
    // A payload byte equal to a marker or to 5C is written as two: 5C 5B stands for 7B and 5C 7C
    // for 5C. So A has the bytes 00 00 7B 3F, which is 0.98046875. The hex shows the frame as
    // sent, the note the values after unstuffing.
    QTest::newRow("motor frame stuffed")
        << B << 0 << QByteArray("7b00005c5b3f00005c7c3fab7d")
        << "7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D (motor frame: A 0.98046875, B 0.859375)";
    // The checksum can need stuffing as well: here it is 5C and is sent as 5C 7C.
    QTest::newRow("motor frame stuffed checksum")
        << B << 0 << QByteArray("7b0000803f000026bf5c7c7d")
        << "7B 00 00 80 3F 00 00 26 BF 5C 7C 7D (motor frame: A 1, B -0.6484375)";
    // Only the checksum differs from the valid frame, 04 for 03, and that is enough to drop the
    // note. The next two rows lose it because the bytes are not exactly one frame.
    QTest::newRow("frame with bad checksum")
        << B << 0 << QByteArray("7b0000003f0000803e047d") << "7B 00 00 00 3F 00 00 80 3E 04 7D";
    QTest::newRow("frame with a byte behind") << B << 0 << QByteArray("7b0000003f0000803e037d00")
                                              << "7B 00 00 00 3F 00 00 80 3E 03 7D 00";
    QTest::newRow("two frames") << B << 0
                                << QByteArray("7b0000000000000000007d7b0000000000000000007d")
                                << "7B 00 00 00 00 00 00 00 00 00 7D 7B 00 00 00 00 00 00 00 00 "
                                   "00 7D";
    QTest::newRow("int32 minus one") << S << 4 << QByteArray("ffffffff") << "-1";
    QTest::newRow("int16 min") << S << 2 << QByteArray("0080") << "-32768";
    QTest::newRow("uint32 max") << U << 4 << QByteArray("ffffffff") << "4294967295";
    // The integer's counterpart of the short float: one byte is shown as it is and not widened to
    // 5.
    QTest::newRow("int32 short") << S << 4 << QByteArray("05") << "05 (1 bytes, expected 4)";
}

void TestValueFormat::formatValue()
{
    QFETCH(int, kind);
    QFETCH(int, width);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(
        zu::valueformat::format(QByteArray::fromHex(bytes), zu::valueformat::Kind(kind), width),
        text);
}

// Without an annotator (the host library alone knows no motor frames) bytes
// are bytes; the annotator's note follows them, and an empty note adds nothing.
void TestValueFormat::annotator()
{
    const QByteArray frame = QByteArray::fromHex("7b0000003f0000803e037d");
    // An empty function switches annotation off.
    zu::valueformat::setAnnotator({});
    QCOMPARE(zu::valueformat::format(frame, zu::valueformat::Bytes, 0),
             QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D"));
    // Returns a note for a single byte and an empty text otherwise, so one function covers both
    // cases: the note goes in parentheses after the hex, and an empty one leaves no empty
    // parentheses.
    zu::valueformat::setAnnotator([](const QByteArray &bytes) {
        return bytes.size() == 1 ? QStringLiteral("one byte") : QString();
    });
    QCOMPARE(zu::valueformat::format(QByteArray(1, '\x05'), zu::valueformat::Bytes, 0),
             QStringLiteral("05 (one byte)"));
    QCOMPARE(zu::valueformat::format(frame, zu::valueformat::Bytes, 0),
             QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D"));
    // Restores what initTestCase() set, for the tests that run after this one.
    zu::valueformat::setAnnotator(motor::frameAnnotation);
}

void TestValueFormat::names_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("access");
    // Across the rows 0x02 makes an object readable and 0x04 writable. The bit 0x01 is set in all
    // four and is not access, so alone it gives neither.
    QTest::newRow("none") << 0x01 << "neither readable nor writable";
    QTest::newRow("readable") << 0x03 << "readable";
    QTest::newRow("writable") << 0x05 << "writable";
    QTest::newRow("both") << 0x0F << "readable, writable";
}

void TestValueFormat::names()
{
    QFETCH(int, flags);
    QFETCH(QString, access);
    QCOMPARE(zu::valueformat::accessName(quint8(flags)), access);
    // Ids are padded to eight upper-case digits, so 0x1A becomes 0x0000001A and ids have the same
    // width in a list.
    QCOMPARE(zu::valueformat::idText(0x4AE59024u), QStringLiteral("0x4AE59024"));
    QCOMPARE(zu::valueformat::idText(0x1Au), QStringLiteral("0x0000001A"));
}

void TestValueFormat::floatsPrintShortAndReadBack_data()
{
    QTest::addColumn<float>("value");
    QTest::newRow("0.1") << 0.1f;
    // This row and the two after it are the edges of the float range, where a printer or parser
    // that rounds carelessly ends in zero or infinity.
    QTest::newRow("smallest normal") << std::numeric_limits<float>::min();
    QTest::newRow("smallest subnormal") << std::numeric_limits<float>::denorm_min();
    QTest::newRow("largest") << std::numeric_limits<float>::max();
    QTest::newRow("negative third") << -1.0f / 3.0f;
    QTest::newRow("stuffed payload value") << 0.98046875f;
}

void TestValueFormat::floatsPrintShortAndReadBack()
{
    QFETCH(float, value);
    const QString text = zu::valueformat::format(floatBytes(value), zu::valueformat::Float, 4);
    // max_digits10 is 9 for a float, so the limit is 15 characters: nine digits, a sign, a point
    // and an exponent such as e-38.
    QVERIFY2(text.size() <= std::numeric_limits<float>::max_digits10 + 6, qPrintable(text));
    QByteArray back;
    QString error;
    QVERIFY2(zu::valueformat::parse(text, zu::valueformat::Float, 4, back, &error),
             qPrintable(error));
    // Compares the bytes, which demands the very same float and not merely a close one, and gives
    // readable hex on failure.
    QCOMPARE(back.toHex(), floatBytes(value).toHex());
}

void TestValueFormat::parseMeta_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("meta");
    QTest::newRow("number") << "9" << true << 9;
    QTest::newRow("name any case") << "TextList" << true << 10;
    QTest::newRow("lower") << "typed3" << true << 3;
    QTest::newRow("value") << "VALUE" << true << 0;
    // Numbers are not checked against the known meta values. 11 and -1 pass here, and kindOf()
    // treats what they select as bytes.
    QTest::newRow("out of range number passes") << "11" << true << 11;
    QTest::newRow("negative passes") << "-1" << true << -1;
    QTest::newRow("name") << "text5" << false << 0;
    // One more than a qint32 can hold, so it is refused instead of wrapping to a negative meta.
    QTest::newRow("too big") << "2147483648" << false << 0;
}

void TestValueFormat::parseMeta()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, meta);
    // A value that no row expects, so a result left unset cannot pass for a parsed one.
    qint32 got = -99;
    QString error;
    QCOMPARE(zu::valueformat::parseMeta(text, got, &error), ok);
    if (ok)
        QCOMPARE(got, meta);
    else
        QVERIFY(error.contains(text));
}

void TestValueFormat::printableEscapesWhatHidesText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");
    // Harmless text comes back bare, without quotes; the quotes appear together with the first
    // escape.
    QTest::newRow("plain, unchanged") << "gorvyMotorControl"
                                      << "gorvyMotorControl";
    // The joiners U+200D and U+200C are invisible but belong to the spelling of emoji and of some
    // scripts, so they do not count as hiding text.
    QTest::newRow("letters and emoji, unchanged") << "Жü 👩\u200D💻 \u0915\u094D\u200C"
                                                  << "Жü 👩\u200D💻 \u0915\u094D\u200C";
    // Hebrew letters run from right to left by themselves. Only the control characters that force
    // a direction are escaped, not text in such a script.
    QTest::newRow("right-to-left text, unchanged") << "\u05E9\u05DC\u05D5\u05DD"
                                                   << "\u05E9\u05DC\u05D5\u05DD";
    QTest::newRow("bidi override") << "Evil\u202Egnp.exe"
                                   << R"("Evil\u202egnp.exe")";
    QTest::newRow("every embedding and override") << "\u202A\u202B\u202C\u202D\u202E"
                                                  << R"("\u202a\u202b\u202c\u202d\u202e")";
    QTest::newRow("every isolate") << "\u2066\u2067\u2068\u2069"
                                   << R"("\u2066\u2067\u2068\u2069")";
    QTest::newRow("marks") << "a\u200Eb\u200Fc\u061C"
                           << R"("a\u200eb\u200fc\u061c")";
    QTest::newRow("byte order mark") << "x\uFEFFy"
                                     << R"("x\ufeffy")";
    // Built with QChar because a lone byte 0x85 in a narrow literal is not valid UTF-8 and would
    // not become U+0085.
    QTest::newRow("C1 control") << QStringLiteral("a") + QChar(0x85) << R"("a\x85")";
}

// What could reorder or hide the text around it on a terminal, in a log or a
// window line is escaped (tst_commandinterpreter reads the escapes back); text
// without it is left as it is.
void TestValueFormat::printableEscapesWhatHidesText()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(zu::valueformat::printable(text), printed);
}

QTEST_GUILESS_MAIN(TestValueFormat)
#include "tst_valueformat.moc"
