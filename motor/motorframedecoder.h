#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

namespace motor {

// Turns a byte stream of motor command frames back into (A, B) commands, for
// the robot's side of the line and for host tools. Streaming: feed it chunks
// of any size; a frame may span chunks. It keeps at most one frame's payload.
//
// Outside a frame it hunts for the start byte 0x7B, skipping everything else.
// A 0x7B inside a frame abandons that frame and starts a new one. A frame is
// discarded when an escape byte stands before the end byte, when an escape is
// followed by anything but 0x7C, 0x5B or 0x5D, when it does not unstuff to
// exactly nine bytes, or when its checksum does not bring the sum to zero.
class FrameDecoder
{
public:
    struct Command
    {
        float a = 0.0f;
        float b = 0.0f;
    };

    // Decodes what `bytes` completes; returns the commands in stream order.
    QVector<Command> feed(const QByteArray &bytes);
    QVector<Command> feed(const char *bytes, int n);

    // Forgets a frame in progress (counted neither way).
    void reset();

    quint64 framesDecoded() const { return m_decoded; }
    quint64 framesDiscarded() const { return m_discarded; }
    quint64 bytesSkipped() const { return m_skipped; } // bytes outside any frame

private:
    enum class State { Hunting, InFrame, Escaped };

    void startFrame();
    void discard();
    void pushDecoded(quint8 byte);
    void finishFrame(QVector<Command> &out);

    static constexpr int kDecodedBytes = 9; // payload and checksum

    State m_state = State::Hunting;
    quint8 m_buffer[kDecodedBytes] = {};
    int m_length = 0;       // decoded bytes of the frame in progress
    bool m_broken = false;  // frame in progress will be discarded at its end
    quint64 m_decoded = 0;
    quint64 m_discarded = 0;
    quint64 m_skipped = 0;
};

} // namespace motor
