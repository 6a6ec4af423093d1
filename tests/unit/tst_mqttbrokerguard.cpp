// The check of what a broker sends before libmosquitto reads it: packets as
// mosquitto sends them pass, cut-off ones wait for the rest, and every kind
// of malformed packet is a fault, named without the broker's bytes.
#include "mqtt/mqttbrokerguard_p.h"
#include "mqtt/mqttconstants.h"
#include "tests/support/testbytes.h"

#include <QtTest>

using mqtt::MqttBrokerGuard;
using mqtt::MqttPacketCheck;
using zutest::hex;

// Lets the enum travel through QVariant, which addColumn() and QFETCH need for the verdict column.
// It has to stand at global scope and before its first use.
Q_DECLARE_METATYPE(MqttPacketCheck::Verdict)

class TestMqttBrokerGuard : public QObject
{
    Q_OBJECT

private slots:
    // Each _data slot fills the table for the slot of the same name, which then runs once per row.
    // checkPacket() is called as a static function with the state passed in, so the rows are
    // independent.
    void checkPacket_data();
    void checkPacket();
    void wholePacketAwaited_data();
    void wholePacketAwaited();
    void largePublishCheckedByItsHead();
    void packetsTooLargeToCheck_data();
    void packetsTooLargeToCheck();
};

