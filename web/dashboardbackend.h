#pragma once

#include "core/command.h"
#include "core/vocabulary.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class QDateTime;

namespace web {

// What a dashboard shows and the one way it acts: the robots with their
// status, module description and latest values, change signals for each, and
// commands of the request core. The local host daemon implements it for its
// one module, the fleet client for every robot behind a broker; values,
// commands and replies are the one JSON dialect of docs/api.md, so either
// can feed it unchanged. Lives in, and is used from, one thread (the one
// running the event loop).
//
// Shapes (all JSON objects; ROBOT is an id usable as one topic level):
//
//   status       {"state": "online" | "module-absent" | "connection-broken" | "offline",
//                 "module": NAME or null, "protocol": 1, "since": ISO-8601 UTC, or
//                 null when not known (a broken connection learnt from the retained will)}
//   description  the module's description as in its Hello, with component ids:
//                {"module": NAME, "protocol": 1, "components": [{"id": N, "name": ...,
//                 "instanceName": ..., "description": ..., "objects": [{"name": ...,
//                 "flags": N, "typeCode": N, "size": N}]}]}
//   value        the value form of docs/api.md ("Values", "Value topics and live values"):
//                {"type", "value", "text", "frame" for a motor frame, "seq", "ts"}, or
//                {"type", "value": null, "text": "(unknown)", ..} for a value not known
//   snapshot     {"robots": [{"robot": ROBOT, "status": status, "description": description
//                 or null, "values": {"COMPONENT/OBJECT": value, ...}}, ...]}
//   request      a command of docs/api.md ("Requests"): read, write, describe, ping,
//                drive, or a batch of them
//   reply        its reply (docs/api.md, "Replies"); the dashboard's own refusals
//                (unauthorized, forbidden, busy) and its timeout have the same form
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
    // The same, told who asked (`origin`: the page's HTTP peer and whether
    // it gave the token, never the token) for a backend that logs writes
    // by their origin; the others run it as submit() does.
    virtual void submitFrom(const QString &origin, const QString &robot, const QJsonObject &request,
                            ReplyHandler reply)
    {
        Q_UNUSED(origin)
        submit(robot, request, std::move(reply));
    }
    // The same, with `request` as core::parseCommand() parsed it, `command`
    // (the dashboard's server has it), for a backend that runs the core's
    // commands without parsing them again; the others run it as
    // submitFrom() does.
    virtual void submitParsed(const QString &origin, const QString &robot,
                              const QJsonObject &request, const core::Command &command,
                              ReplyHandler reply)
    {
        Q_UNUSED(command)
        submitFrom(origin, robot, request, std::move(reply));
    }

    // Forgets a retired robot, one that is offline or whose connection is
    // broken, at the source of robots (the fleet's broker), so that no page
    // lists it again: calls `reply` once, like submit(), with {"status": "ok",
    // "cleared": [what was cleared]} or a refusal ("bad-request" for a robot
    // that is online, module-absent or unknown). The default refuses: a
    // source whose robots cannot retire.
    virtual void forget(const QString &robot, ReplyHandler reply);

    // The status object of the shape above; an invalid `since` is null.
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
    // A command this backend sent to a robot itself and its reply, with who
    // asked (`origin`: as submitFrom() was told, "dashboard" without one):
    // for a backend whose commands nothing else records (the fleet's; the
    // daemon's are in its session's audit and not signalled here). A
    // command to a robot the backend does not know is not signalled.
    void commandAnswered(const QString &robot, const QString &origin, const QJsonObject &request,
                         const QJsonObject &reply);
};

// The words of the shapes above, for backends and the page's server.
namespace dashboard {
inline const QString kStateOnline = QStringLiteral("online");
inline const QString kStateModuleAbsent = QStringLiteral("module-absent");
inline const QString kStateConnectionBroken = QStringLiteral("connection-broken");
inline const QString kStateOffline = QStringLiteral("offline");

// The request core's status names (core/vocabulary.h).
inline const QString kStatusOk = core::statusName(core::Status::Ok);
inline const QString kStatusBadRequest = core::statusName(core::Status::BadRequest);
inline const QString kStatusModuleAbsent = core::statusName(core::Status::ModuleAbsent);
inline const QString kStatusTimeout = core::statusName(core::Status::Timeout);
inline const QString kStatusTooLarge = core::statusName(core::Status::TooLarge);
// Refusals of the dashboard's HTTP layer, before a request reaches a robot.
inline const QString kStatusUnauthorized = QStringLiteral("unauthorized");
inline const QString kStatusForbidden = QStringLiteral("forbidden");
inline const QString kStatusBusy = QStringLiteral("busy");
} // namespace dashboard

} // namespace web
