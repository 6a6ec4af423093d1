/*
 * Turns commands, refused requests and module requests into one-line audit records. An event that
 * passes its entry point's filter is emitted as a signal with its raw values, then made into a
 * bounded text for log(). There ok lines go straight out through lineLogged, while the others pass
 * a BoundedLog that boundFor() picks by origin and whose lines are forwarded to the same signal.
 * The helpers at the top cut and escape names, print values as JSON and resolve component ids
 * against the module description.
 */
#include "session/commandaudit.h"

#include "core/boundedlog.h"
#include "zutools/valueformat.h"

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <pwd.h>
#include <unistd.h>

namespace session {

namespace {

using core::Op;
using core::Status;

const QString kCut = QStringLiteral("...");

QString cut(const QString &text, int maxChars)
{
    // The mark comes on top of the limit: 500 characters cut to 400 give 403, and 400 stay as they
    // are.
    return text.size() > maxChars ? text.left(maxChars) + kCut : text;
}

// A value as the request gave it: its JSON, with nothing raw that a
// terminal acts on.
QString valueText(const QJsonValue &value)
{
    if (value.isUndefined())
        return QStringLiteral("(none)");
    // Wrapped in an array because a QJsonDocument holds an array or an object, not a bare value: 5
    // becomes [5], and dropping the first and last character leaves 5.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // "[VALUE]" without its brackets.
    return zu::valueformat::jsonPrintable(QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2)));
}

QString nameText(const QString &name)
{
    // Cut before escaping, so the limit counts the name's own characters and this cut cannot split
    // an escape.
    return zu::valueformat::printable(cut(name, core::kMaxNameChars));
}

QString componentText(const core::Operation &op, const zu::ModuleDescription &description)
{
    // An id wins over a name in the operation. An id the description does not know shows as a
    // number, so 7 gives #7.
    if (!op.componentId)
        return nameText(op.component);
    const zu::ModuleDescription::Component *component = description.findComponent(*op.componentId);
    return component ? nameText(component->name) : QStringLiteral("#%1").arg(*op.componentId);
}

QString target(const core::Operation &op, const zu::ModuleDescription &description)
{
    QString text = componentText(op, description) + QLatin1Char('.') + nameText(op.object);
    if (op.meta != 0)
        text += QStringLiteral("[meta %1]").arg(op.meta);
    return text;
}

QString operationText(const core::Operation &op, const zu::ModuleDescription &description)
{
    switch (op.op) {
    case core::Op::Write:
        // The arg() with several strings substitutes in one pass, so a %1 or %2 inside a name or
        // value stays as text.
        return QStringLiteral("write %1 %2").arg(target(op, description), valueText(op.value));
    case core::Op::Drive: {
        const QString component = componentText(op, description);
        return QStringLiteral("drive %1a=%2 b=%3")
            .arg(component.isEmpty() ? QString() : component + QLatin1Char(' '), valueText(op.a),
                 valueText(op.b));
    }
    case core::Op::Read:
        return QStringLiteral("read %1").arg(target(op, description));
    case core::Op::Describe:
    case core::Op::Ping:
        break;
    }
    return core::opName(op.op);
}

} // namespace

const QString CommandAudit::kControllerProperty = QStringLiteral("controller");

CommandAudit::CommandAudit(QObject *parent) : QObject(parent) {}

QString CommandAudit::controllerName(const QString &program)
{
    // Null when the user database has no entry for the effective user, as can happen in a
    // container; user id 1000 then reads PROGRAM uid 1000@HOST.
    const passwd *user = ::getpwuid(::geteuid());
    const QString name = user && user->pw_name ? QString::fromLocal8Bit(user->pw_name)
                                               : QStringLiteral("uid %1").arg(::geteuid());
    return QStringLiteral("%1 %2@%3").arg(program, name, QHostInfo::localHostName());
}

CommandAudit::~CommandAudit() = default;

bool CommandAudit::writes(const core::Command &command)
{
    for (const core::Operation &op : command.ops) {
        if (op.op == core::Op::Write || op.op == core::Op::Drive)
            return true;
    }
    return false;
}

bool CommandAudit::logs(const core::Command &command, const core::Reply &reply)
{
    // The first test takes writes whatever their status; a read that fails for another reason than
    // a bad request leaves no line.
    return writes(command) || reply.result.status == core::Status::BadRequest;
}

QString CommandAudit::describe(const core::Command &command,
                               const zu::ModuleDescription &description)
{
    QStringList ops;
    int chars = 0;
    for (const core::Operation &op : command.ops) {
        ops << operationText(op, description);
        // Counts the operations without their separators, so the total is at most the joined
        // length: once it passes 400, the joined text does too and cut() is sure to mark it.
        chars += ops.last().size();
        if (chars > kMaxRequestChars)
            break; // cut below; the rest would only be dropped
    }
    const QString text = command.batch
                             ? QStringLiteral("batch [%1]").arg(ops.join(QStringLiteral("; ")))
                             : ops.value(0);
    return cut(text, kMaxRequestChars);
}

