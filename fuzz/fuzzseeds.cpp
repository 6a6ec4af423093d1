// Writes the seed corpora of the fuzz targets, one directory per target under
// the directory given, built from the test vectors: the worked motor frames
// and their faults, sensor packets and broken ones, the codec's edge cases
// and host protocol streams that exercise every request.
//
//   gorvy_fuzz_seeds OUTDIR

#include "lds/ldsconstants.h"
#include "motor/motorframe.h"
#include "tests/support/testbytes.h"
#include "zutools/componentbase.h"
#include "zutools/zuwire.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

using namespace zu::wire;

// Set once by main() before the first seed is built; write() puts each target's directory under
// it.
QString g_outDir;
// Counts the files written in full, so a failed write() leaves it alone; main() prints it at the
// end.
int g_written = 0;

using zutest::hex;
using zutest::le16;
using zutest::le32;

// Copies the bit pattern instead of converting the number: 0x80000000 becomes -0.0, where a plain
// conversion would give about 2.1 billion. It is how motorSeeds() gets NaNs with chosen payload
// bits.
float floatOf(quint32 bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Stores one seed as OUTDIR/target/name. A failure is printed here, with the path, and returned as
// false, so callers only have to collect the results. Two seeds of one target must not share a
// name, or the later one replaces the earlier and both are counted.
bool write(const char *target, const QString &name, const QByteArray &bytes)
{
    const QString dir = g_outDir + QLatin1Char('/') + QLatin1String(target);
    // mkpath() also succeeds when the directory is already there, so each seed can ask for it
    // without a check.
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(dir));
        return false;
    }
    QFile file(dir + QLatin1Char('/') + name);
    // Truncate keeps the tail of a longer file from an earlier run out of the new seed. A write
    // that stores fewer bytes than given counts as a failure too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    ++g_written;
    return true;
}

