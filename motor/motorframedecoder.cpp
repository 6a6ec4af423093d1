/*
 * Recovers commands from a byte stream with a three-state machine whose state, buffer and counters
 * are members, so a frame may continue in the next feed(). Bytes are unstuffed as they arrive, and
 * a frame is judged only at its end byte, in finishFrame().
 */
#include "motorframedecoder.h"

#include "motorconstants.h"

#include <cstring>

using namespace motor;

namespace motor {

QVector<FrameDecoder::Command> FrameDecoder::feed(const QByteArray &bytes)
{
    return feed(bytes.constData(), bytes.size());
}

QVector<FrameDecoder::Command> FrameDecoder::feed(const char *bytes, int n)
{
    QVector<Command> out;
    for (int i = 0; i < n; ++i) {
        const quint8 byte = quint8(bytes[i]);
        switch (m_state) {
        case State::Hunting:
            if (byte == kFrameStart)
                startFrame();
            else
                ++m_skipped;
            break;
        case State::InFrame:
            // Stuffing keeps 0x7B out of a frame's contents, so a bare one means a new frame has
            // begun and the old one lost its end.
            if (byte == kFrameStart) {
                discard();
                startFrame();
            } else if (byte == kFrameEnd) {
                finishFrame(out);
            } else if (byte == kFrameEscape) {
                m_state = State::Escaped;
            } else {
                pushDecoded(byte);
            }
            break;
        case State::Escaped:
            if (byte == kFrameStart) {
                discard();
                startFrame();
            } else if (byte == kFrameEnd) {
                // An escape right before the end byte: the frame is cut short.
                discard();
                m_state = State::Hunting;
            } else {
                const quint8 original = byte ^ kEscapeXor;
                // Only the three marker values are ever escaped: 0x5C 0x41 would give 0x61 and
                // marks the frame broken. Reading goes on to the end byte, so the rest is not
                // counted as skipped.
                if (original != kFrameEscape && original != kFrameStart && original != kFrameEnd)
                    m_broken = true;
                pushDecoded(original);
                m_state = State::InFrame;
            }
            break;
        }
    }
    return out;
}

// Unlike discard(), leaves the counters alone and returns to hunting.
void FrameDecoder::reset()
{
    m_state = State::Hunting;
    m_length = 0;
    m_broken = false;
}

void FrameDecoder::startFrame()
{
    m_state = State::InFrame;
    m_length = 0;
    m_broken = false;
}

// Does not touch m_state; each caller sets the state that follows.
void FrameDecoder::discard()
{
    ++m_discarded;
    m_length = 0;
    m_broken = false;
}

void FrameDecoder::pushDecoded(quint8 byte)
{
    // A tenth byte is not stored but marks the frame broken, so the buffer cannot overrun.
    if (m_length < kDecodedBytes)
        m_buffer[m_length++] = byte;
    else
        m_broken = true; // longer than a frame can be
}

void FrameDecoder::finishFrame(QVector<Command> &out)
{
    m_state = State::Hunting;
    quint8 sum = 0;
    for (int i = 0; i < m_length; ++i)
        sum = quint8(sum + m_buffer[i]);
    // The sum includes the checksum: 0xBF + 0x41 wraps to 0. The length needs its own test, as an
    // empty frame also sums to 0.
    if (m_broken || m_length != kDecodedBytes || sum != 0) {
        discard();
        return;
    }
    Command command;
    quint32 bits[2] = {0, 0};
    for (int v = 0; v < 2; ++v) {
        for (int i = 0; i < kValueBytes; ++i)
            bits[v] |= quint32(m_buffer[v * kValueBytes + i]) << (8 * i);
    }
    std::memcpy(&command.a, &bits[0], sizeof(float));
    std::memcpy(&command.b, &bits[1], sizeof(float));
    out.append(command);
    ++m_decoded;
    m_length = 0;
}

} // namespace motor
