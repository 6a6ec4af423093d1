#include "procstats.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace loadtest {

namespace {

QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll(); // /proc files report no size: read until the end
}

QString procPath(pid_t pid, const char *entry)
{
    return QStringLiteral("/proc/%1/%2").arg(qint64(pid)).arg(QLatin1String(entry));
}

// The socket inode of the IPv4 TCP socket with these ports, or 0.
quint64 socketInode(quint16 localPort, quint16 remotePort)
{
    const QList<QByteArray> lines = readProcFile(QStringLiteral("/proc/net/tcp")).split('\n');
    for (int i = 1; i < lines.size(); ++i) { // line 0 names the columns
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() < 10)
            continue;
        const QList<QByteArray> local = fields.at(1).split(':');
        const QList<QByteArray> remote = fields.at(2).split(':');
        if (local.size() != 2 || remote.size() != 2)
            continue;
        bool ok1 = false;
        bool ok2 = false;
        if (local.at(1).toUInt(&ok1, 16) == localPort && remote.at(1).toUInt(&ok2, 16) == remotePort
            && ok1 && ok2)
            return fields.at(9).toULongLong();
    }
    return 0;
}

// The KiB of the field `name` ("VmRSS:") of /proc/PID/status.
qint64 statusKiB(pid_t pid, const char *name)
{
    const QList<QByteArray> lines = readProcFile(procPath(pid, "status")).split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith(name))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        bool ok = false;
        const qint64 kib = fields.value(1).toLongLong(&ok);
        return ok ? kib : -1;
    }
    return -1;
}

} // namespace

qint64 residentKiB(pid_t pid)
{
    return statusKiB(pid, "VmRSS:");
}

qint64 peakResidentKiB(pid_t pid)
{
    return statusKiB(pid, "VmHWM:");
}

int openDescriptorCount(pid_t pid)
{
    QDir dir(procPath(pid, "fd"));
    if (!dir.exists())
        return -1;
    return int(dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

double cpuSeconds(pid_t pid)
{
    const QByteArray stat = readProcFile(procPath(pid, "stat"));
    // The command name in parentheses may hold blanks: count fields after it.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1.0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // After the name: state(0) ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime(11) stime(12)
    if (fields.size() < 13)
        return -1.0;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

bool ownsTcpConnection(pid_t pid, quint16 localPort, quint16 remotePort)
{
    const quint64 inode = socketInode(localPort, remotePort);
    if (inode == 0)
        return false;
    const QByteArray wanted = QStringLiteral("socket:[%1]").arg(inode).toLatin1();
    const QDir dir(procPath(pid, "fd"));
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(dir.filePath(entry));
        const ssize_t n = ::readlink(path.constData(), target, sizeof(target) - 1);
        if (n > 0 && QByteArray(target, int(n)) == wanted)
            return true;
    }
    return false;
}

} // namespace loadtest