// Motor command frames: the worked examples (payload bytes and checksum
// stuffed among them), then every way a frame can be broken.
bool motorSeeds()
{
    // Payload and checksum add up to zero modulo 256. In the second frame 80 + 3F + 80 + BF is
    // 1FE, so the checksum is 02. A stuffed byte is sent as 5C followed by the byte with bit 20
    // flipped: 7B travels as 5C 5B, 5C as 5C 7C and 7D as 5C 5D.
    const char *const worked[] = {
        "7B 00 00 00 00 00 00 00 00 00 7D",
        "7B 00 00 80 3F 00 00 80 BF 02 7D",
        "7B 00 00 00 3F 00 00 80 3E 03 7D",
        "7B 00 00 00 80 00 00 00 00 80 7D",
        "7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D", // payload 7B and 5C stuffed
        "7B 00 00 5C 5D 3F 00 00 00 00 44 7D",    // payload 7D stuffed
        "7B 00 00 80 3F 00 00 26 BF 5C 7C 7D",    // checksum 5C
        "7B 00 00 00 00 00 00 46 3F 5C 5B 7D",    // checksum 7B
        "7B 00 00 00 00 00 00 44 3F 5C 5D 7D",    // checksum 7D
    };
    // Collected with &=, which evaluates its right side even when ok is already false, so one
    // failed file does not keep the rest of the group from being tried.
    bool ok = true;
    // Numbers the files worked-0 to worked-8 in array order; a frame inserted in the middle
    // renames the ones behind it.
    int i = 0;
    for (const char *frame : worked)
        ok &= write("motorframe", QStringLiteral("worked-%1").arg(i++), hex(frame));

    // Pairs of file name and frame bytes. Where possible only one thing is wrong: over-long has
    // ten bytes between start and end instead of nine, yet they still add up to zero, so its
    // length alone is at fault. The same holds for truncated-by-end with eight bytes. In restart
    // and escape-then-start a second 7B opens a whole, good frame behind the broken one.
    const char *const faults[][2] = {
        {"escape-last-byte", "7B 00 00 80 3F 00 00 80 BF 02 5C"},
        {"escape-only", "7B 5C"},
        {"escape-before-end", "7B 00 00 80 3F 00 00 80 BF 5C 7D"},
        {"escape-then-start", "7B 00 00 5C 7B 00 00 80 3F 00 00 80 BF 02 7D"},
        {"bad-escape", "7B 00 00 5C 41 3F 00 00 80 BF 02 7D"},
        {"truncated", "7B 00 00 80 3F 00"},
        {"truncated-by-end", "7B 00 80 3F 00 00 80 BF 02 7D"},
        {"no-end", "7B 00 00 80 3F 00 00 80 BF 02"},
        {"over-long", "7B 00 00 80 3F 00 00 80 BF 00 02 7D"},
        {"over-long-stuffed", "7B 5C 7C 5C 7C 5C 7C 5C 7C 5C 7C 5C 7C 5C 7C 5C 7C 5C 7C 5C 7C 5C 7C 7D"},
        {"bad-checksum", "7B 00 00 80 3F 00 00 80 BF 03 7D"},
        {"empty-frame", "7B 7D"},
        {"empty-payload", "7B 00 7D"},
        {"end-only", "7D 7D 7B"},
        {"restart", "7B 00 00 80 7B 00 00 80 3F 00 00 80 BF 02 7D"},
        {"garbage-around", "61 62 7D 5C 7B 00 00 80 3F 00 00 80 BF 02 7D 5C 63"},
    };
    for (const auto &fault : faults)
        ok &= write("motorframe", QLatin1String(fault[0]), hex(fault[1]));

    // Every payload byte and the checksum stuffed: the longest frame (20 bytes).
    const quint8 special[] = {0x5C, 0x7B, 0x7D};
    // Ends the search at the first hit and also records that there was one.
    bool longest = false;
    // 6561 is 3 to the power 8, one pick for each way to fill eight payload bytes from the three
    // special ones. Most fillings have an ordinary checksum, hence the search. The first hit is
    // pick 161: 7D 7D 7D 7D 7B 5C 5C 5C adds up to 383 hex, the low byte is 83, and the checksum
    // is 7D.
    for (int pick = 0; pick < 6561 && !longest; ++pick) {
        char payload[8];
        quint8 sum = 0;
        // Reads pick as a base-3 number, lowest digit first, each digit choosing one entry of
        // special.
        for (int k = 0, rest = pick; k < 8; ++k, rest /= 3) {
            payload[k] = char(special[rest % 3]);
            sum = quint8(sum + quint8(payload[k]));
        }
        // sum is promoted to int before the minus, and the cast brings the result back modulo 256:
        // 83 gives 7D.
        const quint8 checksum = quint8(-sum);
        if (checksum == 0x5C || checksum == 0x7B || checksum == 0x7D) {
            QByteArray frame;
            // Takes the payload alone; the checksum worked out above only decides whether this
            // payload is wanted. Nine stuffed bytes make 18, and start and end bring the frame to
            // 20.
            motor::appendFrame(frame, payload, 8);
            ok &= write("motorframe", QStringLiteral("all-stuffed"), frame);
            longest = true;
        }
    }
    // Without a hit no all-stuffed seed exists, and the run must fail instead of leaving it out
    // silently.
    ok &= longest;

    // NaNs, infinities and -0.0 with their exact bit patterns, back to back.
    const quint32 bits[][2] = {{0x7fc00001, 0xff800000}, {0x7f800000, 0x80000000},
                               {0x7fc07b5c, 0xff7d7b5c}};
    // The last pair also holds the bytes 5C, 7B and 7D, so special values and stuffing meet in one
    // frame.
    QByteArray stream;
    for (const auto &pair : bits)
        stream += motor::encodeFrame(floatOf(pair[0]), floatOf(pair[1]));
    ok &= write("motorframe", QStringLiteral("special-values"), stream);
    return ok;
}

