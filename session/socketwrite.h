#pragma once

#include <QByteArray>
#include <QtGlobal>

class QIODevice;

namespace session {

// Writes `bytes` to a connected stream socket (`device`, a QTcpSocket or a
// QLocalSocket, whose descriptor is `descriptor`) at once, rather than on
// the event loop's next pass that finds the socket writable: straight to the
// kernel when nothing of the device's waits in its buffer (so that the order
// stays), and what the kernel does not take then (or all of it, when
// something waits) into the device's buffer, which the event loop writes as
// before. A failed write is left to the device as well: its own write from
// the event loop fails again and ends the connection there, never inside
// this call, so that no caller sees a connection go under its feet.
void writeNow(QIODevice &device, qintptr descriptor, const QByteArray &bytes);

} // namespace session
