#pragma once

#include <QtGlobal>

// Timing and size limits of the host link, the module window and the console,
// kept in one place. The wire format's own limits (message size, protocol
// version) are in zuwire.h.
namespace zu {

// Host link
constexpr int kConnectTimeoutMs = 10000;    // one address's TCP handshake
constexpr int kReadChunkBytes = 64 * 1024;  // bytes taken by one read() call
constexpr int kMaxReadChunksPerWakeup = 16; // then the event loop gets a turn
// Replies waiting to be sent: above kMaxWriteBacklogBytes the module takes no
// further request out of what it received and reads nothing more; it goes on
// once they have drained to kResumeWriteBacklogBytes. A reply is at most one
// message (zu::wire::kMaxMessageSize), so what waits stays below the sum.
constexpr qint64 kMaxWriteBacklogBytes = 4 << 20;
constexpr qint64 kResumeWriteBacklogBytes = 1 << 20;
// Buffers the link reuses from message to message (received bytes, replies,
// bytes to send) start with kReusedBufferBytes and keep what they grew to,
// up to kMaxKeptBufferBytes: one large message does not hold its memory for
// good, and small ones never allocate once the buffer is there.
constexpr int kReusedBufferBytes = 4 * 1024;
constexpr int kMaxKeptBufferBytes = 64 * 1024;
// A host's Goodbye reason is kept to this many characters (then "…"): it is
// logged and shown on one line of the window, and may be up to a whole str.
constexpr int kMaxGoodbyeReasonChars = 200;

// Reconnection of the module window: 0.5 s doubling to 10 s, each delay
// shortened by a random part of up to 20 %; a connection that held 5 s, or
// that the host closed in order, starts the sequence again.
constexpr int kBackoffInitialMs = 500;
constexpr int kBackoffMaxMs = 10000;
constexpr int kBackoffFactor = 2;
constexpr int kBackoffJitterPercent = 20;
constexpr int kBackoffResetAfterMs = 5000;

// Module window
constexpr int kCountdownTickMs = 1000;   // refresh of "next attempt in N s"
constexpr int kTreeRefreshDelayMs = 100; // value column updates at most this often
constexpr int kValueColumnMinChars = 64; // value column room at the initial size, characters:
                                         // a dozen bytes in hex with a note after them

// Console
constexpr int kConsoleMaxLines = 5000;   // per console, and kept from before the first
constexpr int kConsoleHintColumns = 100; // characters a console line shows at its preferred size
constexpr int kConsoleHintLines = 12;

} // namespace zu
