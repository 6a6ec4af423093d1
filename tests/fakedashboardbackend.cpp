/*
 * Simulates robots in memory: raw value bytes are kept per robot, and requests are answered from
 * them through a timer. A request enters at submit(), which settles the robot's state first and
 * passes single requests or batch ops to run(); a write there is turned into bytes by encode(),
 * stored, and announced by publish(). Each robot holds its values twice, as raw bytes for reads
 * and as the JSON objects last published, from which snapshot() is built. publish() reads the
 * stored bytes, so a value must be stored before it is published.
 */
#include "fakedashboardbackend.h"

#include "zutools/componentbase.h"
#include "motor/motorframe.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QTimer>
#include <QtEndian>

namespace {

const QString kMotor = QStringLiteral("gorvyMotorControl");
const QString kInA = QStringLiteral("inControlA");
const QString kInB = QStringLiteral("inControlB");
const QString kOut = QStringLiteral("outControl");
constexpr quint8 kPassOn = 0x01;
constexpr int kFloatBytes = 4;
constexpr int kProtocol = 1;

// The bytes are little-endian whatever the host's order, so 0.5 becomes 00 00 00 3F; valueObject()
// and the frame step in run() read them back the same way.
QByteArray floatBytes(float value)
{
    char bytes[kFloatBytes];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, kFloatBytes);
}

} // namespace

FakeDashboardBackend::FakeDashboardBackend(QObject *parent) : zu::DashboardBackend(parent) {}

// This string indexes both value tables of a robot and is also what valueChanged carries, for
// instance "gorvyMotorControl/inControlA".
QString FakeDashboardBackend::key(const QString &component, const QString &object)
{
    return component + QLatin1Char('/') + object;
}

void FakeDashboardBackend::addRobot(const QString &name)
{
    Robot robot;
    robot.state = zu::dashboard::kStateOnline;
    robot.since = QDateTime::currentDateTimeUtc();
    robot.description.module = QStringLiteral("Gorvy");
    robot.description.protocol = kProtocol;
    zu::ModuleDescription::Component motor;
    motor.id = zu::componentIdForName(kMotor);
    motor.name = kMotor;
    motor.description = QStringLiteral("Компонент управления моторами робота");
    const quint8 writable = kPassOn | ObjectBase::Writable;
    const quint8 readable = kPassOn | ObjectBase::Readable;
    motor.objects = {{kInA, writable, ObjectBase::RealType, kFloatBytes},
                     {kInB, writable, ObjectBase::RealType, kFloatBytes},
                     {kOut, readable, ObjectBase::ByteArrayType, 0}};
    robot.description.components.append(motor);
    robot.values.insert(key(kMotor, kInA), floatBytes(0.0f));
    robot.values.insert(key(kMotor, kInB), floatBytes(0.0f));
    robot.values.insert(key(kMotor, kOut), QByteArray());
    // Adding a name that is already there replaces that robot whole, its values and its seq
    // included.
    m_robots.insert(name, robot);
    // insert() stored a copy, so the steps below work on the map's own entry; publishing the local
    // one would lose its seq and latest values.
    Robot &added = m_robots[name];
    emit statusChanged(name, statusOf(added));
    emit descriptionChanged(name, descriptionOf(added));
    // These first publications take seq 1, 2 and 3, after the description that declares the
    // objects has been announced.
    for (const QString &object : {kInA, kInB, kOut})
        publish(name, added, kMotor, object);
}

void FakeDashboardBackend::removeRobot(const QString &robot)
{
    if (m_robots.remove(robot) > 0)
        emit robotRemoved(robot);
}

void FakeDashboardBackend::setState(const QString &name, const QString &state)
{
    const auto it = m_robots.find(name);
    // Setting the state a robot already has keeps its since time and emits nothing.
    if (it == m_robots.end() || it->state == state)
        return;
    it->state = state;
    it->since = QDateTime::currentDateTimeUtc();
    emit statusChanged(name, statusOf(*it));
}

void FakeDashboardBackend::restartSequence(const QString &name)
{
    const auto it = m_robots.find(name);
    // publish() increments before it uses the counter, so the next value carries 1. Values
    // published earlier keep their old seq in snapshot() until they are published again.
    if (it != m_robots.end())
        it->seq = 0;
}

