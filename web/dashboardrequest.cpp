/*
 * Checks the JSON bodies of the API before anything goes to a robot. Both body parsers share
 * parseBody() for the envelope and leave the command itself to core::parseCommand(). Outputs other
 * than the reason are written only after the last check, so a caller's variables stay as they were
 * on failure.
 */
#include "web/dashboardrequest_p.h"
#include "zutools/jsontext.h"

#include "web/dashboardconstants_p.h"

#include "core/command.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QJsonParseError>
#include <QJsonValue>

namespace web {

namespace {

// Returns false so that a check can end in `return fail(...)`. A null `reason` is allowed; the
// text is then dropped.
bool fail(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

// The length counts UTF-16 units, so a character outside the basic plane takes two. A missing
// member fails as well, since its value is not a string.
bool isName(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty() &&
           value.toString().size() <= dashboard::kMaxNameChars;
}

// A body of the API: a JSON object of these members alone, with a robot's
// name as "robot"; `top` gets it. The key given twice is refused before the
// parser sees it.
bool parseBody(const QByteArray &body, const QStringList &members, QJsonObject *top,
               QString *reason)
{
    QString key;
    if (zu::json::hasDuplicateKey(body, &key))
        return fail(reason, QStringLiteral("the body: %1").arg(zu::json::duplicateKeyText(key)));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(reason, QStringLiteral("the body is not JSON: %1 at byte %2")
                                .arg(error.errorString())
                                .arg(error.offset));
    if (!document.isObject())
        return fail(reason, QStringLiteral("the body is not a JSON object"));
    *top = document.object();
    // This catches unknown members, not missing ones: a body without "request" passes here and
    // fails in parseSubmit(), where the absent value is not an object.
    for (auto it = top->begin(); it != top->end(); ++it) {
        if (!members.contains(it.key()))
            return fail(reason, QStringLiteral("the body has an unknown member \"%1\"")
                                    .arg(it.key().left(dashboard::kMaxNameChars)));
    }
    if (!isName(top->value(QLatin1String("robot"))))
        return fail(reason, QStringLiteral("\"robot\" is not a robot's name"));
    return true;
}

} // namespace

bool DashboardRequest::validate(const QJsonObject &request, QString *reason)
{
    core::Command command;
    QString why;
    if (core::parseCommand(request, &command, &why))
        return true;
    return fail(reason, why);
}

// A request that does not parse gives false, the same answer as a read; call validate() where the
// two must be told apart.
bool DashboardRequest::writes(const QJsonObject &request)
{
    core::Command command;
    QString reason;
    return core::parseCommand(request, &command, &reason) && core::writes(command);
}

bool DashboardRequest::parseSubmit(const QByteArray &body, QString &robot, QJsonObject &request,
                                   QString *reason)
{
    core::Command command;
    return parseSubmit(body, robot, request, command, reason);
}

bool DashboardRequest::parseSubmit(const QByteArray &body, QString &robot, QJsonObject &request,
                                   core::Command &command, QString *reason)
{
    QJsonObject top;
    if (!parseBody(body, {QStringLiteral("robot"), QStringLiteral("request")}, &top, reason))
        return false;
    if (!top.value(QLatin1String("request")).isObject())
        return fail(reason, QStringLiteral("\"request\" is not an object"));
    const QJsonObject parsed = top.value(QLatin1String("request")).toObject();
    // Parsed into a local, so that a command refused halfway never reaches the caller's `command`.
    core::Command checked;
    QString why;
    if (!core::parseCommand(parsed, &checked, &why))
        return fail(reason, why);
    robot = top.value(QLatin1String("robot")).toString();
    request = parsed;
    command = std::move(checked);
    return true;
}

bool DashboardRequest::parseForget(const QByteArray &body, QString &robot, QString *reason)
{
    QJsonObject top;
    if (!parseBody(body, {QStringLiteral("robot")}, &top, reason))
        return false;
    robot = top.value(QLatin1String("robot")).toString();
    return true;
}

} // namespace web