void TestMqttBrokerGuard::checkPacket_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Whether the CONNACK has already come. The same bytes can pass or fail by it: 20 03 00 00 00
    // passes with false and is a second CONNACK with true.
    QTest::addColumn<bool>("connackSeen");
    QTest::addColumn<MqttPacketCheck::Verdict>("verdict");
    QTest::addColumn<QString>("fault"); // a part of it; Pass: empty

    const auto pass = MqttPacketCheck::Pass;
    const auto bad = MqttPacketCheck::Fault;
    // Passing: what a broker sends.
    QTest::newRow("CONNACK") << hex("20 03 00 00 00") << false << pass << "";
    // After the header come flags, reason code and a property length of 8, then 22 and 21 with
    // two-byte values and 24 with one byte: 3 + 3 + 2 = 8.
    QTest::newRow("CONNACK, mosquitto's properties")
        << hex("20 0b 00 00 08 22 00 0a 21 00 14 24 01") << false << pass << "";
    // Flags 01 report a session present, which is fine with reason code 00. The user property 26
    // carries two strings, a key and a value.
    QTest::newRow("CONNACK, assigned id and user property")
        << hex("20 0f 01 00 0c 12 00 01 78 26 00 01 6b 00 02 76 76") << false << pass << "";
    QTest::newRow("CONNACK refusal") << hex("20 03 00 86 00") << false << pass << "";
    QTest::newRow("PUBLISH QoS 0") << hex("30 06 00 03 61 2f 62 00") << true << pass << "";
    QTest::newRow("PUBLISH QoS 0 with payload")
        << hex("31 08 00 03 61 2f 62 00 68 69") << true << pass << "";
    // The properties take 2 + 5 + 6 + 4 + 2 = 19 bytes, 13 in hex. The last byte, 78, is payload
    // and is not read as a property.
    QTest::newRow("PUBLISH QoS 1, properties")
        << hex("32 1c 00 03 61 2f 62 00 07 13 01 01 02 00 00 00 3c 08 00 03 72 2f 74 09 00 01 "
               "63 0b 05 78")
        << true << pass << "";
    // The low half of 3c is 1100: the duplicate bit and QoS 2.
    QTest::newRow("PUBLISH QoS 2, duplicate")
        << hex("3c 08 00 03 61 2f 62 00 09 00") << true << pass << "";
    // In the acknowledgements the reason code and the properties may be left out, and the property
    // length too when a reason code is there.
    QTest::newRow("PUBACK, short") << hex("40 02 00 01") << true << pass << "";
    QTest::newRow("PUBACK, reason code") << hex("40 03 00 01 87") << true << pass << "";
    QTest::newRow("PUBACK, reason string")
        << hex("40 08 00 01 10 04 1f 00 01 78") << true << pass << "";
    QTest::newRow("PUBREC") << hex("50 02 00 07") << true << pass << "";
    QTest::newRow("PUBREL") << hex("62 03 00 07 92") << true << pass << "";
    QTest::newRow("PUBCOMP") << hex("70 04 00 07 00 00") << true << pass << "";
    QTest::newRow("SUBACK") << hex("90 04 00 01 00 01") << true << pass << "";
    // After the empty property list each byte is the result of one subscription, so a refusal and
    // a grant may stand side by side.
    QTest::newRow("SUBACK, refusal, two codes")
        << hex("90 05 00 01 00 87 02") << true << pass << "";
    QTest::newRow("UNSUBACK") << hex("b0 04 00 02 00 11") << true << pass << "";
    QTest::newRow("PINGRESP") << hex("d0 00") << true << pass << "";
    QTest::newRow("DISCONNECT, none") << hex("e0 00") << true << pass << "";
    QTest::newRow("DISCONNECT, reason") << hex("e0 01 8e") << true << pass << "";
    QTest::newRow("DISCONNECT, server reference")
        << hex("e0 06 9c 04 1c 00 01 68") << true << pass << "";

    // Faults.
    QTest::newRow("SUBACK, property length past its end (a measured abort)")
        << hex("90 04 00 01 05 00") << true << bad
        << "SUBACK with a property length of 5 bytes past the end of the packet";
    QTest::newRow("SUBACK, unknown property")
        << hex("90 06 00 01 02 05 00 00") << true << bad << "SUBACK with unknown property 0x05";
    QTest::newRow("SUBACK, no reason code")
        << hex("90 03 00 01 00") << true << bad << "SUBACK with no reason code";
    QTest::newRow("SUBACK, invalid reason code")
        << hex("90 04 00 01 00 03") << true << bad << "SUBACK with reason code 0x03";
    QTest::newRow("SUBACK, packet id 0")
        << hex("90 04 00 00 00 00") << true << bad << "SUBACK with packet identifier 0";
    // 01 is a known property in the wrong packet, so its fault differs from that of an unknown one
    // such as 05.
    QTest::newRow("SUBACK, property of a PUBLISH")
        << hex("90 06 00 01 02 01 01 00") << true << bad
        << "SUBACK with property 0x01, which this packet may not carry";
    // The property identifier is itself a variable byte integer. Four ff bytes each announce
    // another byte, which goes past the limit of four.
    QTest::newRow("CONNACK, garbage properties")
        << hex("20 09 00 00 06 ff ff ff ff ff ff") << false << bad
        << "CONNACK with a variable byte integer longer than 4 bytes";
    // The list is two bytes long, 12 00, so the string length is cut in half. The 05 after it lies
    // in the packet but not in the list and must not be borrowed.
    QTest::newRow("CONNACK, property running past its list")
        << hex("20 06 00 00 02 12 00 05") << false << bad
        << "CONNACK with a property running past the end of its list";
    QTest::newRow("CONNACK, boolean of 2") << hex("20 05 00 00 02 25 02") << false << bad
                                           << "CONNACK with property 0x25 with the value 2";
    QTest::newRow("CONNACK, receive maximum 0")
        << hex("20 06 00 00 03 21 00 00") << false << bad << "CONNACK with property 0x21 of 0";
    QTest::newRow("CONNACK, property twice")
        << hex("20 07 00 00 04 24 00 24 01") << false << bad << "CONNACK with property 0x24 twice";
    QTest::newRow("CONNACK, bytes after the properties")
        << hex("20 04 00 00 00 00") << false << bad << "CONNACK with 1 bytes after its last field";
    QTest::newRow("CONNACK, invalid UTF-8") << hex("20 07 00 00 04 12 00 01 ff") << false << bad
                                            << "CONNACK with a string that is not valid UTF-8";
    // A zero byte is well-formed UTF-8, but MQTT forbids U+0000 in strings; it shares the fault of
    // broken UTF-8.
    QTest::newRow("CONNACK, U+0000")
        << hex("20 07 00 00 04 12 00 01 00") << false << bad << "not valid UTF-8";
    QTest::newRow("CONNACK, reserved flags")
        << hex("20 03 02 00 00") << false << bad << "CONNACK with acknowledge flags 0x02";
    QTest::newRow("CONNACK, session present and refused")
        << hex("20 03 01 87 00") << false << bad << "a session present with a refusal";
    QTest::newRow("CONNACK, no properties")
        << hex("20 02 00 00") << false << bad << "CONNACK with a field running past the end";
    // An MQTT 3 CONNACK has no property length. Two bytes ending in return code 01, an
    // unacceptable protocol version, get their own message, while 00 00 above is just a packet cut
    // short.
    QTest::newRow("CONNACK of MQTT 3")
        << hex("20 02 00 01") << false << bad << "the broker speaks an older MQTT";
    QTest::newRow("CONNACK, unknown reason code")
        << hex("20 03 00 01 00") << false << bad << "CONNACK with reason code 0x01";
    QTest::newRow("second CONNACK") << hex("20 03 00 00 00") << true << bad << "a second CONNACK";
    QTest::newRow("PUBLISH before CONNACK")
        << hex("30 06 00 03 61 2f 62 00") << false << bad << "a PUBLISH before the CONNACK";
    QTest::newRow("PUBLISH, topic length past its end")
        << hex("30 05 00 10 61 2f 62") << true << bad
        << "PUBLISH with a field running past the end of the packet";
    QTest::newRow("PUBLISH, empty topic")
        << hex("30 03 00 00 00") << true << bad << "PUBLISH with an empty topic";
    QTest::newRow("PUBLISH, wildcard topic")
        << hex("30 04 00 01 23 00") << true << bad << "PUBLISH with a wildcard in the topic";
    // A topic alias is reported as unknown, not as misplaced, although MQTT 5 defines the
    // property.
    QTest::newRow("PUBLISH, topic alias") << hex("30 09 00 03 61 2f 62 03 23 00 01") << true << bad
                                          << "PUBLISH with unknown property 0x23";
    QTest::newRow("PUBLISH, subscription identifier 0")
        << hex("30 08 00 03 61 2f 62 02 0b 00") << true << bad << "PUBLISH with property 0x0b of 0";
    // The low half of 36 is 0110, which sets both QoS bits.
    QTest::newRow("PUBLISH, QoS 3")
        << hex("36 06 00 03 61 2f 62 00") << true << bad << "PUBLISH with fixed header flags 0x06";
    QTest::newRow("PUBLISH, duplicate at QoS 0")
        << hex("38 06 00 03 61 2f 62 00") << true << bad << "PUBLISH with fixed header flags 0x08";
    QTest::newRow("PUBLISH QoS 1, packet id 0") << hex("32 08 00 03 61 2f 62 00 00 00") << true
                                                << bad << "PUBLISH with packet identifier 0";
    QTest::newRow("remaining length of 5 bytes") << hex("30 ff ff ff ff 7f") << true << bad
                                                 << "PUBLISH with a remaining length that is a "
                                                    "variable byte integer longer than 4 bytes";
    // 80 00 also spells zero, which a single 00 can say.
    QTest::newRow("remaining length not shortest")
        << hex("d0 80 00") << true << bad << "not in its shortest form";
    QTest::newRow("PINGRESP with a body")
        << hex("d0 01 00") << true << bad << "PINGRESP with 1 bytes after its last field";
    QTest::newRow("PUBREL, flags 0")
        << hex("60 02 00 01") << true << bad << "PUBREL with fixed header flags 0x00";
    // 92 is a valid code for PUBREL, where it passes above, so codes are judged by packet type.
    QTest::newRow("PUBACK, reason code of PUBREL")
        << hex("40 03 00 01 92") << true << bad << "PUBACK with reason code 0x92";
    // MQTT 5 lets just the client send a session expiry in DISCONNECT.
    QTest::newRow("DISCONNECT, session expiry from the broker")
        << hex("e0 07 00 05 11 00 00 00 00") << true << bad
        << "DISCONNECT with property 0x11, which this packet may not carry";
    QTest::newRow("AUTH") << hex("f0 00") << true << bad << "AUTH packet";
    QTest::newRow("SUBSCRIBE") << hex("82 00") << true << bad << "a SUBSCRIBE packet";
    QTest::newRow("PINGREQ") << hex("c0 00") << true << bad << "a PINGREQ packet";
    QTest::newRow("type 0") << hex("00 00") << true << bad << "reserved packet type 0";
}

