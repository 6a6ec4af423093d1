#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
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
// only records it). How the master side is written is up to the owner;
// writeAll() suits a reader on the same thread. Owns both descriptors.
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

    // Writes all of `bytes` to the master side, letting the event loop run
    // (so that a reader on this thread takes what it can) whenever the
    // terminal's buffer is full. False on a write error, or when not all was
    // taken within `timeoutMs`.
    bool writeAll(const QByteArray &bytes, int timeoutMs = 5000)
    {
        const int flags = ::fcntl(m_master, F_GETFL);
        ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
        QDeadlineTimer deadline(timeoutMs);
        int done = 0;
        bool failed = false;
        while (done < bytes.size() && !failed && !deadline.hasExpired()) {
            const ssize_t n =
                ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += int(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                failed = true;
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        ::fcntl(m_master, F_SETFL, flags);
        return done == bytes.size();
    }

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
