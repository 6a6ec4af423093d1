#pragma once

#include "zutools/valueformat.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// The words every front-end shares: the operations a command holds, the
// statuses a reply names, the type names of values, the field names of the
// JSON dialect (docs/api.md) and its limits. The names are defined here and
// nowhere else.
namespace core {

enum class Op { Read, Write, Describe, Ping, Drive };

enum class Status {
    Ok,
    UnknownComponent,
    UnknownObject,
    NotReadable,
    NotWritable,
    Malformed,    // the module refused the value's encoding, or answered what cannot be read
    TooLarge,     // the module's answer does not fit one message
    BadRequest,   // the request itself is wrong; see the reason
    ModuleAbsent, // no module connected, or it went away
    Timeout,      // the module did not answer in time
    Expired,      // the command's deadline passed before it (or this request) could start
    Mismatch,     // a drive read back a frame other than the one it asked for
};

QString opName(Op op); // "read", "write", "describe", "ping", "drive"
std::optional<Op> opFromName(const QString &name);
QString statusName(Status status); // "ok", "unknown-component", .., "expired", "mismatch"
std::optional<Status> statusFromName(const QString &name);
// The status of a module's reply (zu::wire::Status); an unknown code is Malformed.
Status statusFromWire(quint8 code);
// The name of a value type: float, int8..int64, uint8..uint64, text, bytes.
QString typeName(zu::valueformat::Kind kind, int width);

constexpr int kMaxBatchOps = 64;
constexpr int kMaxCommandBytes = 64 * 1024; // a command's JSON text
constexpr int kMaxNameChars = 256;          // a component or object name in a command
constexpr double kMaxExactJsonInteger = 9007199254740992.0; // 2^53
constexpr int kDefaultReplyTimeoutMs = 5000; // a command's bound when nothing else is said
constexpr int kNoTimeout = -1;
constexpr int kReplySlackMs = 1000; // a transport's backstop beyond a command's deadline

// The member names of commands, replies and values.
namespace field {
extern const QString op, ops, component, object, meta, value, a, b, deadline, status, reason,
    results, type, text, frame, note, ms, seq, ts;
} // namespace field

} // namespace core
