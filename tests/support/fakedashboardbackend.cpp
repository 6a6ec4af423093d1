/*
 * Keeps robots in memory and answers the dashboard's commands on them. A command goes from the
 * backend's submit() through the core's batch runner to the robot's port, which reads or changes
 * the robot's value store and passes each outcome to its value cache. The cache's changes come
 * back as valueChanged, less those whose content was already signalled. Values set by a test go to
 * the store first and then, as events, to the same cache. Port and backend share one description
 * and one store per robot, and a port needs its cache set before its first request.
 */
#include "tests/support/fakedashboardbackend.h"

#include "core/batchrunner.h"
#include "core/command.h"
#include "core/reply.h"
#include "motor/motorframe.h"
#include "zutools/componentbase.h"
#include "zutools/objectbase.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QTimer>
#include <QtEndian>

namespace {

const QString kMotor = QStringLiteral("gorvyMotorControl");
const QString kInA = QStringLiteral("inControlA");
const QString kInB = QStringLiteral("inControlB");
const QString kOut = QStringLiteral("outControl");
// Set on all three motor objects beside their access bit; answer() tests the access bits alone.
constexpr quint8 kPassOn = 0x01;
constexpr int kFloatBytes = 4;
constexpr int kProtocol = 1;

// Little-endian, as motorWrite() reads the inputs back: 1.0f becomes the bytes 00 00 80 3f.
QByteArray floatBytes(float value)
{
    char bytes[kFloatBytes];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, kFloatBytes);
}

// The code and the data are all that varies between answers here. For some refusals the data is a
// short text with the reason.
zu::wire::ReplyMessage status(quint8 code, const QByteArray &data = {})
{
    return zu::wire::ReplyMessage{0, code, 0, data};
}

} // namespace

// Without a connection answer() is not reached, so neither the store nor the write count changes.
// A refusal such as an unknown object still counts as Replied; its code is inside the reply.
void FakeRobotPort::submit(const core::ModuleRequest &request, Completion done)
{
    core::RequestOutcome outcome;
    if (!connected) {
        outcome.kind = core::RequestOutcome::ModuleLost;
        outcome.error = QStringLiteral("no module is connected");
    } else {
        outcome.kind = core::RequestOutcome::Replied;
        outcome.reply = answer(request);
    }
    // The cache takes the outcome before the caller hears of it, so code run by done() finds the
    // cache already told.
    cache->noteOutcome(request, outcome);
    done(outcome);
}

// The checks run in a fixed order and the first that fails decides the status: component, object,
// meta, then the access flag. A write to "outControl" passes three of them and ends as
// NotWritable, with nothing counted or stored.
zu::wire::ReplyMessage FakeRobotPort::answer(const core::ModuleRequest &request)
{
    using core::ModuleRequest;
    switch (request.op) {
    case ModuleRequest::Ping:
        return status(zu::wire::Ok);
    case ModuleRequest::Describe:
        return status(zu::wire::Ok, m_description.toJson());
    case ModuleRequest::Read:
    case ModuleRequest::Write:
        break;
    }
    // Ping and Describe have returned by now, since they name no component.
    const zu::ModuleDescription::Component *component =
        m_description.findComponent(request.componentId);
    if (!component)
        return status(zu::wire::UnknownComponent, "no such component");
    const zu::ModuleDescription::Object *object = component->findObject(request.objectName);
    if (!object)
        return status(zu::wire::UnknownObject, "no such object");
    if (request.meta != ObjectBase::Value)
        return status(zu::wire::Malformed, "this robot serves meta value 0 only");
    const QString k = FakeDashboardBackend::key(component->name, object->name);
    if (request.op == ModuleRequest::Read) {
        if (!(object->flags & ObjectBase::Readable))
            return status(zu::wire::NotReadable);
        return status(zu::wire::Ok, m_values.value(k));
    }
    if (!(object->flags & ObjectBase::Writable))
        return status(zu::wire::NotWritable);
    // Counted once the checks have passed, whatever motorWrite() then does: a 3-byte write to
    // "inControlA" counts and is answered Ok, yet stores nothing.
    ++m_writesRun;
    if (component->name == kMotor && (object->name == kInA || object->name == kInB))
        motorWrite(*component, *object, request.payload);
    else
        m_values.insert(k, request.payload);
    return status(zu::wire::Ok);
}