// One sensor packet: number p, a recognisable range per reading.
QByteArray ldsPacket(int p, quint16 speed = 3000)
{
    // p counts from 0 and is added to the first packet index. The packet is two single bytes, a
    // 16-bit speed, the readings at six bytes each and two closing bytes, which are the same
    // whatever the readings are.
    QByteArray out;
    out.append(char(lds::kSyncByte));
    out.append(char(lds::kFirstPacketIndex + p));
    out += le16(speed);
    // The second value of a reading is its range, which grows by 8 per reading across the whole
    // revolution. With six readings to a packet, packet 10 and k = 2 give 500 + 8 * 62 = 996, so a
    // range found in the wrong place tells where it came from.
    for (int k = 0; k < lds::kReadingsPerPacket; ++k)
        out += le16(quint16(100 + k)) + le16(quint16(500 + 8 * (6 * p + k))) + le16(0);
    out += le16(0x1234);
    return out;
}

// Most of these seeds end in one extra sync byte, as if the next packet had just begun.
// packet-waiting is a whole packet without that byte, and truncated stops after 20 bytes.
bool ldsSeeds()
{
    const QByteArray sync(1, char(lds::kSyncByte));
    QByteArray revolution;
    for (int p = 0; p < lds::kPacketsPerRevolution; ++p)
        revolution += ldsPacket(p);

    bool ok = true;
    ok &= write("ldsstream", QStringLiteral("packet-then-sync"), ldsPacket(0) + sync);
    ok &= write("ldsstream", QStringLiteral("last-packet"), ldsPacket(59) + sync);
    ok &= write("ldsstream", QStringLiteral("revolution"), revolution + sync);
    ok &= write("ldsstream", QStringLiteral("packet-waiting"), ldsPacket(7));
    ok &= write("ldsstream", QStringLiteral("truncated"), ldsPacket(3).left(20));
    // The two zero bytes put the sync byte of packet 4 two places later than packet 3 calls for.
    ok &= write("ldsstream", QStringLiteral("over-long"), ldsPacket(3) + hex("00 00") + ldsPacket(4) + sync);
    // mid(2) drops the packet's own sync byte and number, so the two bytes put in front replace
    // them and the length stays right. The next seed is made the same way.
    ok &= write("ldsstream", QStringLiteral("bad-number"), hex("FA DC") + ldsPacket(1).mid(2) + sync);
    ok &= write("ldsstream", QStringLiteral("number-before-first"), hex("FA 9F") + ldsPacket(1).mid(2) + sync);
    QByteArray inside = ldsPacket(2);
    // Offset 10 is where the second reading starts, behind four header bytes and one reading of
    // six. Two bytes replace two, so the packet keeps its length while something like a packet
    // start sits inside it.
    inside.replace(10, 2, hex("FA A5"));
    ok &= write("ldsstream", QStringLiteral("packet-inside-rejected"), inside + ldsPacket(6) + sync);
    ok &= write("ldsstream", QStringLiteral("garbage-first"), hex("00 FA FA 11 A0 FA") + ldsPacket(9) + sync);
    ok &= write("ldsstream", QStringLiteral("sync-run"), QByteArray(50, char(lds::kSyncByte)));
    ok &= write("ldsstream", QStringLiteral("speed-extremes"), ldsPacket(10, 0) + ldsPacket(11, 0xFFFF) + sync);

    // What a peer far faster than the line sends: a storm of sync bytes,
    // random bytes, packets cut short at every length, each followed by the
    // next one's sync byte.
    ok &= write("ldsstream", QStringLiteral("sync-storm"), QByteArray(4 * lds::kRevolutionBytes, char(lds::kSyncByte)));
    QByteArray random;
    // A xorshift generator with a fixed start, so each run writes the same bytes. The start must
    // not be 0, which these shifts would never leave. From 1 the first round gives 0x42021, and
    // its low byte 21 is appended.
    for (quint32 x = 1; random.size() < 4 * lds::kRevolutionBytes;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        random.append(char(x));
    }
    ok &= write("ldsstream", QStringLiteral("random-flood"), random);
    // Lengths run from 2, just the sync byte and number, to one byte short of a packet, so no
    // piece is whole. The modulo keeps the packet number within a revolution.
    QByteArray cut;
    for (int length = 2; length < lds::kPacketBytes; ++length)
        cut += ldsPacket(length % lds::kPacketsPerRevolution).left(length);
    ok &= write("ldsstream", QStringLiteral("packets-cut-short"), cut + sync);
    return ok;
}

