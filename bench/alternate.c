/* gorvy-bench-alternate: times two commands as whole processes, run in turn
 * (A, B, A, B, ...) so that a noisy stretch of the machine hits both alike.
 * Each run is posix_spawn to waitpid on the monotonic clock, with the CPU
 * time (user + sys) the kernel accounts to the child; every run must exit 0.
 * The first kWarmupRuns of each are not counted. Prints one line per
 * command: "LABEL: N runs, median wall X us, median cpu Y us".
 *
 *   gorvy-bench-alternate --runs N --label-a A --label-b B -- COMMAND_A... -- COMMAND_B...
 *
 * Pin it with taskset: the children inherit its CPUs. */
#define _GNU_SOURCE
#include "floorcommon.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

static const char kProgram[] = "gorvy-bench-alternate";
static const int kWarmupRuns = 3;

extern char **environ;

/* Runs ARGV once; sets the wall and CPU time in ns; exits unless it exited 0. */
static void run_once(char **argv, long long *wallNs, long long *cpuNs)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const long long t0 = floor_now_ns();
    pid_t pid;
    const int error = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        floor_die(kProgram, "cannot start %s: %s", argv[0], strerror(error));
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            floor_die(kProgram, "wait4: %s", strerror(errno));
    }
    *wallNs = floor_now_ns() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        floor_die(kProgram, "%s failed (status %d)", argv[0], status);
    *cpuNs = ((long long)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * kNsPerS +
             ((long long)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * kNsPerUs;
}

static void print_line(const char *label, long long *wall, long long *cpu, int runs)
{
    qsort(wall, (size_t)runs, sizeof *wall, floor_compare_ll);
    qsort(cpu, (size_t)runs, sizeof *cpu, floor_compare_ll);
    printf("%s: %d runs, median wall %.1f us, median cpu %.1f us\n", label, runs,
           (double)wall[(runs - 1) / 2] / (double)kNsPerUs, (double)cpu[(runs - 1) / 2] / (double)kNsPerUs);
}

static void usage(void)
{
    fprintf(stderr, "usage: %s --runs N --label-a A --label-b B -- COMMAND_A... -- COMMAND_B...\n",
            kProgram);
    exit(kFloorExitUsage);
}

int main(int argc, char **argv)
{
    int runs = 0, i = 1;
    const char *labelA = "a", *labelB = "b";
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (strcmp(argv[i], "--label-a") == 0 && i + 1 < argc)
            labelA = argv[++i];
        else if (strcmp(argv[i], "--label-b") == 0 && i + 1 < argc)
            labelB = argv[++i];
        else
            usage();
    }
    if (runs <= 0 || i >= argc)
        usage();
    char **commandA = argv + i + 1, **commandB = NULL;
    for (int j = i + 1; j < argc; ++j) {
        if (strcmp(argv[j], "--") == 0) {
            argv[j] = NULL; /* ends command A */
            commandB = argv + j + 1;
            break;
        }
    }
    if (!commandB || !commandA[0] || !commandB[0])
        usage();

    long long *wallA = malloc(sizeof(long long) * (size_t)runs * 4);
    if (!wallA)
        floor_die(kProgram, "out of memory");
    long long *cpuA = wallA + runs, *wallB = wallA + 2 * runs, *cpuB = wallA + 3 * runs;
    for (int run = -kWarmupRuns; run < runs; ++run) {
        long long wall, cpu;
        run_once(commandA, &wall, &cpu);
        if (run >= 0) {
            wallA[run] = wall;
            cpuA[run] = cpu;
        }
        run_once(commandB, &wall, &cpu);
        if (run >= 0) {
            wallB[run] = wall;
            cpuB[run] = cpu;
        }
    }
    print_line(labelA, wallA, cpuA, runs);
    print_line(labelB, wallB, cpuB, runs);
    free(wallA);
    return 0;
}