// Builds a frame only after both inputs have changed. From 0 and 0, writing A = 0.5 stores it and
// sets pendingA; B = 0.25 then completes the pair and gives the frame of (0.5, 0.25). Had B been
// written as 0 again, its bytes would be equal and no frame would follow. Bytes are compared, not
// numbers, so -0.0 after 0.0 is a change.
void FakeRobotPort::motorWrite(const zu::ModuleDescription::Component &component,
                               const zu::ModuleDescription::Object &object,
                               const QByteArray &payload)
{
    const QString k = FakeDashboardBackend::key(component.name, object.name);
    // Another length stores nothing; equal bytes store but report nothing.
    if (payload.size() != kFloatBytes || payload == m_values.value(k))
        return;
    m_values.insert(k, payload);
    (object.name == kInA ? pendingA : pendingB) = true;
    if (!(pendingA && pendingB))
        return;
    // Both start over, so the next frame needs a new change of A and of B.
    pendingA = pendingB = false;
    // The payload holds just one input, so both are read from the store. If A was written as 0.5
    // and then 0.75 before B changed, the frame takes 0.75.
    const float a = qFromLittleEndian<float>(
        m_values.value(FakeDashboardBackend::key(component.name, kInA)).constData());
    const float b = qFromLittleEndian<float>(
        m_values.value(FakeDashboardBackend::key(component.name, kInB)).constData());
    m_values.insert(FakeDashboardBackend::key(component.name, kOut), motor::encodeFrame(a, b));
}

FakeDashboardBackend::FakeDashboardBackend(QObject *parent) : web::DashboardBackend(parent) {}

FakeDashboardBackend::~FakeDashboardBackend() = default;

// The one form of the store's keys, such as "gorvyMotorControl/inControlA". Port and backend must
// both build keys here, or one would miss what the other stored.
QString FakeDashboardBackend::key(const QString &component, const QString &object)
{
    return component + QLatin1Char('/') + object;
}

// A name already in use gets a new robot in place of the old one, with no memory of values
// signalled before.
void FakeDashboardBackend::addRobot(const QString &name)
{
    // On the heap because the port keeps references to the description and values inside it; they
    // must not move when the map changes.
    auto robot = std::make_shared<Robot>();
    robot->state = web::dashboard::kStateOnline;
    robot->since = QDateTime::currentDateTimeUtc();
    robot->description.module = QStringLiteral("Gorvy");
    robot->description.protocol = kProtocol;
    zu::ModuleDescription::Component motor;
    motor.id = zu::componentIdForName(kMotor);
    motor.name = kMotor;
    motor.description = QStringLiteral("Компонент управления моторами робота");
    const quint8 writable = kPassOn | ObjectBase::Writable;
    const quint8 readable = kPassOn | ObjectBase::Readable;
    motor.objects = {{kInA, writable, ObjectBase::RealType, kFloatBytes},
                     {kInB, writable, ObjectBase::RealType, kFloatBytes},
                     {kOut, readable, ObjectBase::ByteArrayType, 0}};
    robot->description.components.append(motor);
    // Every object needs an entry in the store, as setValue() ignores keys that are not there.
    // Starting at 0 also means that a first write of 0.0 is no change.
    robot->values.insert(key(kMotor, kInA), floatBytes(0.0f));
    robot->values.insert(key(kMotor, kInB), floatBytes(0.0f));
    robot->values.insert(key(kMotor, kOut), QByteArray());
    robot->port = std::make_unique<FakeRobotPort>(robot->description, robot->values, m_writesRun);
    // In the map before renewCache() runs, because the handler of the cache's changes looks the
    // robot up by name and drops the change if it is missing.
    m_robots.insert(name, robot);
    emit statusChanged(name, statusOf(*robot));
    emit descriptionChanged(name, descriptionOf(*robot));
    renewCache(name, *robot, true);
}

