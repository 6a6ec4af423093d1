/* gorvy-bench-httpfloor: the floor of the dashboard's POST /api/submit. A
 * minimal HTTP/1.1 responder in C, libc and epoll only: keep-alive, and
 * every request with a body (Content-Length) answered with the same fixed
 * JSON reply, the bytes of the file given (bench/host-side.sh gives it the
 * dashboard's own reply to the same submit, so the sizes match). No routing,
 * no token, no parsing of the body. Listens on 127.0.0.1, on a free port
 * unless told, prints "listening PORT" once it does, and runs until killed.
 *
 *   gorvy-bench-httpfloor --reply-file FILE [--port N] */
#define _GNU_SOURCE
#include "floorcommon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>

static const char kProgram[] = "gorvy-bench-httpfloor";
enum {
    kMaxConnections = 64,        /* as the dashboard */
    kRequestBytes = 16 * 1024 + 4096, /* the dashboard's body bound and room for headers */
    kMaxEvents = 16,
    kListenBacklog = 16
};

/* One client's connection: the bytes of its requests not answered yet. */
struct Client {
    int fd;
    size_t used;
    char in[kRequestBytes];
};

static char *response;
static size_t responseLength;

/* The length of the first complete request in BUFFER, or 0 if not all in;
 * -1 if it cannot be one. */
static long complete_request(const char *buffer, size_t used)
{
    const char *end = memmem(buffer, used, "\r\n\r\n", 4);
    if (!end)
        return used >= kRequestBytes ? -1 : 0;
    const size_t headers = (size_t)(end - buffer) + 4;
    long body = 0;
    for (const char *line = memchr(buffer, '\n', headers); line && line < end;
         line = memchr(line + 1, '\n', (size_t)(end - line))) {
        static const char kLength[] = "\nContent-Length:";
        if (strncasecmp(line, kLength, sizeof kLength - 1) == 0)
            body = strtol(line + sizeof kLength - 1, NULL, 10);
    }
    if (body < 0 || headers + (size_t)body > kRequestBytes)
        return -1;
    return headers + (size_t)body <= used ? (long)(headers + (size_t)body) : 0;
}

static void drop(int epoll, struct Client *client)
{
    epoll_ctl(epoll, EPOLL_CTL_DEL, client->fd, NULL);
    close(client->fd);
    free(client);
}

/* Reads what came and answers every complete request; 0 once the client has
 * gone or broke the rules. */
static int serve(struct Client *client)
{
    for (;;) {
        const ssize_t n = read(client->fd, client->in + client->used, sizeof client->in - client->used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        if (n <= 0)
            return 0;
        client->used += (size_t)n;
        long length;
        while ((length = complete_request(client->in, client->used)) > 0) {
            if (floor_write_all(client->fd, response, responseLength) != 0)
                return 0;
            memmove(client->in, client->in + length, client->used - (size_t)length);
            client->used -= (size_t)length;
        }
        if (length < 0)
            return 0;
    }
}

int main(int argc, char **argv)
{
    const char *replyFile = NULL;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--reply-file") == 0 && i + 1 < argc)
            replyFile = argv[++i];
        else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else
            replyFile = NULL, i = argc;
    }
    if (!replyFile) {
        fprintf(stderr, "usage: %s --reply-file FILE [--port N]\n", kProgram);
        return kFloorExitUsage;
    }
    size_t bodyLength;
    char *body = floor_read_file(kProgram, replyFile, &bodyLength);
    while (bodyLength > 0 && (body[bodyLength - 1] == '\n' || body[bodyLength - 1] == '\r'))
        body[--bodyLength] = '\0';
    static const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: %zu\r\n\r\n";
    response = malloc(sizeof kHead + 32 + bodyLength);
    if (!response)
        floor_die(kProgram, "out of memory");
    responseLength = (size_t)sprintf(response, kHead, bodyLength);
    memcpy(response + responseLength, body, bodyLength);
    responseLength += bodyLength;
    free(body);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(listener, kListenBacklog) != 0 ||
        getsockname(listener, (struct sockaddr *)&address, &size) != 0)
        floor_die(kProgram, "cannot listen on 127.0.0.1:%d: %s", port, strerror(errno));
    printf("listening %d\n", ntohs(address.sin_port));
    fflush(stdout);

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
    if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0)
        floor_die(kProgram, "epoll: %s", strerror(errno));
    int clients = 0;
    struct epoll_event events[kMaxEvents];
    for (;;) {
        const int ready = epoll_wait(epoll, events, kMaxEvents, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            floor_die(kProgram, "epoll_wait: %s", strerror(errno));
        for (int i = 0; i < ready; ++i) {
            struct Client *client = events[i].data.ptr;
            if (!client) {
                const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    continue;
                if (clients >= kMaxConnections || !(client = malloc(sizeof *client))) {
                    close(fd);
                    continue;
                }
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                client->fd = fd;
                client->used = 0;
                struct epoll_event added = {.events = EPOLLIN, .data.ptr = client};
                epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &added);
                ++clients;
                continue;
            }
            if (!serve(client)) {
                drop(epoll, client);
                --clients;
            }
        }
    }
}
