/*
 * Plays a recording back in pieces: generate copies from the current position and counts a pass at
 * each end, until finished says there is nothing left to give.
 */
#include "ldssim/ldsrecordingplayer.h"

namespace lds {

RecordingPlayer::RecordingPlayer(const QByteArray &recording, bool loop)
    : m_recording(recording), m_loop(loop)
{}

void RecordingPlayer::generate(QByteArray &out, int n)
{
    while (n > 0 && !finished()) {
        // Looping over 10 bytes from position 8, n = 5 takes 2 bytes, then 3 from the start.
        const int take = qMin(n, m_recording.size() - m_position);
        out.append(m_recording.constData() + m_position, take);
        m_position += take;
        n -= take;
        if (m_position == m_recording.size()) {
            ++m_passes;
            if (m_loop)
                m_position = 0;
        }
    }
}

bool RecordingPlayer::finished() const
{
    // An empty recording has nothing to loop over either.
    return m_recording.isEmpty() || (!m_loop && m_passes > 0);
}

} // namespace lds
