/*
 * Sends the bytes with non-blocking calls on the raw descriptor and passes whatever is left over
 * to the Qt device.
 */
#include "session/socketwrite.h"

#include <QIODevice>

#include <cerrno>
#include <sys/socket.h>

namespace session {

void writeNow(QIODevice &device, qintptr descriptor, const QByteArray &bytes)
{
    qint64 sent = 0;
    if (descriptor >= 0 && device.bytesToWrite() == 0) {
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that
            // would end the process.
            const ssize_t n = ::send(int(descriptor), bytes.constData() + sent,
                                     size_t(bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break; // full (EAGAIN) or failed: the device takes over
        }
    }
    if (sent < bytes.size())
        device.write(sent == 0 ? bytes : bytes.mid(int(sent)));
}

} // namespace session
