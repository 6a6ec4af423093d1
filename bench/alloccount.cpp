// An LD_PRELOAD library that counts the heap allocations of the process it is
// loaded into: malloc, calloc, realloc and the aligned allocators, and free.
// operator new and Qt's containers end in malloc, so they are counted too.
// The allocations themselves are glibc's (__libc_malloc and friends); the
// library only adds one relaxed atomic add per call. The counters live in the
// file that allocbench::kCounterFileVariable names, mapped shared, so that
// another process reads them while this one runs; without that variable, or
// until the library's constructor has run, they go to a private copy.
//
// Nothing here may allocate: no stdio, no C++ library beyond atomics.

#include "alloccounters.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
void __libc_free(void *pointer);
}

namespace {

allocbench::AllocCounters g_private;
allocbench::AllocCounters *g_counters = &g_private;

inline void count(std::uint64_t &field)
{
    __atomic_fetch_add(&field, 1, __ATOMIC_RELAXED);
}

// Switches the counters to the shared file, keeping what was counted so far.
__attribute__((constructor)) void mapCounterFile()
{
    const char *path = std::getenv(allocbench::kCounterFileVariable);
    if (!path || !*path)
        return;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void *shared = ::mmap(nullptr, sizeof(allocbench::AllocCounters), PROT_READ | PROT_WRITE,
                          MAP_SHARED, fd, 0);
    ::close(fd);
    if (shared == MAP_FAILED)
        return;
    auto *counters = static_cast<allocbench::AllocCounters *>(shared);
    *counters = g_private;
    __atomic_store_n(&g_counters, counters, __ATOMIC_RELEASE);
}

inline allocbench::AllocCounters &counters()
{
    return *__atomic_load_n(&g_counters, __ATOMIC_ACQUIRE);
}

bool isPowerOfTwo(size_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    count(counters().malloc);
    return __libc_malloc(size);
}

void *calloc(size_t count_, size_t size)
{
    count(counters().calloc);
    return __libc_calloc(count_, size);
}

void *realloc(void *pointer, size_t size)
{
    count(counters().realloc);
    return __libc_realloc(pointer, size);
}

void *reallocarray(void *pointer, size_t count_, size_t size)
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(count_, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    count(counters().realloc);
    return __libc_realloc(pointer, bytes);
}

void free(void *pointer)
{
    if (pointer)
        count(counters().free);
    __libc_free(pointer);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    if (!isPowerOfTwo(alignment) || alignment % sizeof(void *) != 0)
        return EINVAL;
    count(counters().aligned);
    void *pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    count(counters().aligned);
    return __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size)
{
    count(counters().aligned);
    return __libc_memalign(alignment, size);
}

void *valloc(size_t size)
{
    count(counters().aligned);
    return __libc_valloc(size);
}

void *pvalloc(size_t size)
{
    count(counters().aligned);
    return __libc_pvalloc(size);
}

} // extern "C"