QString FakeDashboardBackend::stateOf(const QString &robot) const
{
    // An unknown robot gives an empty string, because value() then returns a default-constructed
    // Robot.
    return m_robots.value(robot).state;
}

void FakeDashboardBackend::addObject(const QString &name, const QString &component,
                                     const QString &object, quint8 flags, quint8 typeCode,
                                     quint16 size, const QByteArray &value)
{
    const auto it = m_robots.find(name);
    if (it == m_robots.end())
        return;
    zu::ModuleDescription &description = it->description;
    zu::ModuleDescription::Component *target = nullptr;
    for (zu::ModuleDescription::Component &c : description.components) {
        if (c.name == component)
            target = &c;
    }
    if (!target) {
        zu::ModuleDescription::Component added;
        added.id = zu::componentIdForName(component);
        added.name = component;
        added.description = component;
        description.components.append(added);
        // Taken from the list after the append, since the list holds a copy of the local component
        // and the object below must be added to that copy.
        target = &description.components.last();
    }
    target->objects.append({object, flags, typeCode, size});
    // Both the declaration above and these bytes have to be in place before publish(), which looks
    // up the first and formats the second.
    it->values.insert(key(component, object), value);
    emit descriptionChanged(name, descriptionOf(*it));
    publish(name, *it, component, object);
}

void FakeDashboardBackend::setValue(const QString &name, const QString &component,
                                    const QString &object, const QByteArray &value)
{
    const auto it = m_robots.find(name);
    // Only objects that already have a value can be set. Access flags are not checked, so a
    // read-only object such as outControl can be changed from here.
    if (it == m_robots.end() || !it->values.contains(key(component, object)))
        return;
    // The pending flags stay untouched, so setting both motor inputs this way builds no frame;
    // only writes through run() do.
    it->values.insert(key(component, object), value);
    publish(name, *it, component, object);
}

QJsonObject FakeDashboardBackend::statusOf(const Robot &robot) const
{
    // The module's name is given only while the robot is online; the protocol number is passed in
    // every state.
    const bool moduleThere = robot.state == zu::dashboard::kStateOnline;
    return makeStatus(robot.state, moduleThere ? robot.description.module : QString(), kProtocol,
                      robot.since);
}

QJsonObject FakeDashboardBackend::descriptionOf(const Robot &robot) const
{
    QJsonArray components;
    for (const zu::ModuleDescription::Component &c : robot.description.components) {
        QJsonArray objects;
        for (const zu::ModuleDescription::Object &o : c.objects)
            objects.append(QJsonObject{{QStringLiteral("name"), o.name},
                                       {QStringLiteral("flags"), o.flags},
                                       {QStringLiteral("typeCode"), o.typeCode},
                                       {QStringLiteral("size"), o.size}});
        // run() looks ids up as quint32, whose upper half does not fit an int, hence the widening
        // to qint64.
        components.append(QJsonObject{{QStringLiteral("id"), qint64(c.id)},
                                      {QStringLiteral("name"), c.name},
                                      {QStringLiteral("instanceName"), c.instanceName},
                                      {QStringLiteral("description"), c.description},
                                      {QStringLiteral("objects"), objects}});
    }
    return QJsonObject{{QStringLiteral("module"), robot.description.module},
                       {QStringLiteral("protocol"), robot.description.protocol},
                       {QStringLiteral("components"), components}};
}

QJsonObject FakeDashboardBackend::valueObject(const zu::ModuleDescription::Object &object,
                                              const QByteArray &bytes) const
{
    int width = 0;
    const zu::valueformat::Kind kind = zu::valueformat::kindOf(object, ObjectBase::Value, &width);
    QJsonObject value{{QStringLiteral("type"), zu::valueformat::typeName(object)},
                      {QStringLiteral("text"), zu::valueformat::format(bytes, kind, width)}};
    // The size check keeps the float read inside the array: a float object holding another number
    // of bytes falls through to the hex form, so three bytes 01 02 0A become the string "01 02
    // 0A". A reader of "value" must therefore expect a number or a string.
    if (kind == zu::valueformat::Float && bytes.size() == kFloatBytes)
        value.insert(QStringLiteral("value"), double(qFromLittleEndian<float>(bytes.constData())));
    else if (kind == zu::valueformat::Text)
        value.insert(QStringLiteral("value"), QString::fromUtf8(bytes));
    else
        value.insert(QStringLiteral("value"), QString::fromLatin1(bytes.toHex(' ').toUpper()));
    float a = 0.0f;
    float b = 0.0f;
    // The "frame" member is present only when the motor library accepts the bytes, so its absence
    // means there is no decoded pair.
    if (kind == zu::valueformat::Bytes && motor::decodeFrame(bytes, &a, &b))
        value.insert(QStringLiteral("frame"), QJsonObject{{QStringLiteral("a"), double(a)},
                                                          {QStringLiteral("b"), double(b)}});
    return value;
}

