#pragma once

#include <QString>
#include <QtGlobal>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

// A pseudo-terminal standing in for the sensor's serial device: the
// component opens the terminal side by `name`, the owner writes the sensor's
// bytes to the master side. Both sides are raw (no echo, no translation).
// How the master side is written is up to the owner.
class PtyPair
{
public:
    PtyPair()
    {
        char path[256] = {};
        if (openpty(&m_master, &m_slave, path, nullptr, nullptr) != 0)
            return;
        name = QString::fromLocal8Bit(path);
        termios raw{};
        tcgetattr(m_slave, &raw);
        cfmakeraw(&raw);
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

    // The sensor's end goes away: the terminal side hangs up.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    QString name;

private:
    int m_master = -1;
    int m_slave = -1;
};
