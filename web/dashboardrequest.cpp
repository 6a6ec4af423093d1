#include "dashboardrequest.h"

#include "dashboardconstants.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

#include <cmath>

namespace zu {

namespace {

constexpr double kMaxComponentId = 4294967295.0; // 32 bits
constexpr double kMinMeta = -2147483648.0;       // a signed 32-bit number
constexpr double kMaxMeta = 2147483647.0;

bool fail(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

bool isInteger(const QJsonValue &value, double min, double max)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    return std::isfinite(d) && d == std::floor(d) && d >= min && d <= max;
}

bool isName(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty() &&
           value.toString().size() <= dashboard::kMaxNameChars;
}

} // namespace

bool DashboardRequest::validate(const QJsonObject &request, QString *reason)
{
    if (!request.contains(QLatin1String("ops")))
        return validateOne(request, QStringLiteral("the request"), reason);

    if (request.size() != 1)
        return fail(reason, QStringLiteral("a batch has only \"ops\""));
    const QJsonValue ops = request.value(QLatin1String("ops"));
    if (!ops.isArray())
        return fail(reason, QStringLiteral("\"ops\" is not an array"));
    const QJsonArray array = ops.toArray();
    if (array.isEmpty())
        return fail(reason, QStringLiteral("\"ops\" is empty"));
    if (array.size() > dashboard::kMaxBatchOps)
        return fail(reason, QStringLiteral("a batch has at most %1 requests, this one has %2")
                                .arg(dashboard::kMaxBatchOps)
                                .arg(array.size()));
    for (int i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("request %1 of the batch").arg(i + 1);
        if (!array.at(i).isObject())
            return fail(reason, QStringLiteral("%1 is not an object").arg(where));
        const QJsonObject one = array.at(i).toObject();
        if (one.contains(QLatin1String("ops")))
            return fail(reason, QStringLiteral("%1 is a batch; batches do not nest").arg(where));
        if (!validateOne(one, where, reason))
            return false;
    }
    return true;
}

bool DashboardRequest::validateOne(const QJsonObject &request, const QString &where,
                                   QString *reason)
{
    static const QSet<QString> kOps{QStringLiteral("read"), QStringLiteral("write"),
                                    QStringLiteral("describe"), QStringLiteral("ping")};
    static const QSet<QString> kMembers{QStringLiteral("op"), QStringLiteral("component"),
                                        QStringLiteral("object"), QStringLiteral("meta"),
                                        QStringLiteral("value")};

    for (auto it = request.begin(); it != request.end(); ++it) {
        if (!kMembers.contains(it.key()))
            return fail(reason, QStringLiteral("%1 has an unknown member \"%2\"")
                                    .arg(where, it.key().left(dashboard::kMaxNameChars)));
    }
    const QJsonValue op = request.value(QLatin1String("op"));
    if (!op.isString() || !kOps.contains(op.toString()))
        return fail(
            reason,
            QStringLiteral("%1: \"op\" is not one of read, write, describe, ping").arg(where));
    const QString name = op.toString();
    const bool needsTarget = name == QLatin1String("read") || name == QLatin1String("write");

    const QJsonValue component = request.value(QLatin1String("component"));
    if (component.isUndefined()) {
        if (needsTarget)
            return fail(reason, QStringLiteral("%1: %2 needs \"component\"").arg(where, name));
    } else if (!isName(component) && !isInteger(component, 0, kMaxComponentId)) {
        return fail(reason,
                    QStringLiteral("%1: \"component\" is neither a name nor an id").arg(where));
    }

    const QJsonValue object = request.value(QLatin1String("object"));
    if (object.isUndefined()) {
        if (needsTarget)
            return fail(reason, QStringLiteral("%1: %2 needs \"object\"").arg(where, name));
    } else if (!needsTarget) {
        return fail(reason, QStringLiteral("%1: %2 takes no \"object\"").arg(where, name));
    } else if (!isName(object)) {
        return fail(reason, QStringLiteral("%1: \"object\" is not a name").arg(where));
    }

    const QJsonValue meta = request.value(QLatin1String("meta"));
    if (!meta.isUndefined() && !isInteger(meta, kMinMeta, kMaxMeta))
        return fail(reason, QStringLiteral("%1: \"meta\" is not a 32-bit integer").arg(where));
    if (!meta.isUndefined() && !needsTarget)
        return fail(reason, QStringLiteral("%1: %2 takes no \"meta\"").arg(where, name));

    const QJsonValue value = request.value(QLatin1String("value"));
    if (name == QLatin1String("write")) {
        if (!value.isDouble() && !value.isString())
            return fail(
                reason,
                QStringLiteral("%1: write needs a \"value\", a number or a string").arg(where));
    } else if (!value.isUndefined()) {
        return fail(reason, QStringLiteral("%1: %2 takes no \"value\"").arg(where, name));
    }
    return true;
}

bool DashboardRequest::parseSubmit(const QByteArray &body, QString &robot, QJsonObject &request,
                                   QString *reason)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(reason, QStringLiteral("the body is not JSON: %1 at byte %2")
                                .arg(error.errorString())
                                .arg(error.offset));
    if (!document.isObject())
        return fail(reason, QStringLiteral("the body is not a JSON object"));
    const QJsonObject top = document.object();
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (it.key() != QLatin1String("robot") && it.key() != QLatin1String("request"))
            return fail(reason, QStringLiteral("the body has an unknown member \"%1\"")
                                    .arg(it.key().left(dashboard::kMaxNameChars)));
    }
    if (!isName(top.value(QLatin1String("robot"))))
        return fail(reason, QStringLiteral("\"robot\" is not a robot's name"));
    if (!top.value(QLatin1String("request")).isObject())
        return fail(reason, QStringLiteral("\"request\" is not an object"));
    const QJsonObject parsed = top.value(QLatin1String("request")).toObject();
    if (!validate(parsed, reason))
        return false;
    robot = top.value(QLatin1String("robot")).toString();
    request = parsed;
    return true;
}

} // namespace zu
