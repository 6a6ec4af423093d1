#pragma once

#include "core/batchrunner.h"
#include "core/command.h"
#include "core/reply.h"
#include "session/modulelink.h"
#include "session/modulesession.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The control socket between zuhost clients and the daemon (zuhost serve):
// a Unix domain socket carrying one compact JSON object per line, each with
// a "type". docs/control-protocol.md describes every message. These are the
// pieces both ends share: where the socket lives, the framing, and the JSON
// forms of requests, outcomes and events. Stateless except LineReader.
namespace control {

constexpr int kProtocolVersion = 1;
// A line longer than this is no message of ours: the connection ends.
constexpr int kMaxLineBytes = 4 << 20;
// The daemon's output a client may leave unread (bytes waiting in the
// daemon for the client's socket) before the daemon closes its connection:
// a client that stops reading (a paused prompt, `zuhost watch | less`)
// must not make the daemon's memory grow while events go out. Twice the
// longest line a module's message (at most 1 MiB, 2 MiB as hex) makes.
constexpr qint64 kMaxUnreadBytes = 4 << 20;
// Requests and commands of one client that may wait for their results at
// once; one beyond that is refused with an error. A zuhost client has one.
constexpr int kMaxUnansweredRequests = 32;
// Begin and end marks of one client that may wait in the daemon's queue at
// once (behind a request at the module or another client's batch); a mark
// beyond that is refused with an error. A zuhost client has two at most.
constexpr int kMaxWaitingMarks = 32;
// Clients the daemon serves at once; one more is sent an error line and
// closed. Far below the descriptors a daemon may have open (1024 by
// default), which the dashboard's and the broker's connections share.
constexpr int kMaxClients = 64;
// Descriptors the daemon keeps free for itself under its limit
// (RLIMIT_NOFILE): a client that would take one of them is turned away, so
// that clients can never use up what the module's connection, the
// dashboard, the broker and the daemon's own work need.
constexpr int kDescriptorReserve = 16;
// Log lines a minute about refused clients (too many of them, or no
// descriptor left for one); past it one line tells how many more there were.
constexpr int kMaxRefusalLogsPerMinute = 20;
constexpr int kRefusalLogWindowMs = 60 * 1000;
// How long the daemon stops accepting when it has no descriptor left even
// to turn a client away, so as not to spin on the waiting connection.
constexpr int kAcceptPauseMs = 100;
// How long a client waits for the daemon's hello after connecting.
constexpr int kHelloTimeoutMs = 3000;
// How long beyond a request's own timeout a client waits for the daemon to
// report its outcome before it gives the daemon up.
constexpr int kDaemonGraceMs = 2000;

// The socket's file name for a module port, "8080.sock".
QString socketName(quint16 port);
// The folders a daemon's socket is looked for in, in order:
// $XDG_RUNTIME_DIR/zuhost when that is set, /run/zuhost for root.
QStringList socketDirectories();
// The socket of the daemon for `port` that exists, or empty when there is none.
QString findSocket(quint16 port);
// Where `zuhost serve` puts its socket for `port`: in the first of
// socketDirectories(). Empty, with the reason in `error`, when there is none.
QString serveSocket(quint16 port, QString *error);

// One message as a line.
QByteArray encode(const QJsonObject &message);

// Cuts the bytes of a connection into messages.
class LineReader
{
public:
    enum Result {
        Message,  // `message` holds the next one
        NeedMore, // no complete line yet
        Invalid,  // a line that is no JSON object; `error` says why, reading goes on
        TooLong,  // a line of more than kMaxLineBytes, ended or not; the stream is unusable
    };

    void append(const QByteArray &bytes);
    Result next(QJsonObject &message, QString *error);

private:
    QByteArray m_buffer;
    // Where the next line starts in m_buffer: the lines before it are read,
    // and removed only on the next append(), once for the whole lot.
    int m_offset = 0;
};

// Message types.
inline const QString kHello = QStringLiteral("hello");
inline const QString kRequest = QStringLiteral("request");
inline const QString kResult = QStringLiteral("result");
inline const QString kCommand = QStringLiteral("command");
inline const QString kReply = QStringLiteral("reply");
inline const QString kBegin = QStringLiteral("begin");
inline const QString kEnd = QStringLiteral("end");
inline const QString kEvents = QStringLiteral("events");
inline const QString kEvent = QStringLiteral("event");
inline const QString kModule = QStringLiteral("module");
inline const QString kModuleError = QStringLiteral("moduleError");
inline const QString kNotice = QStringLiteral("notice");
inline const QString kError = QStringLiteral("error");
inline const QString kStatus = QStringLiteral("status");

QString typeOf(const QJsonObject &message);

QJsonObject requestJson(quint64 id, const session::ModuleRequest &request);
// Reads a request message; false with the reason in `error` when it is not one.
bool requestFromJson(const QJsonObject &message, quint64 &id, session::ModuleRequest &request,
                     QString *error);

QJsonObject resultJson(quint64 id, const session::RequestOutcome &outcome);
session::RequestOutcome outcomeFromJson(const QJsonObject &message);

// A command of the request core (docs/api.md) with how it is run: its bound
// ("timeoutMs", -1 for none) and whether a float write may carry nan or inf
// ("allowNonFinite", zuhost's --allow-nonfinite; honoured on this socket
// only).
QJsonObject commandJson(quint64 id, const core::Command &command,
                        const core::RunOptions &options);
// Reads a command message; false with the reason in `error` when it is not one.
bool commandFromJson(const QJsonObject &message, quint64 &id, core::Command &command,
                     core::RunOptions &options, QString *error);
// Its reply: the request core's JSON, and beside it what zuhost's lines and
// exit codes need that JSON leaves out (each result's op, its bytes, how its
// deciding request ended, whether the module refused it).
QJsonObject replyJson(quint64 id, const core::Reply &reply);
bool replyFromJson(const QJsonObject &message, core::Reply &reply, QString *error);

// An event, with the time the daemon received it (milliseconds since the epoch).
QJsonObject eventJson(const zu::wire::EventMessage &event, qint64 receivedMs);
zu::wire::EventMessage eventFromJson(const QJsonObject &message, qint64 *receivedMs);

// The module's state: connected, and if so its name, peer and description.
QJsonObject moduleJson(const session::ModuleListener &server);

} // namespace control
