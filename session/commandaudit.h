#pragma once

#include "core/command.h"
#include "core/modulerequest.h"
#include "core/reply.h"
#include "zutools/moduledescription.h"

#include <QHash>
#include <QObject>
#include <QString>

namespace core {
class BoundedLog;
}

namespace session {

// The daemon's record of who drove the motors: one log line for every
// command that writes (a write, a drive, a batch holding one), from any
// front-end, once its reply is known, and one for every command refused
// before anything ran (bad-request, a front-end's own refusal). A line
// names the front-end and its peer as the front-end tells it (the origin),
// the request as given (bounded, control characters escaped) and the
// status, with the reason when not ok:
//
//   command from ORIGIN: write COMPONENT.OBJECT VALUE -> ok
//   command from ORIGIN: batch [write ..; drive a=A b=B] -> timeout: REASON
//   command from ORIGIN: drive a=A b=B -> dropped: its client went away ..
//
// Reads, pings and descriptions are not logged. Lines with a status other
// than ok are bounded per origin (core::BoundedLog, kMaxRefusalLinesPerOrigin
// a window), with at most kMaxTrackedOrigins origins bounded on their own
// and every further one sharing one bound; lines of ok writes are all
// logged. Owned by the module session; emits on its thread.
class CommandAudit : public QObject
{
    Q_OBJECT

public:
    // Lines of failed or refused commands of one origin in one window.
    static constexpr int kMaxRefusalLinesPerOrigin = 10;
    static constexpr int kRefusalWindowMs = 60 * 1000;
    // Origins with a bound of their own; past them, one bound for the rest.
    static constexpr int kMaxTrackedOrigins = 64;
    // Of the request in a line, and of a peer's text (a command line, a tag).
    static constexpr int kMaxRequestChars = 400;
    static constexpr int kMaxPeerChars = 160;
    static constexpr int kMaxReasonChars = 300;

    explicit CommandAudit(QObject *parent = nullptr);
    ~CommandAudit() override;

    // A command's reply, delivered (session::SessionRunner calls it for every
    // run): logged when the command writes or was refused as a bad request.
    // A component given by id is named from `description` when it has it
    // (zuhost resolves names itself and sends ids).
    void commandDone(const QString &origin, const core::Command &command,
                     const core::Reply &reply,
                     const zu::ModuleDescription &description = zu::ModuleDescription());
    // A run that writes, dropped before its reply (its client went away,
    // the daemon stops): `why` says so. What it sent before may have
    // reached the module.
    void commandDropped(const QString &origin, const core::Command &command, const QString &why,
                        const zu::ModuleDescription &description = zu::ModuleDescription());
    // A command a front-end refused before it reached the runner (it did
    // not parse, or the front-end had too many waiting): `request` is its
    // text as received.
    void commandRefused(const QString &origin, const QByteArray &request,
                        const core::Reply &reply);
    // A module request sent as it is (the control socket's request
    // messages): logged when it writes.
    void requestDone(const QString &origin, const core::ModuleRequest &request,
                     const core::RequestOutcome &outcome,
                     const zu::ModuleDescription &description = zu::ModuleDescription());

    // Whether a command writes: one of its ops is a write or a drive.
    static bool writes(const core::Command &command);
    // Whether commandDone() logs this reply of `command`: it writes, or it
    // was refused as a bad request.
    static bool logs(const core::Command &command, const core::Reply &reply);
    // The command as a line shows it: "write COMPONENT.OBJECT VALUE", "drive
    // [COMPONENT] a=A b=B", "batch [..; ..]"; values in JSON as given; names
    // and values with control characters escaped; at most kMaxRequestChars.
    // A component given by id shows as its name in `description`, else as
    // "#ID".
    static QString describe(const core::Command &command,
                            const zu::ModuleDescription &description = zu::ModuleDescription());
    // A peer's own text (a command line, a topic's tag, a property) for an
    // origin: escaped (zu::valueformat::printable) and at most kMaxPeerChars.
    static QString peerText(const QString &text);

    // The MQTT 5 user property in which zuhost --mqtt and the fleet
    // dashboard say who sends a command, and what they say: "PROGRAM
    // USER@HOST". The robot's bridge logs it as the controller's own word.
    static const QString kControllerProperty;
    static QString controllerName(const QString &program);

signals:
    void lineLogged(const QString &line);
    // Each command a line tells of (before its line, and unbounded, as the
    // values given above), for a record of them such as the fleet's
    // history (recorder::AuditRecorder).
    void commandLogged(const QString &origin, const core::Command &command,
                       const core::Reply &reply);
    void commandDropLogged(const QString &origin, const core::Command &command,
                           const QString &why);
    void commandRefusalLogged(const QString &origin, const QByteArray &request,
                              const core::Reply &reply);
    void requestLogged(const QString &origin, const core::ModuleRequest &request,
                       core::Status status, const QString &reason);

private:
    // `outcome`: a status name, or "dropped"; `ok` lines are not bounded.
    void log(const QString &origin, const QString &request, const QString &outcome, bool ok,
             const QString &reason);
    core::BoundedLog *boundFor(const QString &origin);

    QHash<QString, core::BoundedLog *> m_bounds; // by origin; children of this
    core::BoundedLog *m_others = nullptr;        // every origin past kMaxTrackedOrigins
};

} // namespace session
