#pragma once

#include <QJsonObject>
#include <QString>

namespace zu {

// Checks the shape of a request in the command form (see DashboardBackend)
// before it goes to a robot: a known operation, the members it needs of the
// right JSON types and sizes, no unknown members, a batch of at most
// kMaxBatchOps plain requests. Whether a component, an object or a value fits
// the module is the robot's to answer. Stateless.
class DashboardRequest
{
public:
    // True if `request` is a well-formed request or batch; otherwise says why
    // in `reason`, in words fit for the page.
    static bool validate(const QJsonObject &request, QString *reason);

    // Parses the body of a submit, {"robot": ROBOT, "request": request}. On
    // failure returns false and says why in `reason`.
    static bool parseSubmit(const QByteArray &body, QString &robot, QJsonObject &request,
                            QString *reason);

private:
    static bool validateOne(const QJsonObject &request, const QString &where, QString *reason);
};

} // namespace zu
