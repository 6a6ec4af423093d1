#pragma once

#include <cstdint>

// What the allocation-counting library (alloccount.cpp, loaded with
// LD_PRELOAD) counts in the process it is loaded into, and where: a file
// named by kCounterFileVariable, at least sizeof(AllocCounters) bytes, which
// the library maps shared and the benchmark host maps to read. Every field is
// a number of calls since the process started, updated with relaxed atomic
// adds; read them with relaxed atomic loads.
namespace allocbench {

constexpr char kCounterFileVariable[] = "GORVY_ALLOC_COUNTER_FILE";

struct AllocCounters
{
    std::uint64_t malloc = 0;
    std::uint64_t calloc = 0;
    std::uint64_t realloc = 0; // realloc and reallocarray, growing or not
    std::uint64_t aligned = 0; // posix_memalign, aligned_alloc, memalign, valloc, pvalloc
    std::uint64_t free = 0;    // of a pointer other than null

    std::uint64_t allocations() const { return malloc + calloc + realloc + aligned; }
};

} // namespace allocbench
