/*
 * Checks a command's operations against the module's description and produces, for each, a Step
 * with the requests to send. The command overload calls the operation overload in a loop; that one
 * handles reads, writes, describes and pings itself and passes drives to resolveDrive(), which
 * also needs the installed DriveProfile. Nothing is sent from here, so a batch with a bad last
 * operation is refused before its first one runs. Each path fills a local step and assigns it on
 * success, leaving the caller's untouched on a refusal.
 */
#include "core/resolver.h"

#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QStringList>
#include <QtEndian>

namespace core {

namespace {

constexpr int kFloatBytes = 4;

// Returns false so that a caller can set the refusal and leave in one statement.
bool refuse(Refusal *refusal, Status status, const QString &reason)
{
    *refusal = Refusal{status, reason};
    return false;
}

QString place(const QString &component, const QString &object)
{
    // The two-argument arg() replaces both markers in one pass. Chained calls would look for
    // markers again in the component's name, so a name containing "%2" would garble the text.
    return QStringLiteral("%1.%2").arg(zu::valueformat::printable(component),
                                       zu::valueformat::printable(object));
}

bool isFloatInput(const zu::ModuleDescription::Object &object)
{
    // All three are needed: driveRequests() writes exactly 4 bytes in float format to the inputs,
    // so another kind or size would not take them as meant.
    const ValueType type = valueType(object);
    return type.kind == zu::valueformat::Float && object.size == kFloatBytes &&
           (object.flags & ObjectBase::Writable);
}

} // namespace

Resolver::Resolver(const zu::ModuleDescription &description, const QString &moduleName,
                   EncodePolicy policy)
    : m_description(description), m_moduleName(moduleName), m_policy(policy)
{}

QString Resolver::noComponentText(const QString &word, const zu::ModuleDescription &d,
                                  const QString &module)
{
    QStringList names;
    for (const zu::ModuleDescription::Component &c : d.components)
        names << zu::valueformat::printable(c.name);
    // The names offered are made printable like the word itself, since they come from the module
    // and end up in a reply.
    return QStringLiteral("no component '%1' in module %2 (components: %3)")
        .arg(zu::valueformat::printable(word), zu::valueformat::printable(module),
             names.isEmpty() ? QStringLiteral("none") : names.join(QLatin1String(", ")));
}

QString Resolver::noObjectText(const QString &word, const zu::ModuleDescription::Component &c)
{
    QStringList names;
    for (const zu::ModuleDescription::Object &o : c.objects)
        names << zu::valueformat::printable(o.name);
    return QStringLiteral("no object '%1' in component %2 (objects: %3)")
        .arg(zu::valueformat::printable(word), zu::valueformat::printable(c.name),
             names.isEmpty() ? QStringLiteral("none") : names.join(QLatin1String(", ")));
}

const zu::ModuleDescription::Component *Resolver::component(const Operation &op, QString *word) const
{
    // A numeric id wins over the name. `word` is set before the lookup so that a failed one can
    // still be reported. The pointer returned leads into m_description and holds as long as this
    // resolver does, which is why a Step takes copies.
    if (op.componentId) {
        *word = QString::number(*op.componentId);
        return m_description.findComponent(*op.componentId);
    }
    *word = op.component;
    return m_description.findComponent(op.component);
}

bool Resolver::resolve(const Command &command, QVector<Step> *steps, Refusal *refusal) const
{
    // Collected apart from `steps`, which therefore never holds half a batch.
    QVector<Step> resolved;
    resolved.reserve(command.ops.size());
    for (int i = 0; i < command.ops.size(); ++i) {
        Step step;
        if (!resolve(command.ops.at(i), &step, refusal)) {
            // Indexes count from 0: a refusal of the third operation starts with "ops[2]: ". A
            // lone command gets no prefix.
            if (command.batch)
                refusal->reason = QStringLiteral("ops[%1]: %2").arg(i).arg(refusal->reason);
            return false;
        }
        resolved.append(step);
    }
    *steps = resolved;
    return true;
}

bool Resolver::resolve(const Operation &op, Step *step, Refusal *refusal) const
{
    Step out;
    out.op = op.op;
    switch (op.op) {
    case Op::Describe:
        out.requests = {ModuleRequest::describe()};
        *step = out;
        return true;
    case Op::Ping:
        out.requests = {ModuleRequest::ping()};
        *step = out;
        return true;
    case Op::Drive:
        return resolveDrive(op, step, refusal);
    case Op::Read:
    case Op::Write:
        // Reads and writes go on below, as both need a component and an object.
        break;
    }

    QString word;
    const zu::ModuleDescription::Component *c = component(op, &word);
    if (!c)
        return refuse(refusal, Status::UnknownComponent,
                      noComponentText(word, m_description, m_moduleName));
    const zu::ModuleDescription::Object *object = c->findObject(op.object);
    if (!object)
        return refuse(refusal, Status::UnknownObject, noObjectText(op.object, *c));
    out.componentId = c->id;
    out.componentName = c->name;
    out.object = *object;
    out.meta = op.meta;
    // The type depends on the meta value as well as on the object, so a write to another meta
    // value is encoded by that one's type.
    out.type = valueType(*object, op.meta);
    if (op.op == Op::Read) {
        out.requests = {ModuleRequest::read(c->id, object->name, op.meta)};
    } else {
        QByteArray bytes;
        QString reason;
        // A value that does not encode refuses the operation here; the reason is prefixed with
        // component and object.
        if (!encode(out.type, op.value, &bytes, &reason, m_policy))
            return refuse(refusal, Status::BadRequest,
                          QStringLiteral("%1: %2").arg(place(c->name, object->name), reason));
        out.requests = {ModuleRequest::write(c->id, object->name, op.meta, bytes)};
    }
    *step = out;
    return true;
}

bool Resolver::resolveDrive(const Operation &op, Step *step, Refusal *refusal) const
{
    // A copy, so the names used below stay the same to the end of this call.
    const std::optional<DriveProfile> profile = driveProfile();
    if (!profile)
        return refuse(refusal, Status::BadRequest, QStringLiteral("this host knows no drive"));
    const QString prefix = QStringLiteral("drive: ");

    QString word = profile->component;
    const zu::ModuleDescription::Component *c = nullptr;
    // An id or a name in the operation overrides the profile's component; the object names still
    // come from the profile, so the component named must have them too. `word` starts as the
    // profile's name for the message when neither is given.
    if (op.componentId || !op.component.isEmpty())
        c = component(op, &word);
    else
        c = m_description.findComponent(profile->component);
    if (!c)
        return refuse(refusal, Status::BadRequest,
                      prefix + noComponentText(word, m_description, m_moduleName));
    // Inputs and output are checked before any request is built. The read comes last in the
    // sequence, so an unreadable output would otherwise show only after the motor values were
    // written.
    for (const QString &input : {profile->inputA, profile->inputB}) {
        const zu::ModuleDescription::Object *object = c->findObject(input);
        if (!object || !isFloatInput(*object))
            return refuse(
                refusal, Status::BadRequest,
                prefix +
                    QStringLiteral("%1 is no writable 4-byte float").arg(place(c->name, input)));
    }
    const zu::ModuleDescription::Object *output = c->findObject(profile->output);
    if (!output || !(output->flags & ObjectBase::Readable))
        return refuse(
            refusal, Status::BadRequest,
            prefix +
                QStringLiteral("%1 is no readable object").arg(place(c->name, profile->output)));

    // The values go to the motors: no policy lets a non-finite one through.
    const ValueType floatType = valueType(*c->findObject(profile->inputA));
    // The target is taken from the encoded bytes rather than from the JSON number, so checkDrive()
    // later compares with the very bits that were encoded. inputA's type serves both values, as
    // the loop above found both inputs to be 4-byte floats; this also ensures enough bytes for the
    // conversion.
    DriveTarget target;
    const struct
    {
        const QString &name;
        const QJsonValue &value;
        float *out;
    } inputs[] = {{field::a, op.a, &target.a}, {field::b, op.b, &target.b}};
    for (const auto &input : inputs) {
        QByteArray bytes;
        QString reason;
        if (!encode(floatType, input.value, &bytes, &reason, EncodePolicy{}))
            return refuse(refusal, Status::BadRequest,
                          prefix + QStringLiteral("%1: %2").arg(input.name, reason));
        *input.out = qFromLittleEndian<float>(bytes.constData());
    }

    Step out;
    out.op = Op::Drive;
    out.componentId = c->id;
    out.componentName = c->name;
    // A drive reports what its final read returns, so the step describes the output and not the
    // inputs. Its meta stays 0, as in that read.
    out.object = *output;
    out.type = valueType(*output);
    out.drive = target;
    out.requests = driveRequests(c->id, *profile, target);
    *step = out;
    return true;
}

} // namespace core