void FakeDashboardBackend::publish(const QString &name, Robot &robot, const QString &componentName,
                                   const QString &objectName)
{
    // By names, not by splitting the key: a name may hold a '/'.
    const zu::ModuleDescription::Component *component = robot.description.findComponent(componentName);
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(objectName) : nullptr;
    // Leaving before the counter is touched means an undeclared object uses up no seq.
    if (!object)
        return;
    const QString k = key(componentName, objectName);
    QJsonObject value = valueObject(*object, robot.values.value(k));
    // One counter serves the whole robot, not each object, so seq orders changes across its
    // objects.
    value.insert(QStringLiteral("seq"), ++robot.seq);
    value.insert(QStringLiteral("ts"), isoTime(QDateTime::currentDateTimeUtc()));
    // Stored before the signal, so a directly connected slot that calls snapshot() already finds
    // this value there.
    robot.latest.insert(k, value);
    emit valueChanged(name, k, value);
}

QJsonObject FakeDashboardBackend::snapshot() const
{
    QJsonArray robots;
    for (auto it = m_robots.begin(); it != m_robots.end(); ++it) {
        QJsonObject values;
        // Taken from the published objects rather than the raw bytes, so each value has the seq
        // and ts it was last signalled with and a viewer can match the two.
        for (auto v = it->latest.begin(); v != it->latest.end(); ++v)
            values.insert(v.key(), v.value());
        robots.append(QJsonObject{{QStringLiteral("robot"), it.key()},
                                  {QStringLiteral("status"), statusOf(*it)},
                                  {QStringLiteral("description"), descriptionOf(*it)},
                                  {QStringLiteral("values"), values}});
    }
    return QJsonObject{{QStringLiteral("robots"), robots}};
}

void FakeDashboardBackend::submit(const QString &name, const QJsonObject &request,
                                  ReplyHandler reply)
{
    QJsonObject answer;
    // The answer is worked out at once and only its delivery waits, so a state change during the
    // delay does not alter it.
    int delay = m_replyDelayMs;
    const auto it = m_robots.find(name);
    if (it == m_robots.end()) {
        answer = makeReply(zu::dashboard::kStatusBadRequest,
                           QStringLiteral("no robot named %1").arg(name));
    } else if (it->state == zu::dashboard::kStateModuleAbsent) {
        answer = makeReply(zu::dashboard::kStatusModuleAbsent);
    } else if (it->state != zu::dashboard::kStateOnline) {
        // As with an unknown robot or an absent module, nothing is run here and neither counter
        // moves; only this case swaps the normal delay for the longer wait.
        answer = makeReply(zu::dashboard::kStatusTimeout);
        delay = m_unreachableTimeoutMs;
    } else if (request.contains(QLatin1String("ops"))) {
        // Ops run in order up to the first that fails, and nothing is rolled back. With three ops
        // whose second is refused, the first stays applied, "results" holds two entries and the
        // batch takes the second's status. An empty list answers ok.
        QJsonArray results;
        answer = makeReply(zu::dashboard::kStatusOk);
        for (const QJsonValue &op : request.value(QLatin1String("ops")).toArray()) {
            const QJsonObject result = run(name, *it, op.toObject());
            results.append(result);
            if (result.value(QLatin1String("status")) != zu::dashboard::kStatusOk) {
                answer.insert(QStringLiteral("status"), result.value(QLatin1String("status")));
                break;
            }
        }
        answer.insert(QStringLiteral("results"), results);
    } else {
        answer = run(name, *it, request);
    }
    // Even with a delay of 0 the reply comes from the event loop, never inside submit(), so the
    // valueChanged signals of a write are emitted before its reply. With this object as context, a
    // pending reply is dropped when the backend is destroyed.
    QTimer::singleShot(delay, this, [reply, answer] { reply(answer); });
}