void FakeDashboardBackend::removeRobot(const QString &robot)
{
    if (m_robots.remove(robot) > 0)
        emit robotRemoved(robot);
}

// An unknown robot or the state it already has changes nothing, so `since` keeps the time of the
// last real change. The stored values stay as they are in every state.
void FakeDashboardBackend::setState(const QString &name, const QString &state)
{
    const auto it = m_robots.find(name);
    if (it == m_robots.end() || (*it)->state == state)
        return;
    Robot &robot = **it;
    robot.state = state;
    robot.since = QDateTime::currentDateTimeUtc();
    // Only "online" connects the port. In "module-absent" commands still get as far as the port,
    // which reports the module as lost.
    robot.port->connected = state == web::dashboard::kStateOnline;
    emit statusChanged(name, statusOf(robot));
}

// What was signalled is remembered in the robot, not in its cache, so the refill signals no value
// that kept its bytes. The new counts show in snapshot() or with the next real change.
void FakeDashboardBackend::restartSequence(const QString &name)
{
    const auto it = m_robots.find(name);
    if (it != m_robots.end())
        renewCache(name, **it, true);
}

QString FakeDashboardBackend::stateOf(const QString &robot) const
{
    const auto it = m_robots.find(robot);
    return it == m_robots.end() ? QString() : (*it)->state;
}

// Refills the cache from the store, so the store must be up to date before the call. With `fresh`
// false the existing cache stays, and with it its connection to the handler below.
void FakeDashboardBackend::renewCache(const QString &name, Robot &robot, bool fresh)
{
    if (fresh || !robot.cache) {
        // Destroys the old cache together with its connection. The port points to the old one
        // until it is given the new one below, so no request may run in between.
        robot.cache = std::make_unique<core::ValueCache>();
        connect(robot.cache.get(), &core::ValueCache::changed, this,
                [this, name](const core::CachedValue &value) {
                    const auto it = m_robots.find(name);
                    if (it == m_robots.end())
                        return;
                    // Values the cache emits again after its reset are no change.
                    const QByteArray seen = value.known ? '1' + value.bytes : QByteArray("0");
                    // The leading '1' keeps a known but empty value ("1") apart from an unknown
                    // one ("0").
                    const auto last = (*it)->forwarded.constFind(value.key());
                    if (last != (*it)->forwarded.constEnd() && *last == seen)
                        return;
                    (*it)->forwarded.insert(value.key(), seen);
                    emit valueChanged(name, value.key(), core::valueJson(value));
                });
        robot.port->cache = robot.cache.get();
    }
    robot.cache->reset(robot.description);
    for (const zu::ModuleDescription::Component &component : robot.description.components) {
        for (const zu::ModuleDescription::Object &object : component.objects)
            noteValue(robot, component.name, object.name);
    }
    robot.cache->finishRefresh();
}

// Takes the bytes from the store, so callers store first. Names missing from the description are
// dropped, as the event needs the component's id from there.
void FakeDashboardBackend::noteValue(Robot &robot, const QString &componentName,
                                     const QString &objectName)
{
    const zu::ModuleDescription::Component *component =
        robot.description.findComponent(componentName);
    if (!component || !component->findObject(objectName))
        return;
    robot.cache->noteEvent(zu::wire::EventMessage{
        component->id, objectName, robot.values.value(key(componentName, objectName))});
}

