#pragma once

#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace lds {

// A pseudo-terminal standing in for the sensor's serial device: the
// component opens the terminal side by `name`, the owner writes the sensor's
// bytes to the master side. Both sides are raw (no echo, no translation);
// a `speed` other than B0 is recorded on the terminal side (a pseudo-terminal
// only records it). How the master side is written is up to the owner.
// Owns both descriptors.
class PtyPair
{
public:
    explicit PtyPair(speed_t speed = B0)
    {
        char path[256] = {};
        if (openpty(&m_master, &m_slave, path, nullptr, nullptr) != 0) {
            error = errno;
            m_master = m_slave = -1;
            return;
        }
        name = QString::fromLocal8Bit(path);
        termios raw{};
        tcgetattr(m_slave, &raw);
        cfmakeraw(&raw);
        if (speed != B0) {
            cfsetispeed(&raw, speed);
            cfsetospeed(&raw, speed);
        }
        tcsetattr(m_slave, TCSANOW, &raw);
    }
    ~PtyPair()
    {
        closeMaster();
        if (m_slave >= 0)
            ::close(m_slave);
    }
    Q_DISABLE_COPY(PtyPair)

    bool isValid() const { return m_master >= 0; }

    // The master side's descriptor, -1 once closed (or never opened).
    int master() const { return m_master; }

    // Writes to the master side return at once instead of waiting for room.
    void setMasterNonBlocking()
    {
        if (m_master >= 0)
            ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }

    // The sensor's end goes away: the terminal side hangs up.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    QString name;
    int error = 0; // errno of a failed openpty

private:
    int m_master = -1;
    int m_slave = -1;
};

} // namespace lds
