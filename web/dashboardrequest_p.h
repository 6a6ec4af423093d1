#pragma once

#include "core/command.h"

#include <QJsonObject>
#include <QString>

namespace web {

// Checks a submit and its command (docs/api.md, "Requests") before it goes
// to a robot, with the request core's parser: its texts, its ops (the drive
// among them), its bound of a batch. Whether a component, an object or a
// value fits the module is the robot's to answer. Stateless.
class DashboardRequest
{
public:
    // True if `request` is a well-formed command; otherwise says why in
    // `reason`, in the core's words (the reason of a bad-request reply).
    static bool validate(const QJsonObject &request, QString *reason);

    // Whether a well-formed `request` writes (a write or a drive, alone or
    // in a batch): given up on, its outcome is unknown.
    static bool writes(const QJsonObject &request);

    // Parses the body of a submit, {"robot": ROBOT, "request": request}. On
    // failure returns false and says why in `reason`.
    static bool parseSubmit(const QByteArray &body, QString &robot, QJsonObject &request,
                            QString *reason);
    // The same, with the request as the core parsed it in `command` (for the
    // server, which would otherwise parse it again).
    static bool parseSubmit(const QByteArray &body, QString &robot, QJsonObject &request,
                            core::Command &command, QString *reason);
    // Parses the body of a forget, {"robot": ROBOT}. On failure returns
    // false and says why in `reason`.
    static bool parseForget(const QByteArray &body, QString &robot, QString *reason);
};

} // namespace web