void TestMqttBrokerGuard::checkPacket()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, connackSeen);
    QFETCH(MqttPacketCheck::Verdict, verdict);
    QFETCH(QString, fault);

    // What follows the packet does not change the verdict.
    const QByteArray stream = bytes + hex("d0 00");
    const MqttPacketCheck check =
        MqttBrokerGuard::checkPacket(stream.constData(), stream.size(), connackSeen);
    // Compared by QVERIFY2 and not QCOMPARE so that a failure prints the fault the guard gave.
    QVERIFY2(check.verdict == verdict, qPrintable(check.fault));
    if (verdict == MqttPacketCheck::Pass) {
        // The size leaves out the PINGRESP added above; it is how far a caller may step to reach
        // the next packet.
        QCOMPARE(check.packetBytes, qint64(bytes.size()));
        QVERIFY(check.fault.isEmpty());
    } else {
        QVERIFY2(check.fault.contains(fault), qPrintable(check.fault));
    }
}

void TestMqttBrokerGuard::wholePacketAwaited_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("CONNACK") << hex("20 0b 00 00 08 22 00 0a 21 00 14 24 01");
    QTest::newRow("SUBACK") << hex("90 04 00 01 00 01");
    // A small PUBLISH waits for its payload too, the final 68 69, unlike the large one tested
    // below.
    QTest::newRow("PUBLISH") << hex("32 0c 00 03 61 2f 62 00 07 02 01 01 68 69");
    // 83 01 is 3 + 1 * 128 = 131, which is 6 bytes of topic and property length and 125 of
    // payload. Cutting after 83 leaves the length itself unfinished.
    QTest::newRow("remaining length of two bytes")
        << hex("30 83 01") + hex("00 03 61 2f 62 00") + QByteArray(125, 'x');
}

