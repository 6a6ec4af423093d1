/* gorvy-bench-httpclient: sends the dashboard's submit as its page does
 * (POST /api/submit, Content-Type application/json, the token as
 * "Authorization: Bearer", the page's Origin, the body
 * {"robot":ROBOT,"request":REQUEST} as JSON.stringify writes it) over one
 * keep-alive connection, one request after the other, and times each from
 * its first byte sent to the last byte of its answer in. The request is the
 * batch "write inControlA, write inControlB, read outControl", the values
 * taking turns between (0.5, 0.25) and (0.25, 0.5). Every answer must be 200
 * with every status ok. libc only.
 *
 *   gorvy-bench-httpclient --port N --token-file FILE --robot ROBOT
 *                          [--posts N] [--print-reply]
 * --posts (default 1) are timed after kWarmupPosts untimed ones and
 * summarised; --print-reply prints the body of the last answer instead. */
#define _GNU_SOURCE
#include "floorcommon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

static const char kProgram[] = "gorvy-bench-httpclient";
static const int kWarmupPosts = 20;
enum { kAnswerBytes = 64 * 1024 };

static char answer[kAnswerBytes + 1];

/* Reads one answer on FD into `answer`; returns its body (NUL-terminated)
 * and sets *STATUS and *TOTAL (header and body bytes). */
static const char *read_answer(int fd, int *status, size_t *total)
{
    size_t used = 0;
    const char *end = NULL;
    long body = -1;
    for (;;) {
        if (!end && (end = memmem(answer, used, "\r\n\r\n", 4))) {
            answer[used] = '\0';
            for (const char *line = strchr(answer, '\n'); line && line < end; line = strchr(line + 1, '\n')) {
                static const char kLength[] = "\nContent-Length:";
                if (strncasecmp(line, kLength, sizeof kLength - 1) == 0)
                    body = strtol(line + sizeof kLength - 1, NULL, 10);
            }
            if (body < 0)
                floor_die(kProgram, "an answer without Content-Length");
        }
        if (end && used >= (size_t)(end - answer) + 4 + (size_t)body)
            break;
        if (used >= kAnswerBytes)
            floor_die(kProgram, "an answer longer than %d bytes", kAnswerBytes);
        const ssize_t n = read(fd, answer + used, kAnswerBytes - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            floor_die(kProgram, "the server closed the connection");
        used += (size_t)n;
    }
    const size_t headers = (size_t)(end - answer) + 4;
    *total = headers + (size_t)body;
    if (used != *total)
        floor_die(kProgram, "more bytes than the answer's");
    answer[*total] = '\0';
    *status = atoi(answer + strlen("HTTP/1.1 "));
    return answer + headers;
}

int main(int argc, char **argv)
{
    int port = 0, printReply = 0;
    long posts = 1;
    const char *tokenFile = NULL, *robot = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--token-file") == 0 && i + 1 < argc)
            tokenFile = argv[++i];
        else if (strcmp(argv[i], "--robot") == 0 && i + 1 < argc)
            robot = argv[++i];
        else if (strcmp(argv[i], "--posts") == 0 && i + 1 < argc)
            posts = strtol(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--print-reply") == 0)
            printReply = 1;
        else
            port = 0, i = argc;
    }
    if (port <= 0 || !tokenFile || !robot || posts <= 0) {
        fprintf(stderr, "usage: %s --port N --token-file FILE --robot ROBOT [--posts N] [--print-reply]\n",
                kProgram);
        return kFloorExitUsage;
    }
    size_t tokenLength;
    char *token = floor_read_file(kProgram, tokenFile, &tokenLength);
    token[strcspn(token, "\r\n")] = '\0';

    /* The two requests, one per turn of the values; the same length. */
    char *requests[2];
    size_t lengths[2];
    for (int turn = 0; turn < 2; ++turn) {
        char body[1024];
        const int bodyLength = snprintf(
            body, sizeof body,
            "{\"robot\":\"%s\",\"request\":{\"ops\":["
            "{\"op\":\"write\",\"component\":\"gorvyMotorControl\",\"object\":\"inControlA\",\"value\":%s},"
            "{\"op\":\"write\",\"component\":\"gorvyMotorControl\",\"object\":\"inControlB\",\"value\":%s},"
            "{\"op\":\"read\",\"component\":\"gorvyMotorControl\",\"object\":\"outControl\"}]}}",
            robot, turn ? "0.25" : "0.5", turn ? "0.5" : "0.25");
        requests[turn] = malloc(2048 + tokenLength);
        if (!requests[turn])
            floor_die(kProgram, "out of memory");
        lengths[turn] = (size_t)sprintf(requests[turn],
                                        "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                        "Connection: keep-alive\r\nContent-Type: application/json\r\n"
                                        "Authorization: Bearer %s\r\nOrigin: http://127.0.0.1:%d\r\n"
                                        "Content-Length: %d\r\n\r\n%s",
                                        port, token, port, bodyLength, body);
    }

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0)
        floor_die(kProgram, "cannot connect to 127.0.0.1:%d: %s", port, strerror(errno));
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    const long warmup = printReply ? 0 : kWarmupPosts;
    long long *ns = malloc(sizeof *ns * (size_t)posts);
    if (!ns)
        floor_die(kProgram, "out of memory");
    size_t total = 0;
    const char *body = NULL;
    for (long i = -warmup; i < posts; ++i) {
        const int turn = (int)(i & 1);
        const long long t0 = floor_now_ns();
        if (floor_write_all(fd, requests[turn], lengths[turn]) != 0)
            floor_die(kProgram, "cannot send: %s", strerror(errno));
        int status;
        body = read_answer(fd, &status, &total);
        if (i >= 0)
            ns[i] = floor_now_ns() - t0;
        if (status != 200 || !floor_all_status_ok(body))
            floor_die(kProgram, "refused (HTTP %d): %s", status, body);
    }
    close(fd);
    if (printReply) {
        printf("%s\n", body);
    } else {
        char label[64];
        snprintf(label, sizeof label, "POST /api/submit (answers of %zu bytes)", total);
        floor_print_summary(label, ns, (size_t)posts);
    }
    free(ns);
    free(requests[0]);
    free(requests[1]);
    free(token);
    return 0;
}
