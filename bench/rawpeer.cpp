// gorvy-bench-rawpeer: the floor of any module for the host-link benchmark.
// It connects to the host like the module does (127.0.0.1, TCP_NODELAY),
// greets with a Hello, and then answers the benchmark's motor cycle: each
// read() takes what has arrived, and every complete request in it is
// answered, in one send(), with the exact reply bytes the module gives it.
// It frames by the size field and does nothing else: no parsing, no lookup,
// no event loop. Ends when the host closes the connection.
//
// Usage: gorvy-bench-rawpeer [PORT]   (default 8080, the module's port)

#include "linkscript.h"
#include "zutools/zuwire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using linkscript::sendAll;

constexpr int kDefaultPort = 8080;
constexpr size_t kReadChunkBytes = 64 * 1024; // what the module takes in one read()
constexpr int kExitUsage = 2;

int connectToHost(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("gorvy-bench-rawpeer: connect");
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Serves until the host closes the connection; false on an error.
bool serve(int fd, const linkscript::Sequence &script)
{
    std::vector<char> in(kReadChunkBytes);
    std::vector<char> out;
    out.reserve(kReadChunkBytes * 2);
    size_t held = 0; // bytes of an incomplete request kept at the start of `in`
    quint64 position = 0;
    for (;;) {
        if (held == in.size())
            return false; // a request larger than the buffer: not one of the script's
        const ssize_t n = ::read(fd, in.data() + held, in.size() - held);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        const size_t end = held + size_t(n);
        size_t start = 0;
        out.clear();
        while (end - start >= size_t(zu::wire::kSizeFieldBytes)) {
            quint32 size = 0;
            std::memcpy(&size, in.data() + start, sizeof size);
            const size_t total = size_t(zu::wire::kSizeFieldBytes) + size;
            if (end - start < total)
                break;
            const std::string &reply = script.at(position++).reply;
            out.insert(out.end(), reply.begin(), reply.end());
            start += total;
        }
        held = end - start;
        if (held > 0 && start > 0)
            std::memmove(in.data(), in.data() + start, held);
        if (!out.empty() && !sendAll(fd, out.data(), out.size()))
            return false;
    }
}

} // namespace

int main(int argc, char **argv)
{
    int port = kDefaultPort;
    if (argc > 2 || (argc == 2 && (port = std::atoi(argv[1])) <= 0) || port > 65535) {
        std::fprintf(stderr, "usage: gorvy-bench-rawpeer [PORT]\n");
        return kExitUsage;
    }
    const linkscript::Sequence script = linkscript::motorCycle();
    const std::string hello = linkscript::rawPeerHello();
    const int fd = connectToHost(port);
    if (fd < 0)
        return 1;
    const bool ok = sendAll(fd, hello.data(), hello.size()) && serve(fd, script);
    ::close(fd);
    return ok ? 0 : 1;
}