// The port sees the new object at once through its reference. The value is stored before
// renewCache(), which reads it from there, and the kept cache lets the other values go on
// counting.
void FakeDashboardBackend::addObject(const QString &name, const QString &component,
                                     const QString &object, quint8 flags, quint8 typeCode,
                                     quint16 size, const QByteArray &value)
{
    const auto it = m_robots.find(name);
    if (it == m_robots.end())
        return;
    Robot &robot = **it;
    zu::ModuleDescription &description = robot.description;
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
        // Taken after the append, since the list holds its own copy of `added` and may have moved
        // its elements.
        target = &description.components.last();
    }
    target->objects.append({object, flags, typeCode, size});
    robot.values.insert(key(component, object), value);
    emit descriptionChanged(name, descriptionOf(robot));
    renewCache(name, robot, false);
}

// Bypasses motorWrite(): setting "inControlA" here marks nothing as pending, builds no frame and
// is not counted as a write. It works in any state of the robot.
void FakeDashboardBackend::setValue(const QString &name, const QString &component,
                                    const QString &object, const QByteArray &value)
{
    const auto it = m_robots.find(name);
    if (it == m_robots.end() || !(*it)->values.contains(key(component, object)))
        return;
    (*it)->values.insert(key(component, object), value);
    noteValue(**it, component, object);
}

QJsonObject FakeDashboardBackend::statusOf(const Robot &robot) const
{
    const bool moduleThere = robot.state == web::dashboard::kStateOnline;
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
        // Widened to qint64, a type QJsonValue can be built from directly.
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

// Values come from the cache in the same JSON form that valueChanged carries. Robots follow the
// map's order by name, so "robot-10" comes before "robot-2".
QJsonObject FakeDashboardBackend::snapshot() const
{
    QJsonArray robots;
    for (auto it = m_robots.begin(); it != m_robots.end(); ++it) {
        QJsonObject values;
        for (const core::CachedValue &value : (*it)->cache->values())
            values.insert(value.key(), core::valueJson(value));
        robots.append(QJsonObject{{QStringLiteral("robot"), it.key()},
                                  {QStringLiteral("status"), statusOf(**it)},
                                  {QStringLiteral("description"), descriptionOf(**it)},
                                  {QStringLiteral("values"), values}});
    }
    return QJsonObject{{QStringLiteral("robots"), robots}};
}

// Settles the answer now and delivers it later. The state is checked before the command is parsed,
// so a malformed command to an offline robot times out and is not refused.
void FakeDashboardBackend::submit(const QString &name, const QJsonObject &request,
                                  ReplyHandler reply)
{
    QJsonObject answer;
    int delay = m_replyDelayMs;
    const auto it = m_robots.find(name);
    core::Command command;
    QString reason;
    if (it == m_robots.end()) {
        answer = makeReply(web::dashboard::kStatusBadRequest,
                           QStringLiteral("no robot named %1").arg(name));
    } else if ((*it)->state != web::dashboard::kStateOnline &&
               (*it)->state != web::dashboard::kStateModuleAbsent) {
        // Nothing reaches an unreachable robot: a plain timeout, later.
        answer = makeReply(web::dashboard::kStatusTimeout);
        // Replaces the reply delay and is not added to it: with a delay of 200 ms and the default
        // timeout the answer comes after 1000 ms.
        delay = m_unreachableTimeoutMs;
    } else if (!core::parseCommand(request, &command, &reason)) {
        answer = makeReply(web::dashboard::kStatusBadRequest, reason);
    } else {
        // Counts operations, not commands: a batch of three adds 3, even if the module is absent.
        m_requestsRun += command.ops.size();
        // The port answers at once: the reply is there when run() returns.
        core::BatchRunner::run(
            *(*it)->port, command, core::RunOptions{},
            [&answer](const core::Reply &done) { answer = core::replyJson(done); });
    }
    // Even a delay of 0 replies after submit() has returned. Writes have already taken effect, so
    // a delay holds back only the answer. The copies keep it valid if the robot is removed
    // meanwhile.
    QTimer::singleShot(delay, this, [reply, answer] { reply(answer); });
}
