#pragma once

#include <QString>
#include <QtGlobal>

#include <sys/types.h>

// What the load and fault drivers read about a process from /proc: its
// resident memory, its open descriptors, its CPU time, and whether a TCP
// connection on the loopback is its own. Plain functions; every one returns
// a negative number (or false) when the process or the file is gone.
namespace loadtest {

// VmRSS of /proc/PID/status, in KiB.
qint64 residentKiB(pid_t pid);

// VmHWM of /proc/PID/status: the highest resident memory so far, in KiB.
qint64 peakResidentKiB(pid_t pid);

// Entries of /proc/PID/fd.
int openDescriptorCount(pid_t pid);

// User plus system CPU time of the process so far, in seconds.
double cpuSeconds(pid_t pid);

// Whether process `pid` holds the IPv4 TCP socket whose local port is
// `localPort` and whose remote port is `remotePort` (the connecting side of a
// connection accepted on remotePort).
bool ownsTcpConnection(pid_t pid, quint16 localPort, quint16 remotePort);

} // namespace loadtest