// Codec records: meta number, payload length, payload.
QByteArray record(qint32 meta, const QByteArray &payload)
{
    // The length field is a single byte, so a payload must not exceed 255 bytes; a longer one
    // would be stored whole under a length cut to its low byte. A negative meta number goes out as
    // its two's complement, -1 as FF FF FF FF.
    return le32(quint32(meta)) + QByteArray(1, char(quint8(payload.size()))) + payload;
}

// Header: flags, typeCode, size, options (bit 0: the framework clears the marker).
QByteArray header(quint8 flags, quint8 typeCode, quint16 size, bool frameworkClears = false)
{
    // Five bytes in front of the records; a size of 4 is stored as 04 00.
    return QByteArray(1, char(flags)) + QByteArray(1, char(typeCode)) + le16(size)
           + QByteArray(1, char(frameworkClears ? 1 : 0));
}

bool codecSeeds()
{
    const quint8 rw = ObjectBase::Readable | ObjectBase::Writable;
    QByteArray everyMeta;
    for (int meta = 0; meta < ObjectBase::MetaValueCount; ++meta)
        everyMeta += record(meta, hex("00 00 80 3F"));

    const QByteArray oneValue = record(ObjectBase::Value, hex("00 00 80 3F"));
    // The last byte has its top bit set so that the two ways of widening differ: to four bytes,
    // zero extension gives 01 82 00 00 and sign extension 01 82 FF FF. longValue is longer than
    // the four bytes most headers declare.
    const QByteArray shortValue = record(ObjectBase::Value, hex("01 82"));
    const QByteArray longValue = record(ObjectBase::Value, hex("01 02 03 04 05 86"));
    // Four-byte numbers first, zero and all bits set among them, then payloads that are too long,
    // too short and empty.
    const QByteArray numbers = record(ObjectBase::Number, hex("05 00 00 00"))
                               + record(ObjectBase::Number, hex("00 00 00 00"))
                               + record(ObjectBase::Number, hex("FF FF FF FF"))
                               + record(ObjectBase::Number, hex("01 02 03 04 05 06"))
                               + record(ObjectBase::Number, hex("07 80"))
                               + record(ObjectBase::Number, QByteArray());
    // A zero byte inside a text, bytes that are not UTF-8 (C3 needs a continuation byte, and 28 is
    // none), a valid two-letter text, and an empty one.
    const QByteArray texts = record(ObjectBase::Text1, hex("61 62 00 63 64"))
                             + record(ObjectBase::Text2, hex("C3 28 FF"))
                             + record(ObjectBase::Text3, QByteArray("\xD0\x9A\xD0\xBE"))
                             + record(ObjectBase::Text4, QByteArray());
    // Lists with an empty item between two commas, with nothing but a comma, with no bytes, and
    // with a zero byte inside an item.
    const QByteArray lists = record(ObjectBase::TextList, hex("61 2C 2C 62"))
                             + record(ObjectBase::TextList, hex("2C"))
                             + record(ObjectBase::TextList, QByteArray())
                             + record(ObjectBase::TextList, hex("61 00 2C 62"));
    QByteArray manyOutside; // new numbers above every meta value, each once
    for (qint32 meta = 32; meta < 32 + 200; ++meta)
        manyOutside += record(meta, hex("01"));
    const QByteArray outside = record(11, hex("01")) + record(-1, hex("02"))
                               + record(std::numeric_limits<qint32>::min(), QByteArray())
                               + record(std::numeric_limits<qint32>::max(), hex("03")) + record(31, QByteArray())
                               + record(32, QByteArray());
    // Payloads of four, two, six and no bytes, to lie at, below and above a declared size of 4.
    const QByteArray typed = record(ObjectBase::Typed1, hex("00 00 80 3F"))
                             + record(ObjectBase::Typed2, hex("01 82"))
                             + record(ObjectBase::Typed3, hex("01 02 03 04 05 06"))
                             + record(ObjectBase::Typed4, QByteArray());
    // The same value twice: the second write runs changeEvent again unless
    // the marker was cleared in between.
    const QByteArray twice = oneValue + oneValue;

    // name becomes the file name under zuobject; bytes is one header followed by its records.
    struct Seed
    {
        const char *name;
        QByteArray bytes;
    };
    // Several entries share the same records under different headers, so that only flags, type or
    // size changes between them. byte-values passes its length of 3 explicitly, because a
    // QByteArray made from a plain C string would end at the leading zero byte.
    const Seed seeds[] = {
        {"every-meta", header(rw, ObjectBase::RealType, 4) + everyMeta},
        {"float-value", header(ObjectBase::Writable, ObjectBase::RealType, 4) + oneValue},
        {"zero-extended-short", header(rw, ObjectBase::ZeroExtended, 4) + shortValue + typed},
        {"sign-extended-short", header(rw, ObjectBase::SignExtended, 4) + shortValue + typed},
        {"sign-extended-long", header(rw, ObjectBase::SignExtended, 4) + longValue},
        {"other-type-short", header(rw, ObjectBase::TextType, 4) + shortValue + typed},
        {"zero-extended-shorter-same", header(rw, ObjectBase::ZeroExtended, 4)
                                           + oneValue + record(ObjectBase::Value, hex("00 00"))},
        {"size-2", header(rw, ObjectBase::ZeroExtended, 2) + oneValue + shortValue},
        {"size-0", header(rw, ObjectBase::SignExtended, 0) + oneValue + record(0, QByteArray())},
        {"size-huge", header(rw, ObjectBase::ZeroExtended, 0xFFFF) + longValue + typed},
        {"not-writable", header(ObjectBase::Readable, ObjectBase::RealType, 4) + oneValue},
        {"not-readable", header(0x09, ObjectBase::RealType, 4) + oneValue},
        {"numbers", header(rw, ObjectBase::RealType, 4) + numbers},
        {"texts", header(rw, ObjectBase::TextType, 0) + texts},
        {"lists", header(rw, ObjectBase::TextType, 0) + lists},
        {"outside", header(0xFF, 0xFF, 4) + outside},
        {"many-outside", header(rw, ObjectBase::TextType, 0) + manyOutside},
        {"twice", header(rw, ObjectBase::RealType, 4) + twice},
        {"twice-cleared", header(rw, ObjectBase::RealType, 4, true) + twice},
        {"byte-values", header(rw, ObjectBase::ByteArrayType, 0)
                            + record(0, QByteArray("\x00\x7B\x5C", 3)) + record(0, QByteArray())},
    };
    bool ok = true;
    for (const Seed &seed : seeds)
        ok &= write("zuobject", QLatin1String(seed.name), seed.bytes);
    return ok;
}

