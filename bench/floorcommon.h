/* Helpers shared by the host side's C floors and clients (gorvy-bench-ctlclient,
 * -httpclient, -httpfloor, -mqttfloor, -alternate): a monotonic clock, whole
 * writes, and the summary of a run of timed round trips. libc only; each
 * program includes it once, so everything here is static. */
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum {
    kFloorExitFailed = 1, /* a refusal, a bad reply or a broken connection */
    kFloorExitUsage = 2
};

static const long long kNsPerUs = 1000LL;
static const long long kNsPerMs = 1000000LL;
static const long long kNsPerS = 1000000000LL;

static inline long long floor_now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * kNsPerS + t.tv_nsec;
}

static inline void floor_die(const char *program, const char *format, ...)
{
    va_list args;
    fprintf(stderr, "%s: ", program);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    exit(kFloorExitFailed);
}

/* Writes all of DATA; 0 on success, -1 with errno on an error. */
static inline int floor_write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

static inline int floor_compare_ll(const void *a, const void *b)
{
    const long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

/* Prints one line "LABEL: N round trips, median X us, mean Y us, p10 ..,
 * p90 .., p99 .., max .." of the round trips in NS (sorted in place). The
 * median is what bench/host-side.sh reads. */
static inline void floor_print_summary(const char *label, long long *ns, size_t count)
{
    if (count == 0)
        return;
    qsort(ns, count, sizeof *ns, floor_compare_ll);
    long double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += (long double)ns[i];
    const double us = (double)kNsPerUs;
    printf("%s: %zu round trips, median %.2f us, mean %.2f us, p10 %.2f us, p90 %.2f us,"
           " p99 %.2f us, max %.2f us\n",
           label, count, (double)ns[(count - 1) / 2] / us, (double)(sum / count) / us,
           (double)ns[count / 10] / us, (double)ns[count * 9 / 10] / us,
           (double)ns[count * 99 / 100] / us, (double)ns[count - 1] / us);
}

/* Whether every "status":"..." member in the NUL-terminated TEXT says ok
 * (and there is at least one): a request-core reply, a batch's results
 * included, that succeeded. */
static inline int floor_all_status_ok(const char *text)
{
    static const char kStatus[] = "\"status\":\"";
    int seen = 0;
    for (const char *at = strstr(text, kStatus); at; at = strstr(at + 1, kStatus)) {
        if (strncmp(at + sizeof kStatus - 1, "ok\"", 3) != 0)
            return 0;
        seen = 1;
    }
    return seen;
}

/* Reads the whole file PATH into a NUL-terminated buffer of the heap; exits
 * on an error. Sets *LENGTH (without the NUL). */
static inline char *floor_read_file(const char *program, const char *path, size_t *length)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        floor_die(program, "cannot open %s: %s", path, strerror(errno));
    size_t capacity = 4096, used = 0;
    char *data = malloc(capacity);
    for (;;) {
        if (!data)
            floor_die(program, "out of memory");
        used += fread(data + used, 1, capacity - used - 1, file);
        if (used < capacity - 1)
            break;
        capacity *= 2;
        data = realloc(data, capacity);
    }
    fclose(file);
    data[used] = '\0';
    *length = used;
    return data;
}
