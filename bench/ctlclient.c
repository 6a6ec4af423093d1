/* gorvy-bench-ctlclient: the floor of a zuhost command through the daemon. A
 * client of the daemon's control socket in plain C, libc only, that sends
 * the very lines zuhost sends (docs/control-protocol.md): it reads the
 * daemon's hello, takes the motor component's id from the module's
 * description in it, and sends "begin", one "command" per operation (each
 * with its deadline 5 s from now, after the reply to the one before) and
 * "end". Exit status 0 when every reply is ok.
 *
 *   gorvy-bench-ctlclient --socket PATH --read
 *       the lines of `zuhost read gorvyMotorControl outControl`
 *   gorvy-bench-ctlclient --socket PATH --batch
 *       those of `zuhost -c "write gorvyMotorControl inControlA 0.5;
 *       write gorvyMotorControl inControlB 0.25; read gorvyMotorControl outControl"`
 *   gorvy-bench-ctlclient --socket PATH --batch --round-trips N
 *       that batch N times on one connection, one after the other (after
 *       kWarmupRoundTrips untimed ones), the values taking turns between
 *       (0.5, 0.25) and (0.25, 0.5) so that every write changes a value and
 *       the frame read back is checked; prints the summary of the round
 *       trips (begin sent to the read's reply in). */
#define _GNU_SOURCE
#include "floorcommon.h"

#include <sys/socket.h>
#include <sys/un.h>

static const char kProgram[] = "gorvy-bench-ctlclient";
static const char kComponent[] = "gorvyMotorControl";
static const int kTimeoutMs = 5000;           /* zuhost's --reply-timeout by default */
static const size_t kMaxLineBytes = 4u << 20; /* the control socket's bound of a line */
static const int kWarmupRoundTrips = 50;

/* The connection and what of the daemon's output is read but not taken. */
struct Connection {
    int fd;
    char *buffer;
    size_t capacity, used;
    long long nextId;
};

static int connect_to(const char *path)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path)
        floor_die(kProgram, "socket path too long: %s", path);
    strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0)
        floor_die(kProgram, "cannot connect to %s: %s", path, strerror(errno));
    /* As zuhost does: trust only a daemon of this user or root. */
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != getuid() && peer.uid != 0))
        floor_die(kProgram, "%s is not served by this user or root", path);
    return fd;
}

/* The next line from the daemon, NUL-terminated in place (without its
 * newline); valid until the next call. */
