#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace mqtt {

// What the check of the next packet from the broker found.
struct MqttPacketCheck
{
    enum Verdict {
        NeedMore, // the packet, or the part of it that is checked, is not all there yet
        Pass,     // it keeps to MQTT 5 as a broker must send it to this client
        Fault,    // it breaks MQTT 5: the connection ends
    };
    Verdict verdict = NeedMore;
    int type = 0;           // the packet type (the fixed header's high nibble); Pass and Fault
    qint64 packetBytes = 0; // Pass: fixed header and remaining length
    QString fault;          // Fault: what is wrong, in words (never the broker's bytes)
};

// Stands between libmosquitto and the broker on a plaintext connection, so
// that no byte the broker sends reaches the library unchecked: Debian's
// libmosquitto 2.0.11 aborts the whole process on some malformed packets (an
// unknown property identifier asserts in its logging) and reads as many
// packets at a time as it has messages in flight, so peeking at its socket
// cannot keep it from reading one that was not checked.
//
// install() takes over the TCP socket that libmosquitto has just opened: the
// guard keeps a duplicate of it, and the library's descriptor number becomes
// the library's end of a local socket pair. What the library writes is sent
// on to the broker as it is; what the broker sends goes to the library one
// whole checked packet at a time (a large PUBLISH: its checked head, then its
// payload as it comes). A packet that fails checkPacket(), a socket error or
// the broker's end of the connection closes the pair, and the library sees
// its connection end; end() and endReason() then say why.
//
// Owned by the MqttClient, one per connection; runs on the owner's thread.
// pump() after every call into libmosquitto moves what is waiting both ways.
class MqttBrokerGuard : public QObject
{
    Q_OBJECT

public:
    enum End {
        Open,
        BrokerClosed, // end of stream, or reset, from the broker
        SocketError,  // the TCP connection failed otherwise (refused, unreachable...)
        BrokerFault,  // a packet from the broker broke MQTT 5
    };
    Q_ENUM(End)

    // False, with the reason, when the descriptors cannot be made; the
    // library's socket is then as it was.
    static std::unique_ptr<MqttBrokerGuard> install(int librarySocket, QString *error);
    // Closes both ends at once.
    ~MqttBrokerGuard() override;

    // What libmosquitto wrote goes to the broker, what was checked to the
    // library, as far as the sockets take it now.
    void pump();
    // The library closed its socket. Orderly: what it wrote last (its
    // DISCONNECT) is sent first, waiting up to kMqttGuardFlushTimeoutMs.
    // Then both ends are closed.
    void finish(bool orderly);

    End end() const { return m_end; }
    // BrokerFault: the fault; SocketError: the system's text for the error.
    QString endReason() const { return m_endReason; }

    // Checks the packet at the front of `data` (`size` bytes of what the
    // broker sent), as MQTT 5 has a broker send it to a client that asked
    // for no extended authentication and no topic aliases. connackSeen:
    // whether the connection's CONNACK already passed.
    static MqttPacketCheck checkPacket(const char *data, int size, bool connackSeen);

private:
    MqttBrokerGuard(int broker, int library);
    void onBrokerReadable();
    void onBrokerWritable();
    void checkInbound();
    void forwardToBroker();
    void forwardToLibrary();
    void closeAll(End end, const QString &reason);
    void updateReading();

    int m_broker = -1;  // the TCP connection to the broker (a duplicate of the library's)
    int m_library = -1; // the guard's end of the pair; the library reads and writes the other
    QSocketNotifier *m_brokerRead = nullptr;
    QSocketNotifier *m_brokerWrite = nullptr;
    bool m_connecting = true; // the TCP connection is not established yet
    bool m_brokerEof = false;
    bool m_connackSeen = false;
    // From the broker: the first m_checked bytes passed and wait for the
    // library; the rest is not checked yet.
    QByteArray m_in;
    int m_checked = 0;
    qint64 m_passThrough = 0; // unchecked payload bytes of the current PUBLISH still to come
    QByteArray m_scratch;     // one chunk, from the library to the broker
    End m_end = Open;
    QString m_endReason;
};

} // namespace mqtt