// appendMessage() puts the size in front of the packet: four bytes, little-endian, counting the
// type byte and the body but not itself. Streams are made by joining these results.
QByteArray wire(const KMRPacket &packet)
{
    QByteArray out;
    appendMessage(out, packet);
    return out;
}

QByteArray readOf(quint32 id, quint32 component, const QString &object, qint32 meta = 0)
{
    return wire(encodeRead(ReadMessage{id, component, object, meta}));
}

// The payload comes before meta here so that meta can have a default; the WriteMessage has them
// the other way round.
QByteArray writeOf(quint32 id, quint32 component, const QString &object, const QByteArray &payload,
                   qint32 meta = 0)
{
    return wire(encodeWrite(WriteMessage{id, component, object, meta, payload}));
}

bool hostSeeds()
{
    // Worked out from the name, as the fuzz target does it, so the requests reach the component
    // under whatever number the name gives.
    const quint32 motor = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
    const QString a = QStringLiteral("inControlA");
    const QString b = QStringLiteral("inControlB");
    const QString out = QStringLiteral("outControl");

    // The typical command: A, B, read the frame; once per worked pair whose
    // frame needs stuffing (checksum 5C, 7B, 7D, payload 7B and 5C).
    const char *const pairs[][2] = {
        {"00 00 80 3F", "00 00 80 BF"}, {"00 00 80 3F", "00 00 26 BF"},
        {"00 00 00 00", "00 00 46 3F"}, {"00 00 00 00", "00 00 44 3F"},
        {"00 00 7B 3F", "00 00 5C 3F"},
    };
    bool ok = true;
    int i = 0;
    for (const auto &pair : pairs) {
        // Both inputs are written before the frame is read. In the second pair 80 + 3F + 26 + BF
        // is 1A4 hex, low byte A4, which makes the checksum 5C.
        const QByteArray stream = writeOf(1, motor, a, hex(pair[0])) + writeOf(2, motor, b, hex(pair[1]))
                                  + readOf(3, motor, out);
        ok &= write("hostprotocol", QStringLiteral("command-%1").arg(i++), stream);
    }

    QByteArray everyMeta;
    // Thirteen meta numbers, each written and read on an input and on the output: 52 messages.
    // Writes use ids 99 to 111 and reads 199 to 211. Both objects share the ids, so an id occurs
    // twice and replies have to be matched by order.
    for (qint32 meta = -1; meta <= 11; ++meta) {
        for (const QString &name : {a, out}) {
            everyMeta += writeOf(quint32(100 + meta), motor, name, hex("00 00 80 3F"), meta);
            everyMeta += readOf(quint32(200 + meta), motor, name, meta);
        }
    }
    ok &= write("hostprotocol", QStringLiteral("every-meta"), everyMeta);

    const QByteArray describe = wire(encodeDescribe(IdMessage{7}));
    const QByteArray ping = wire(encodePing(IdMessage{8}));
    ok &= write("hostprotocol", QStringLiteral("describe-ping"), describe + ping);
    // By expectedStatus() the last three are answered UnknownComponent, UnknownObject and
    // UnknownObject: motor + 1 is not the motor component, and neither nothing nor description is
    // one of its three objects.
    ok &= write("hostprotocol", QStringLiteral("refused"),
                readOf(1, motor, a) + writeOf(2, motor, out, hex("7B 7D")) + readOf(3, motor + 1, a)
                    + readOf(4, motor, QStringLiteral("nothing"))
                    + writeOf(5, motor, QStringLiteral("description"), hex("41")));
    // A Goodbye between requests gets no Reply; the requests around it do.
    ok &= write("hostprotocol", QStringLiteral("goodbye-between"),
                ping + wire(encodeGoodbye(GoodbyeMessage{Refused, QStringLiteral("busy")}))
                    + wire(KMRPacket{Goodbye, hex("01")}) + describe);
    // Writes of two, six and no bytes where a float has four, then a read of the output behind
    // them.
    ok &= write("hostprotocol", QStringLiteral("short-and-long-values"),
                writeOf(1, motor, a, hex("01 82")) + writeOf(2, motor, b, hex("01 02 03 04 05 06"))
                    + writeOf(3, motor, a, QByteArray()) + readOf(4, motor, out));

    // Malformed bodies, unknown types and broken streams.
    QByteArray truncatedBody = wire(encodeRead(ReadMessage{9, motor, a, 0}));
    // Cuts the closing meta number in half. The size in front has to follow, here from 25 to 23;
    // otherwise the decoder would take two bytes of the next message as the rest of this one, and
    // the messages behind it would be lost.
    truncatedBody.chop(2);
    truncatedBody.replace(0, 4, le32(quint32(truncatedBody.size() - 4)));
    QByteArray trailing = wire(KMRPacket{Ping, le32(10) + hex("00")});
    // 0x7F, Hello and Reply are not requests and fall to the default case of expectedStatus(),
    // Malformed. Hello and Describe have empty bodies, so there is not even a request id to read.
    ok &= write("hostprotocol", QStringLiteral("malformed"),
                truncatedBody + trailing + wire(KMRPacket{0x7F, le32(11)}) + wire(KMRPacket{Hello, {}})
                    + wire(KMRPacket{Reply, le32(12)}) + wire(KMRPacket{Describe, {}}));
    // The ping in front is complete whatever the size behind it does; the one after it shows
    // whether decoding goes on. size-above-limit uses the same frame around the first size past
    // the limit.
    ok &= write("hostprotocol", QStringLiteral("size-zero"), ping + le32(0) + ping);
    ok &= write("hostprotocol", QStringLiteral("size-above-limit"), ping + le32(kMaxMessageSize + 1) + ping);
    // A size of one leaves room for the type byte alone, with no body.
    ok &= write("hostprotocol", QStringLiteral("size-one"), le32(1) + hex("13") + ping);
    // Fifteen bytes end the write right behind the length of the object name, before its first
    // letter.
    ok &= write("hostprotocol", QStringLiteral("cut-short"), ping + writeOf(1, motor, a, hex("00 00 80 3F")).left(15));
    // The length 3 matches the three name bytes, so the encoding is the only thing wrong with the
    // name.
    ok &= write("hostprotocol", QStringLiteral("name-not-utf8"),
                wire(KMRPacket{Read, le32(1) + le32(motor) + le16(3) + hex("C3 28 FF") + le32(0)}));

    // Small reads of one long text, back to back, asking for far more than
    // they send (2,259 reads, 65,511 bytes); the same at full size asks for
    // 2.2 GB, which the module answers as its replies drain.
    const QString text4Owner = out;
    // The text is written first, under id 1, so that the reads find it. Each read takes 29 bytes
    // and asks for 2000, about 4.5 million in all.
    QByteArray amplified = writeOf(1, motor, text4Owner, QByteArray(2000, 'x'), ObjectBase::Text4);
    for (quint32 id = 2; id < 2 + 2259; ++id)
        amplified += readOf(id, motor, text4Owner, ObjectBase::Text4);
    ok &= write("hostprotocol", QStringLiteral("read-amplification"), amplified);
    // Writes under ever new meta numbers that select nothing, and reads of them.
    QByteArray newNumbers;
    // A write and the read of the same number share one id, from 32 to 531.
    for (qint32 meta = 32; meta < 32 + 500; ++meta)
        newNumbers += writeOf(quint32(meta), motor, out, hex("01"), meta) + readOf(quint32(meta), motor, out, meta);
    newNumbers += writeOf(1, motor, out, hex("01"), std::numeric_limits<qint32>::max())
                  + writeOf(2, motor, out, hex("01"), std::numeric_limits<qint32>::min());
    ok &= write("hostprotocol", QStringLiteral("new-meta-numbers"), newNumbers);
    // A text whose bytes are no UTF-8 grows threefold when read back: past
    // what one reply carries, so it is refused as too large.
    ok &= write("hostprotocol", QStringLiteral("text-too-large"),
                writeOf(1, motor, out, QByteArray(400000, '\xFF'), ObjectBase::Text3)
                    + readOf(2, motor, out, ObjectBase::Text3) + ping);
    // The payload length claims 0xFFFFFFFF bytes and none follow. The size in front of the message
    // is right, so the message arrives complete and the fault lies in its body. The name length 10
    // is written by hand and must match inControlA.
    ok &= write("hostprotocol", QStringLiteral("blob-overruns"),
                wire(KMRPacket{Write, le32(1) + le32(motor) + le16(10) + a.toUtf8() + le32(0) + le32(0xFFFFFFFF)}));
    return ok;
}