static char *read_line(struct Connection *c)
{
    static size_t taken = 0; /* bytes of the line handed out last time */
    if (taken > 0) {
        memmove(c->buffer, c->buffer + taken, c->used - taken);
        c->used -= taken;
        taken = 0;
    }
    for (;;) {
        char *end = memchr(c->buffer, '\n', c->used);
        if (end) {
            *end = '\0';
            taken = (size_t)(end - c->buffer) + 1;
            return c->buffer;
        }
        if (c->used + 1 >= c->capacity) {
            if (c->capacity >= kMaxLineBytes)
                floor_die(kProgram, "a line from the daemon longer than %zu bytes", kMaxLineBytes);
            c->capacity *= 2;
            c->buffer = realloc(c->buffer, c->capacity);
            if (!c->buffer)
                floor_die(kProgram, "out of memory");
        }
        const ssize_t n = read(c->fd, c->buffer + c->used, c->capacity - c->used - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            floor_die(kProgram, "the daemon closed the connection%s%s", n < 0 ? ": " : "",
                      n < 0 ? strerror(errno) : "");
        c->used += (size_t)n;
    }
}

static void send_text(struct Connection *c, const char *line, size_t length)
{
    if (floor_write_all(c->fd, line, length) != 0)
        floor_die(kProgram, "cannot write to the daemon: %s", strerror(errno));
}

/* The component's id from the hello: the module's description is a JSON
 * text inside it, so its quotes come as \" (see docs/control-protocol.md's
 * hello). zuhost resolves the name in the same description. */
static unsigned long component_id(const char *hello)
{
    char pattern[128];
    snprintf(pattern, sizeof pattern, "\\\"name\\\":\\\"%s\\\"", kComponent);
    const char *name = strstr(hello, pattern);
    if (!name)
        floor_die(kProgram, "no component %s in the daemon's hello (is the module connected?)",
                  kComponent);
    static const char kId[] = "\\\"id\\\":";
    const char *id = NULL;
    /* The id of the same component object: the last "id" before its name. */
    for (const char *at = strstr(hello, kId); at && at < name; at = strstr(at + 1, kId))
        id = at;
    if (!id)
        floor_die(kProgram, "no id of %s in the daemon's hello", kComponent);
    return strtoul(id + sizeof kId - 1, NULL, 10);
}

/* The deadline zuhost gives a command: now plus the reply timeout, UTC, in ms. */
static void deadline_text(char *out, size_t size)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long ms = (long long)now.tv_sec * 1000 + now.tv_nsec / kNsPerMs + kTimeoutMs;
    const time_t seconds = (time_t)(ms / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(out, size, "%s.%03lldZ", date, ms % 1000);
}

/* Sends one command (OBJECT read, or written with VALUE when it is not
 * NULL), waits for its reply and checks it is ok; returns the reply line. */
static char *command(struct Connection *c, unsigned long component, const char *object,
                     const char *value)
{
    char deadline[40], line[512];
    deadline_text(deadline, sizeof deadline);
    const long long id = c->nextId++;
    int length;
    if (value)
        length = snprintf(line, sizeof line,
                          "{\"command\":{\"component\":%lu,\"deadline\":\"%s\",\"object\":\"%s\","
                          "\"op\":\"write\",\"value\":\"%s\"},\"id\":%lld,\"timeoutMs\":%d,"
                          "\"type\":\"command\"}\n",
                          component, deadline, object, value, id, kTimeoutMs);
    else
        length = snprintf(line, sizeof line,
                          "{\"command\":{\"component\":%lu,\"deadline\":\"%s\",\"object\":\"%s\","
                          "\"op\":\"read\"},\"id\":%lld,\"timeoutMs\":%d,\"type\":\"command\"}\n",
                          component, deadline, object, id, kTimeoutMs);
    send_text(c, line, (size_t)length);
    char idText[40];
    snprintf(idText, sizeof idText, "\"id\":%lld,", id);
    for (;;) {
        char *reply = read_line(c);
        /* Other lines (a module message, say) are not this command's. */
        if (!strstr(reply, "\"type\":\"reply\"") || !strstr(reply, idText))
            continue;
        const char *body = strstr(reply, "\"reply\":{");
        if (!body || !floor_all_status_ok(body))
            floor_die(kProgram, "refused: %s", reply);
        return reply;
    }
}

static const char kBegin[] = "{\"type\":\"begin\"}\n";
static const char kEnd[] = "{\"type\":\"end\"}\n";

/* zuhost -c "write A; write B; read outControl" once, with the values A
 * and B as zuhost's words; checks the frame read back. */
static void batch(struct Connection *c, unsigned long component, const char *a, const char *b)
{
    send_text(c, kBegin, sizeof kBegin - 1);
    command(c, component, "inControlA", a);
    command(c, component, "inControlB", b);
    const char *reply = command(c, component, "outControl", NULL);
    char frame[64];
    snprintf(frame, sizeof frame, "\"frame\":{\"a\":%s,\"b\":%s}", a, b);
    if (!strstr(reply, frame))
        floor_die(kProgram, "the frame read back is not A %s, B %s: %s", a, b, reply);
    send_text(c, kEnd, sizeof kEnd - 1);
}

static void usage(void)
{
    fprintf(stderr, "usage: %s --socket PATH (--read | --batch [--round-trips N])\n", kProgram);
    exit(kFloorExitUsage);
}

int main(int argc, char **argv)
{
    const char *socketPath = NULL;
    int doRead = 0, doBatch = 0;
    long roundTrips = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc)
            socketPath = argv[++i];
        else if (strcmp(argv[i], "--read") == 0)
            doRead = 1;
        else if (strcmp(argv[i], "--batch") == 0)
            doBatch = 1;
        else if (strcmp(argv[i], "--round-trips") == 0 && i + 1 < argc)
            roundTrips = strtol(argv[++i], NULL, 10);
        else
            usage();
    }
    if (!socketPath || doRead == doBatch || roundTrips < 0 || (doRead && roundTrips > 0))
        usage();

    struct Connection c = {connect_to(socketPath), NULL, 4096, 0, 1};
    c.buffer = malloc(c.capacity);
    if (!c.buffer)
        floor_die(kProgram, "out of memory");
    const char *hello = read_line(&c);
    if (!strstr(hello, "\"type\":\"hello\""))
        floor_die(kProgram, "no hello from the daemon: %s", hello);
    const unsigned long component = component_id(hello);

    if (doRead) {
        send_text(&c, kBegin, sizeof kBegin - 1);
        command(&c, component, "outControl", NULL);
        send_text(&c, kEnd, sizeof kEnd - 1);
    } else if (roundTrips == 0) {
        batch(&c, component, "0.5", "0.25");
    } else {
        long long *ns = malloc(sizeof *ns * (size_t)roundTrips);
        if (!ns)
            floor_die(kProgram, "out of memory");
        for (long i = -kWarmupRoundTrips; i < roundTrips; ++i) {
            const int turn = (int)(i & 1);
            const long long t0 = floor_now_ns();
            batch(&c, component, turn ? "0.25" : "0.5", turn ? "0.5" : "0.25");
            if (i >= 0)
                ns[i] = floor_now_ns() - t0;
        }
        floor_print_summary("control socket batch", ns, (size_t)roundTrips);
        free(ns);
    }
    close(c.fd);
    free(c.buffer);
    return 0;
}
