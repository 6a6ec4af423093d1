#pragma once

#include <QString>
#include <QtGlobal>

namespace lds {

// What the sensor viewer's status line says: the port's name and state, the
// rotation speed, the packet rate, the rejected packets, how long nothing has
// arrived, and the units of the chart. Fed with samples of the port and the
// decoder, taken about once a second; the rate is that of the last whole
// second (kRateWindowMs).
// Pure logic: time comes with the samples. A plain value class.
class ViewerStatus
{
public:
    enum PortState {
        Open,
        Failed,   // not open, with a reason
        Closed,   // not open, no failure known
        PeerGone, // closed as its other end went away (a simulator that ended, a sensor unplugged)
    };

    struct Sample
    {
        qint64 atMs = 0; // on any steady clock
        PortState state = Closed;
        QString failure;          // why, when Failed
        quint64 bytesDecoded = 0; // every byte the decoder was given so far
        quint64 packetsAccepted = 0;
        quint64 packetsRejected = 0;
        quint16 speed = 0; // rotation speed of the last packet, 0.1 rpm
    };

    // Nothing arrived for this long: the line says so (whole seconds).
    static constexpr qint64 kSilenceMs = 1000;
    static constexpr qint64 kRateWindowMs = 1000;

    explicit ViewerStatus(const QString &portName = QString());

    void add(const Sample &sample);

    // Packets accepted per second in the last whole window of kRateWindowMs
    // that ended with a sample; 0 before the first. The line shows the rate
    // from the first window on.
    double packetsPerSecond() const { return m_rate; }
    // Windows measured so far. The first one also holds what the line had
    // buffered before the port opened.
    int rateWindows() const { return m_rateWindows; }
    // How long no byte has arrived, as of the last sample.
    qint64 silentForMs() const;

    // The state as the status line and the viewer's --stats say it: "open",
    // "failed (REASON)", "closed" or "closed (the other end went away)".
    static QString portStateText(PortState state, const QString &failure);

    // For example "Port /dev/pts/3: open · 300.0 rpm · 360 packets/s · 2
    // rejected · no data for 3 s · angles in degrees, ranges in millimetres".
    QString text() const;

    // The interval of the viewer's attempts to reopen a port that is not open.
    void setReopenIntervalMs(int ms) { m_reopenIntervalMs = ms; }

private:
    QString m_portName;
    Sample m_last;
    Sample m_rateBase; // where the present rate window began
    bool m_hasSample = false;
    int m_rateWindows = 0;
    double m_rate = 0.0;
    qint64 m_lastDataAtMs = 0; // when bytesDecoded last grew (or the first sample)
    int m_reopenIntervalMs = 0;
};

} // namespace lds
