#pragma once

#include <QtGlobal>

// Limits and defaults of the dashboard's server, kept in one place. Every
// buffer the server keeps for a client or a robot is bounded by one of these.
namespace web::dashboard {

// Per-address limits count a peer by DashboardAccess::addressGroup(): an IPv4
// address, or an IPv6 address's /64. They keep one peer (or one NAT address)
// from taking every connection the global limits allow.
constexpr int kAddressGroupIpv6Bits = 64; // the prefix of an IPv6 peer, bits (whole bytes)

// HTTP.
constexpr int kMaxRequestBodyBytes = 16 * 1024;   // a submit body; more is "too-large"
constexpr int kMaxHttpConnections = 64;           // open at once; more are closed at once
constexpr int kMaxHttpConnectionsPerAddress = 16; // likewise, from one address
// A request's line, headers and body are in by then, counted from the
// connection's opening (or from the previous response on it) however its
// bytes trickle in; else the connection is closed. An idle keep-alive
// connection is closed after as long.
constexpr int kDefaultHttpRequestTimeoutMs = 10000;
// A connection that moves no byte for this long is closed (a response the
// peer does not read).
constexpr unsigned kHttpIdleTimeoutSeconds = 30;
constexpr size_t kHttpConnectionMemoryBytes = 64 * 1024; // libmicrohttpd's buffer per connection
// Runs of libmicrohttpd in one turn of the event loop while it has more to
// do at once; past them the loop takes its turn first (a peer that keeps
// its connection busy cannot hold the rest of the daemon up).
constexpr int kMaxHttpRunsPerPass = 8;
constexpr int kMaxPageFileBytes = 4 * 1024 * 1024;       // one served file, read at start
constexpr int kMaxPageFiles = 64;

// A new connection waits this long for the first bytes of its request, by
// which it is told apart as HTTP or the live channel's WebSocket upgrade.
// The same bounds hold for the live channel's WebSocket handshake after it.
constexpr int kSortTimeoutMs = 10000;
constexpr int kMaxSortingConnections = 32;
constexpr int kMaxSortingPerAddress = 8; // from one address

// Requests.
constexpr int kDefaultSubmitTimeoutMs = 10000; // then the page gets "timeout"
constexpr int kMaxPendingSubmits = 32;         // answered at once, all robots together
constexpr int kMaxNameChars = 256; // robot names (a command's bounds are the request core's)

// Live channel.
constexpr int kMaxLiveClients = 32;
// Pages that have not said hello yet take at most this many of the
// kMaxLiveClients slots, so that the rest are kept for pages that did, and at
// most kMaxHelloPendingPerAddress from one address. A new page finding no
// room closes the one waiting longest for its hello (of its own address when
// that is the limit).
constexpr int kMaxHelloPendingPages = 8;
constexpr int kMaxHelloPendingPerAddress = 4;
constexpr int kDefaultHelloTimeoutMs = 5000;           // the first message, with the token
constexpr int kMaxLiveMessageBytes = 4096;             // anything a page sends
constexpr qint64 kDefaultMaxQueuedBytes = 1024 * 1024; // unsent to one page; more drops it
constexpr int kFlushIntervalMs = 50;                   // changes are sent in batches
constexpr int kMaxBatchEvents = 5000;                  // more: the page gets a new snapshot
constexpr int kMaxBatchBytes = 1024 * 1024;            // likewise
constexpr int kKeepAliveIntervalMs = 20000;            // a message and a ping to each page
constexpr int kMissedPongsBeforeDrop = 3;
constexpr int kCloseGraceMs = 2000; // a refused page has this long to answer the close

// The request list every page shows: the last kRequestLogEntries commands
// submitted through the server, each text cut to its bound, so that an entry
// stays under about 1 KiB and the list in a snapshot under about 50 KiB.
constexpr int kRequestLogEntries = 50;
constexpr int kRequestLogTextChars = 200;   // the request's short text
constexpr int kRequestLogReasonChars = 300; // the reply's reason
constexpr int kRequestLogStatusChars = 32;
constexpr int kRequestLogOriginChars = 64; // the peer's address

// Plot history kept for pages that connect later: numeric values and motor
// frames only, per robot at most this many, this old and this large, and of
// all robots together at most kHistoryMaxBytes (the oldest go first), so that
// every page's snapshot stays bounded however many robots pad their values.
// An entry is about 100 bytes; 600 of them fit a robot's bound.
constexpr int kHistoryPerRobot = 600;
constexpr qint64 kHistoryMaxAgeMs = 5 * 60 * 1000;
constexpr qint64 kHistoryMaxEntryBytes = 1024;         // larger ones are not kept
constexpr qint64 kHistoryMaxBytesPerRobot = 96 * 1024; // bytes of a robot's entries (default)
constexpr qint64 kHistoryMaxBytes = 8 * 1024 * 1024;   // of all robots' entries (default)

// The recorded past (GET /api/history/..., answered by a DashboardHistory):
// windows named by the page and the longest one asked for, the bounds of a
// query's answer, and how many queries wait for the history at once, each
// at most kDefaultHistoryQueryTimeoutMs (then 503 "timeout").
constexpr qint64 kHistoryHourMs = 60LL * 60 * 1000;
constexpr qint64 kHistoryDayMs = 24 * kHistoryHourMs;
constexpr qint64 kHistoryWeekMs = 7 * kHistoryDayMs;
constexpr qint64 kHistoryQueryMaxWindowMs = 31 * kHistoryDayMs;
constexpr qint64 kHistoryQueryMaxTimeMs = 253402300799999LL; // 9999-12-31T23:59:59.999Z
constexpr int kHistoryQueryDefaultAuditLimit = 100;          // commands
constexpr int kHistoryQueryMaxAuditLimit = 1000;
constexpr int kHistoryQueryDefaultPoints = 1000; // of a value series
constexpr int kHistoryQueryMaxPoints = 10000;
constexpr int kHistoryQueryMaxTimelineEntries = 20000; // the latest are kept
constexpr int kHistoryQueryRequestChars = 4096;        // a recorded request's JSON text
constexpr int kMaxPendingHistoryQueries = 16;
constexpr int kDefaultHistoryQueryTimeoutMs = 10000;

// Close codes of the live channel (4000-4999 are the application's own).
constexpr int kCloseUnauthorized = 4401;
constexpr int kCloseForbidden = 4403;
constexpr int kCloseNoHello = 4408;
constexpr int kCloseBusy = 4503;

// Log lines about refused clients, HTTP and live channel together: at most
// this many a minute, then one line with how many more there were.
constexpr int kMaxRefusalLogsPerMinute = 20;
constexpr qint64 kRefusalLogWindowMs = 60 * 1000;

// Tokens.
constexpr int kTokenRandomBytes = 32; // 43 characters in base64url
constexpr int kMinTokenChars = 16;
constexpr int kMaxTokenFileBytes = 4096;

} // namespace web::dashboard