QJsonObject FakeDashboardBackend::run(const QString &name, Robot &robot, const QJsonObject &request)
{
    // Counted before the checks, so refused requests are included; m_writesRun below counts only
    // writes that were applied.
    ++m_requestsRun;
    const QString op = request.value(QLatin1String("op")).toString();
    if (op == QLatin1String("ping"))
        return makeReply(zu::dashboard::kStatusOk);
    if (op == QLatin1String("describe")) {
        QJsonObject answer = makeReply(zu::dashboard::kStatusOk);
        answer.insert(QStringLiteral("value"), descriptionOf(robot));
        return answer;
    }
    // A component may be named by a string or by its numeric id; JSON numbers are doubles, which
    // hold each 32-bit id exactly.
    const QJsonValue componentValue = request.value(QLatin1String("component"));
    const zu::ModuleDescription::Component *component =
        componentValue.isString()
            ? robot.description.findComponent(componentValue.toString())
            : robot.description.findComponent(quint32(componentValue.toDouble()));
    if (!component)
        return makeReply(QStringLiteral("unknown-component"));
    const zu::ModuleDescription::Object *object =
        component->findObject(request.value(QLatin1String("object")).toString());
    if (!object)
        return makeReply(QStringLiteral("unknown-object"));
    // A request without "meta" is treated as meta 0.
    if (request.value(QLatin1String("meta")).toInt(0) != ObjectBase::Value)
        return makeReply(zu::dashboard::kStatusBadRequest,
                         QStringLiteral("this robot serves meta value 0 only"));
    const QString k = key(component->name, object->name);

    if (op == QLatin1String("read")) {
        if (!(object->flags & ObjectBase::Readable))
            return makeReply(QStringLiteral("not-readable"));
        // A read formats the stored bytes without publishing, so its answer has no seq or ts and
        // no signal is emitted.
        QJsonObject answer = valueObject(*object, robot.values.value(k));
        answer.insert(QStringLiteral("status"), zu::dashboard::kStatusOk);
        return answer;
    }

    if (!(object->flags & ObjectBase::Writable))
        return makeReply(QStringLiteral("not-writable"));
    QByteArray bytes;
    QString error;
    // Encoding into a local array first means a rejected value leaves the stored bytes, the write
    // counter and the pending flags as they were.
    if (!encode(*object, request.value(QLatin1String("value")), bytes, &error))
        return makeReply(zu::dashboard::kStatusBadRequest, error);
    ++m_writesRun;
    robot.values.insert(k, bytes);
    publish(name, robot, component->name, object->name);
    if (component->name == kMotor) {
        robot.pendingA = robot.pendingA || object->name == kInA;
        robot.pendingB = robot.pendingB || object->name == kInB;
        // A frame needs a fresh write of both inputs, in either order. Writing A 0.5, then A 0.7,
        // then B 0.2 builds one frame, from 0.7 and 0.2; clearing both flags makes the next frame
        // wait for a new pair. The input is published before the frame, so the frame has the
        // higher seq.
        if (robot.pendingA && robot.pendingB) {
            robot.pendingA = robot.pendingB = false;
            const float a =
                qFromLittleEndian<float>(robot.values.value(key(kMotor, kInA)).constData());
            const float b =
                qFromLittleEndian<float>(robot.values.value(key(kMotor, kInB)).constData());
            robot.values.insert(key(kMotor, kOut), motor::encodeFrame(a, b));
            publish(name, robot, kMotor, kOut);
        }
    }
    return makeReply(zu::dashboard::kStatusOk);
}

bool FakeDashboardBackend::encode(const zu::ModuleDescription::Object &object, const QJsonValue &value,
                                  QByteArray &out, QString *error)
{
    int width = 0;
    const zu::valueformat::Kind kind = zu::valueformat::kindOf(object, ObjectBase::Value, &width);
    // A JSON number is accepted only for a float object. Other values go to parse() as their
    // string, which is empty when the value is missing or not a string.
    if (value.isDouble()) {
        if (kind != zu::valueformat::Float) {
            *error = QStringLiteral("a number for a %1").arg(zu::valueformat::typeName(object));
            return false;
        }
        // Narrowing to float loses digits: 0.1 is stored as the nearest float and reads back as
        // about 0.100000001, so comparisons need a tolerance.
        out = floatBytes(float(value.toDouble()));
        return true;
    }
    return zu::valueformat::parse(value.toString(), kind, width, out, error);
}
