#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class QDateTime;

namespace zu {

// What a dashboard shows and the one way it acts: the robots with their
// status, module description and latest values, change signals for each, and
// requests in the command form. The local host daemon implements it for its
// one module, the fleet client for every robot behind a broker; the JSON
// shapes are those of the fleet's topics, so either can feed it unchanged.
// Lives in, and is used from, one thread (the one running the event loop).
//
// Shapes (all JSON objects; ROBOT is an id usable as one topic level):
//
//   status       {"state": "online" | "module-absent" | "connection-broken" | "offline",
//                 "module": NAME or null, "protocol": 1, "since": ISO-8601 UTC}
//   description  the module's description as in its Hello, with component ids:
//                {"module": NAME, "protocol": 1, "components": [{"id": N, "name": ...,
//                 "instanceName": ..., "description": ..., "objects": [{"name": ...,
//                 "flags": N, "typeCode": N, "size": N}]}]}
//   value        {"value": V, "type": "float" | "text" | "bytes" | "int32" | ...,
//                 "text": the value as zuhost prints it, "seq": N (per robot), "ts": ISO-8601
//                 UTC, and for a byte array holding one motor frame "frame": {"a": A, "b": B}}
//                where V is a number, a string, or for bytes an upper-case hex string
//   snapshot     {"robots": [{"robot": ROBOT, "status": status, "description": description
//                 or null, "values": {"COMPONENT/OBJECT": value, ...}}, ...]}
//   request      {"op": "read" | "write" | "describe" | "ping", "component": NAME or id,
//                 "object": NAME, "meta": N (default 0), "value": V (write only)}
//                or a batch {"ops": [request, ...]} run in order with nothing of another
//                client in between
//   reply        {"status": "ok" | "unknown-component" | "unknown-object" | "not-readable" |
//                 "not-writable" | "malformed" | "bad-request" | "module-absent" | "timeout" |
//                 "too-large", "reason": text (refusals, optional), and for a read "value",
//                 "type", "text" (and "frame") as in a value, for describe "value": the
//                 description, for a batch "results": [reply, ...] in order, up to and
//                 including the first that failed, its status being the batch's}
class DashboardBackend : public QObject
{
    Q_OBJECT

public:
    // Called exactly once per submit() with the reply.
    using ReplyHandler = std::function<void(const QJsonObject &reply)>;

    explicit DashboardBackend(QObject *parent = nullptr);
    ~DashboardBackend() override;

    // Every robot known, as a snapshot (shape above).
    virtual QJsonObject snapshot() const = 0;

    // Runs `request` (a single request or a batch, already checked with
    // DashboardRequest::validate()) on `robot` and calls `reply` once with the
    // reply, later from the event loop or before returning. An unknown robot
    // gets "bad-request"; a robot whose module is absent gets "module-absent".
    // The caller keeps its own deadline: a reply after it is ignored, so a
    // backend may answer late but must answer.
    virtual void submit(const QString &robot, const QJsonObject &request, ReplyHandler reply) = 0;

    // The status object of the shape above.
    static QJsonObject makeStatus(const QString &state, const QString &module, int protocol,
                                  const QDateTime &since);
    // ISO-8601 UTC with milliseconds, as in "since" and "ts": 2024-05-01T12:00:00.250Z.
    static QString isoTime(const QDateTime &time);
    // A reply of `status` with an optional reason.
    static QJsonObject makeReply(const QString &status, const QString &reason = QString());

signals:
    // A robot's status changed (a robot seen for the first time starts here).
    void statusChanged(const QString &robot, const QJsonObject &status);
    void descriptionChanged(const QString &robot, const QJsonObject &description);
    // A new value of one object; `key` is "COMPONENT/OBJECT".
    void valueChanged(const QString &robot, const QString &key, const QJsonObject &value);
    // A robot is no longer known (its retained status was cleared).
    void robotRemoved(const QString &robot);
};

// The words of the shapes above, for backends and the page's server.
namespace dashboard {
inline const QString kStateOnline = QStringLiteral("online");
inline const QString kStateModuleAbsent = QStringLiteral("module-absent");
inline const QString kStateConnectionBroken = QStringLiteral("connection-broken");
inline const QString kStateOffline = QStringLiteral("offline");

inline const QString kStatusOk = QStringLiteral("ok");
inline const QString kStatusBadRequest = QStringLiteral("bad-request");
inline const QString kStatusModuleAbsent = QStringLiteral("module-absent");
inline const QString kStatusTimeout = QStringLiteral("timeout");
inline const QString kStatusTooLarge = QStringLiteral("too-large");
// Refusals of the dashboard's HTTP layer, before a request reaches a robot.
inline const QString kStatusUnauthorized = QStringLiteral("unauthorized");
inline const QString kStatusForbidden = QStringLiteral("forbidden");
inline const QString kStatusBusy = QStringLiteral("busy");
} // namespace dashboard

} // namespace zu
