#pragma once

#include <QtGlobal>

#include <cstddef>
#include <string>
#include <vector>

// The requests of the host-link benchmark and the exact bytes the module
// answers each with, shared by the benchmark host (which sends them and checks
// every reply) and the raw peer (which answers them without any of the
// module's work). Built with the wire format unit, so both match the module.
namespace linkscript {

// The motor component, as the module's description names it.
constexpr quint32 kMotorComponentId = 0x4AE59024u; // "gorvyMotorControl"
constexpr int kRequestsPerCycle = 3;
constexpr int kCycleVariants = 2;

// The two value pairs (inControlA, inControlB) the cycles alternate, so that
// every write changes a value and every cycle builds a new frame; both frames
// are 11 bytes.
constexpr float kCycleValues[kCycleVariants][2] = {{0.5f, 0.25f}, {0.25f, 0.5f}};

// One request in its wire form (size, type, body) and the whole reply.
struct Exchange
{
    std::string request;
    std::string reply;
};

// A sequence of requests that repeats: request number p is at(p).
struct Sequence
{
    std::vector<Exchange> exchanges;

    const Exchange &at(quint64 position) const { return exchanges[position % exchanges.size()]; }
};

// "write inControlA, write inControlB, read outControl", the two value pairs
// taking turns cycle by cycle. Request ids 1 to 6.
Sequence motorCycle();
// Read of outControl while the motor inputs are (a, b). Request id 7.
Sequence readOutControl(float a, float b);
// Write of inControlA, alternating 0.5 and 0.25. Request ids 8 and 9.
Sequence writeInControlA();

// The Hello the raw peer greets with, as the module does on connecting.
std::string rawPeerHello();

// Sends all `n` bytes on the blocking socket `fd` (no SIGPIPE); false when the
// connection failed.
bool sendAll(int fd, const char *data, size_t n);

} // namespace linkscript