// Lines a zuhost client sends the daemon, a byte of piece size first, and
// ones no client sends.
bool controlSeeds()
{
    // Adjacent literals join into one line without a line end; callers add it, since the no-end
    // seed needs the line without one.
    const QByteArray readLine = R"({"component":1256558628,"id":1,"meta":0,"object":"outControl",)"
                            R"("op":"read","timeoutMs":5000,"type":"request"})";
    const QByteArray writeLine = R"({"component":1256558628,"id":2,"meta":0,"object":"inControlA",)"
                             R"("op":"write","payload":"0000003f","timeoutMs":-1,"type":"request"})";
    bool ok = true;
    // The first byte is the piece size: 7 here, 1 in events-status, 64 in refused, 16 in no-end, 9
    // in commands and 32 in commands-refused.
    ok &= write("controlprotocol", QStringLiteral("batch"),
                "\x07{\"type\":\"begin\"}\n" + readLine + '\n' + writeLine + "\n{\"type\":\"end\"}\n");
    ok &= write("controlprotocol", QStringLiteral("events-status"),
                "\x01{\"type\":\"events\",\"on\":true}\n{\"type\":\"status\"}\n"
                "{\"id\":3,\"op\":\"ping\",\"type\":\"request\"}\n");
    // Each bad line has its own line end, so the next one can be judged separately: a fractional
    // id, an array, text that is not JSON, a payload that is not hex, and a read with a negative
    // component and no object.
    ok &= write("controlprotocol", QStringLiteral("refused"),
                "\x40{\"id\":1.5,\"op\":\"ping\",\"type\":\"request\"}\n[1,2]\nnot json\n"
                "{\"id\":4,\"op\":\"write\",\"component\":1,\"object\":\"o\",\"payload\":\"zz\","
                "\"type\":\"request\"}\n{\"id\":5,\"op\":\"read\",\"component\":-1,\"type\":"
                "\"request\"}\n");
    ok &= write("controlprotocol", QStringLiteral("no-end"), "\x10" + readLine);
    // Values come as a number, as a string and as nan together with allowNonFinite; the third
    // command carries a list of operations and a deadline.
    ok &= write("controlprotocol", QStringLiteral("commands"),
                "\x09{\"type\":\"begin\"}\n"
                R"({"command":{"a":0.5,"b":"0.1","op":"drive"},"id":6,"timeoutMs":5000,)"
                R"("type":"command"})" "\n"
                R"({"allowNonFinite":true,"command":{"component":"gorvyMotorControl",)"
                R"("object":"inControlA","op":"write","value":"nan"},"id":7,"timeoutMs":-1,)"
                R"("type":"command"})" "\n"
                R"({"command":{"deadline":"2030-01-02T03:04:05.678Z","ops":[{"op":"ping"},)"
                R"({"component":1256558628,"object":"outControl","op":"read"}]},"id":8,)"
                R"("type":"command"})" "\n{\"type\":\"end\"}\n");
    // In turn: no id, an unknown op, a command that is a string, allowNonFinite as a number, and a
    // drive without b whose timeout is -2.
    ok &= write("controlprotocol", QStringLiteral("commands-refused"),
                "\x20" R"({"command":{"op":"ping"},"type":"command"})" "\n"
                R"({"command":{"op":"fly"},"id":9,"type":"command"})" "\n"
                R"({"command":"ping","id":10,"type":"command"})" "\n"
                R"({"allowNonFinite":1,"command":{"op":"ping"},"id":11,"type":"command"})" "\n"
                R"({"command":{"a":1,"op":"drive"},"id":12,"timeoutMs":-2,"type":"command"})"
                "\n");
    return ok;
}

} // namespace

// Exits with 2 for a wrong argument count, 1 when a seed could not be written and 0 when all were.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    g_outDir = QString::fromLocal8Bit(argv[1]);
    // The && stops at the first group that reports a failure, so the groups behind it are not
    // written, though the failing group has tried all of its own files.
    const bool ok = motorSeeds() && ldsSeeds() && codecSeeds() && hostSeeds() && controlSeeds();
    if (!ok)
        return 1;
    std::printf("wrote %d seed inputs under %s\n", g_written, argv[1]);
    return 0;
}