QString CommandAudit::peerText(const QString &text)
{
    return zu::valueformat::printable(cut(text, kMaxPeerChars));
}

void CommandAudit::commandDone(const QString &origin, const core::Command &command,
                               const core::Reply &reply,
                               const zu::ModuleDescription &description)
{
    if (!logs(command, reply))
        return;
    emit commandLogged(origin, command, reply);
    log(origin, describe(command, description), core::statusName(reply.result.status),
        reply.result.status == core::Status::Ok, reply.result.reason);
}

void CommandAudit::commandDropped(const QString &origin, const core::Command &command,
                                  const QString &why, const zu::ModuleDescription &description)
{
    if (!writes(command))
        return;
    emit commandDropLogged(origin, command, why);
    log(origin, describe(command, description), QStringLiteral("dropped"), false, why);
}

void CommandAudit::commandRefused(const QString &origin, const QByteArray &request,
                                  const core::Reply &reply)
{
    emit commandRefusalLogged(origin, request, reply);
    // A UTF-8 character takes at most four bytes, so 1600 bytes are enough for 400 characters and
    // a huge request is not decoded whole. simplified() then folds line breaks and runs of
    // whitespace into single spaces.
    const QString text = QString::fromUtf8(request.left(kMaxRequestChars * 4)).simplified();
    log(origin,
        QStringLiteral("request %1").arg(zu::valueformat::printable(cut(text, kMaxRequestChars))),
        core::statusName(reply.result.status), false, reply.result.reason);
}

void CommandAudit::requestDone(const QString &origin, const core::ModuleRequest &request,
                               const core::RequestOutcome &outcome,
                               const zu::ModuleDescription &description)
{
    if (request.op != core::ModuleRequest::Write)
        return;
    QString reason;
    const core::Status status = core::statusOf(outcome, &reason);
    emit requestLogged(origin, request, status, reason);
    const zu::ModuleDescription::Component *component =
        description.findComponent(request.componentId);
    QString text = QStringLiteral("write request %1.%2")
                       .arg(component ? nameText(component->name)
                                      : QStringLiteral("#%1").arg(request.componentId),
                            nameText(request.objectName));
    if (request.meta != 0)
        text += QStringLiteral("[meta %1]").arg(request.meta);
    text += QStringLiteral(" bytes ") + zu::valueformat::toHex(request.payload);
    log(origin, cut(text, kMaxRequestChars), core::statusName(status), status == core::Status::Ok,
        reason);
}

// Takes `origin` as it is, neither cut nor escaped: a peer's own text has to go through peerText()
// before it becomes part of one.
void CommandAudit::log(const QString &origin, const QString &request, const QString &outcome,
                       bool ok, const QString &reason)
{
    QString line =
        QStringLiteral("command from %1: %2 -> %3")
            .arg(origin.isEmpty() ? QStringLiteral("(origin unknown)") : origin, request, outcome);
    if (ok) {
        emit lineLogged(line);
        return;
    }
    if (!reason.isEmpty())
        line += QStringLiteral(": ") + zu::valueformat::printable(cut(reason, kMaxReasonChars));
    boundFor(origin)->add(line);
}

core::BoundedLog *CommandAudit::boundFor(const QString &origin)
{
    if (core::BoundedLog *bound = m_bounds.value(origin))
        return bound;
    if (m_bounds.size() >= kMaxTrackedOrigins) {
        // Origins whose window has ended hold nothing back: their places are free.
        for (auto it = m_bounds.begin(); it != m_bounds.end();) {
            // An open window has to stay: deleting it would give its origin a fresh allowance of
            // ten lines.
            if (it.value()->isWindowOpen()) {
                ++it;
            } else {
                delete it.value();
                it = m_bounds.erase(it);
            }
        }
    }
    // Tested again because the sweep may have freed places. With 64 windows still open, a 65th
    // origin gets the shared bound, which is made on first need and then kept.
    if (m_bounds.size() >= kMaxTrackedOrigins) {
        if (!m_others) {
            m_others = new core::BoundedLog(kMaxRefusalLinesPerOrigin, kRefusalWindowMs, this);
            m_others->setLabel(QStringLiteral("commands from other origins"));
            connect(m_others, &core::BoundedLog::lineLogged, this, &CommandAudit::lineLogged);
        }
        return m_others;
    }
    auto *bound = new core::BoundedLog(kMaxRefusalLinesPerOrigin, kRefusalWindowMs, this);
    bound->setLabel(QStringLiteral("commands from %1").arg(origin));
    connect(bound, &core::BoundedLog::lineLogged, this, &CommandAudit::lineLogged);
    m_bounds.insert(origin, bound);
    return bound;
}

} // namespace session
