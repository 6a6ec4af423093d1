#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace lds {

// A recorded sensor stream played back: the bytes of a recording in order,
// once or over and over. Offers the simulator's source interface (generate,
// finished) beside StreamGenerator. Pure logic; holds the recording.
class RecordingPlayer
{
public:
    RecordingPlayer(const QByteArray &recording, bool loop);

    // Appends the next `n` bytes to `out`: fewer once a single pass is
    // over; a looping player starts the recording again at its end.
    void generate(QByteArray &out, int n);
    bool finished() const;

    // Whole passes through the recording so far.
    quint64 passes() const { return m_passes; }

private:
    QByteArray m_recording;
    bool m_loop;
    int m_position = 0;
    quint64 m_passes = 0;
};

} // namespace lds
