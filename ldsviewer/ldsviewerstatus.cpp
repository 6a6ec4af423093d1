/*
 * Builds the viewer's status line from samples of running totals. add keeps the newest sample,
 * notes when the byte count last changed and closes a rate window once it is long enough; text and
 * silentForMs only read what add left behind.
 */
#include "ldsviewer/ldsviewerstatus.h"

#include "lds/ldsconstants.h"

#include <QStringList>

#include <cmath>

namespace {

constexpr double kMsPerSecond = 1000.0;
const QString kSeparator = QStringLiteral(" · ");

} // namespace

namespace lds {

ViewerStatus::ViewerStatus(const QString &portName) : m_portName(portName) {}

void ViewerStatus::add(const Sample &sample)
{
    // The first sample opens the first rate window and starts the silence count, so silence is
    // measured even if no byte ever arrives.
    if (!m_hasSample) {
        m_rateBase = sample;
        m_lastDataAtMs = sample.atMs;
    } else if (sample.bytesDecoded != m_last.bytesDecoded) {
        m_lastDataAtMs = sample.atMs;
    }
    m_last = sample;
    m_hasSample = true;

    // The rate of whole windows of kRateWindowMs; a sample taken in between
    // (after a reopen, say) neither makes the figure jump nor starts a window.
    const qint64 elapsedMs = sample.atMs - m_rateBase.atMs;
    if (elapsedMs < kRateWindowMs)
        return;
    // Divides by the time that really passed, so a late sample does not inflate the rate: 432
    // packets in 1200 ms give 360 per second. A total below the base would wrap around in the
    // unsigned subtraction, so that window counts as 0.
    m_rate = sample.packetsAccepted >= m_rateBase.packetsAccepted
                 ? double(sample.packetsAccepted - m_rateBase.packetsAccepted) * kMsPerSecond /
                       double(elapsedMs)
                 : 0.0;
    m_rateBase = sample;
    ++m_rateWindows;
}

qint64 ViewerStatus::silentForMs() const
{
    return m_hasSample ? m_last.atMs - m_lastDataAtMs : 0;
}

QString ViewerStatus::portStateText(PortState state, const QString &failure)
{
    switch (state) {
    case Open:
        return QStringLiteral("open");
    case Failed:
        return QStringLiteral("failed (%1)").arg(failure);
    case Closed:
        // Leaves the switch for the common return below.
        break;
    case PeerGone:
        return QStringLiteral("closed (the other end went away)");
    }
    return QStringLiteral("closed");
}

QString ViewerStatus::text() const
{
    QStringList parts;
    // Both texts go in with one arg call, so a "%2" within the port name is not taken for a
    // placeholder.
    parts << QStringLiteral("Port %1: %2")
                 .arg(m_portName, portStateText(m_last.state, m_last.failure));
    // Before the first add, m_last is a default Sample, whose state is Closed, so the figures are
    // left out.
    if (m_last.state == Open) {
        parts << (m_last.packetsAccepted > 0
                      ? QStringLiteral("%1 rpm").arg(double(m_last.speed) / kSpeedUnitsPerRpm, 0,
                                                     'f', 1)
                      : QStringLiteral("no packet yet"));
        if (m_rateWindows > 0)
            parts << QStringLiteral("%1 packets/s").arg(std::lround(m_rate));
        parts << QStringLiteral("%1 rejected").arg(m_last.packetsRejected);
        // Whole seconds, rounded down: 2700 ms of silence reads "2 s".
        if (silentForMs() >= kSilenceMs)
            parts << QStringLiteral("no data for %1 s").arg(silentForMs() / qint64(kMsPerSecond));
    } else if (m_reopenIntervalMs > 0) {
        // Divided as a double, so 2000 ms reads "2" and 2500 ms "2.5".
        parts << QStringLiteral("reopening every %1 s")
                     .arg(double(m_reopenIntervalMs) / kMsPerSecond);
    }
    parts << QStringLiteral("angles in degrees, ranges in millimetres");
    return parts.join(kSeparator);
}

} // namespace lds