// A packet cut off anywhere waits for the rest, however it was cut.
void TestMqttBrokerGuard::wholePacketAwaited()
{
    QFETCH(QByteArray, bytes);
    // The upper half of the first byte is the packet type, and 2 is CONNACK. It must come first,
    // the others after it.
    const bool connackSeen = uchar(bytes.at(0)) >> 4 != 2;
    // Starts at 0: no bytes at all also means waiting, not a fault.
    for (int size = 0; size < bytes.size(); ++size) {
        const MqttPacketCheck check =
            MqttBrokerGuard::checkPacket(bytes.constData(), size, connackSeen);
        QVERIFY2(
            check.verdict == MqttPacketCheck::NeedMore,
            qPrintable(
                QStringLiteral("%1 of %2 bytes: %3").arg(size).arg(bytes.size()).arg(check.fault)));
    }
    const MqttPacketCheck check =
        MqttBrokerGuard::checkPacket(bytes.constData(), bytes.size(), connackSeen);
    QVERIFY2(check.verdict == MqttPacketCheck::Pass, qPrintable(check.fault));
}

// A PUBLISH larger than the bound is checked by its topic, id and
// properties; its payload passes as it comes.
void TestMqttBrokerGuard::largePublishCheckedByItsHead()
{
    const int payload = mqtt::kMqttMaxCheckedPacketBytes * 3;
    // 2 + 3 bytes for the topic, 2 for the id and 1 for the property length make 8.
    const int remaining = 8 + payload; // topic "a/b", id, no properties
    QByteArray head("\x32", 1);
    // Writes the remaining length seven bits at a time, lowest first, with the top bit set while
    // more follow: 131 gives 83 01. Zero would give no byte, but the value here is at least 8.
    for (int value = remaining; value > 0; value >>= 7)
        head += char((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
    // Ends right before the payload, so each shorter prefix lacks part of the head and must wait.
    QByteArray good = head + hex("00 03 61 2f 62 00 01 00");
    for (int size = 1; size < good.size(); ++size)
        QCOMPARE(MqttBrokerGuard::checkPacket(good.constData(), size, true).verdict,
                 MqttPacketCheck::NeedMore);
    MqttPacketCheck check = MqttBrokerGuard::checkPacket(good.constData(), good.size(), true);
    QCOMPARE(check.verdict, MqttPacketCheck::Pass);
    // The size covers the whole packet, although no payload byte has been handed over yet.
    QCOMPARE(check.packetBytes, qint64(head.size() + remaining));

    // A property list of two bytes with the refused 23. The fault must come from the head alone,
    // before any payload.
    QByteArray bad = head + hex("00 03 61 2f 62 00 01 02 23 00");
    check = MqttBrokerGuard::checkPacket(bad.constData(), bad.size(), true);
    QCOMPARE(check.verdict, MqttPacketCheck::Fault);
    QVERIFY2(check.fault.contains(QLatin1String("unknown property 0x23")), qPrintable(check.fault));
}

void TestMqttBrokerGuard::packetsTooLargeToCheck_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("fault");
    const int over = mqtt::kMqttMaxCheckedPacketBytes + 16;
    QByteArray length;
    for (int value = over; value > 0; value >>= 7)
        length += char((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
    // Just the header, no body: the announced length is enough for a fault, so the client does not
    // wait for bytes it would not check.
    QTest::newRow("SUBACK")
        << QByteArray("\x90", 1) + length
        << QStringLiteral("more than the %1 the client checks").arg(mqtt::kMqttMaxCheckedPacketBytes);
    // Properties of a PUBLISH longer than the bound: a user property after
    // another, never ending before the bound.
    QByteArray properties;
    // Each round adds one valid property of 7 bytes, so the list ends at most 6 bytes over the
    // bound and no property in it is itself a fault.
    while (properties.size() < mqtt::kMqttMaxCheckedPacketBytes)
        properties += hex("26 00 01 6b 00 01 76");
    QByteArray propertyLength;
    // The list claims 16 bytes more than the bound, more than the loop above can reach, so it
    // stays unfinished.
    for (int value = over; value > 0; value >>= 7)
        propertyLength += char((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
    QByteArray remaining;
    // Twice that size leaves room for topic and list within the packet. Otherwise the list would
    // run past the packet's end and give a different fault.
    for (int value = over * 2; value > 0; value >>= 7)
        remaining += char((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
    // 30 is QoS 0, so the property length follows the topic with no packet id between.
    QTest::newRow("PUBLISH properties")
        << QByteArray("\x30", 1) + remaining + hex("00 03 61 2f 62") + propertyLength + properties
        << QStringLiteral("a topic and properties longer than");
}

void TestMqttBrokerGuard::packetsTooLargeToCheck()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, fault);
    // With false, a SUBACK or PUBLISH would come before the CONNACK, and that could be the fault
    // reported in place of the size.
    const MqttPacketCheck check =
        MqttBrokerGuard::checkPacket(bytes.constData(), bytes.size(), true);
    // Both packets are incomplete, yet the answer must be a fault and not NeedMore, or a caller
    // would go on collecting bytes.
    QCOMPARE(check.verdict, MqttPacketCheck::Fault);
    QVERIFY2(check.fault.contains(fault), qPrintable(check.fault));
}

QTEST_GUILESS_MAIN(TestMqttBrokerGuard)
#include "tst_mqttbrokerguard.moc"
