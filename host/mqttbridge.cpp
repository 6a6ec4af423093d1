/*
 * Links one robot's module session to an MQTT broker: status, description and object values go out
 * as retained messages, and commands come in on the command topic. A command becomes a Run that
 * onMessage() checks and queues, begin() resolves, and step() carries through one module request
 * at a time until finish() replies and starts the next one. Session callbacks drive that chain, so
 * the Run is shared between the queue, m_active and the pending callbacks. Values from events,
 * reads and writes meet in publishValue(), whose m_retained map onConnected() sends again after a
 * reconnect.
 */
#include "host/mqttbridge.h"

#include "host/resultprinter.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace host {

namespace {

using zu::fleet::Request;
using zu::fleet::Result;
using zu::fleet::Status;

// How long stop() waits for "offline" to reach the broker.
constexpr int kStopFlushMs = 2000;
// A JSON number holds every integer up to 2^53 exactly.
constexpr double kMaxExactJsonInteger = 9007199254740992.0;
// Of a refused response topic in a log line.
constexpr int kMaxLoggedTopicChars = 80;

QString nowText()
{
    // UTC with milliseconds, so stamps written by hosts in different time zones compare directly.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The type member of a value topic: the kind of value, not its width.
QString kindName(zu::valueformat::Kind kind)
{
    switch (kind) {
    case zu::valueformat::Float:
        return QStringLiteral("float");
    case zu::valueformat::SignedInteger:
    case zu::valueformat::UnsignedInteger:
        return QStringLiteral("integer");
    case zu::valueformat::Text:
        return QStringLiteral("text");
    // Bytes leaves the switch for the return below, which also serves a value that is none of the
    // enumerators.
    case zu::valueformat::Bytes:
        break;
    }
    return QStringLiteral("bytes");
}

// A value of a write request as the text valueformat::parse() reads; false
// with the reason when its JSON type does not fit the object's kind.
bool valueText(const QJsonValue &value, zu::valueformat::Kind kind, QString *text, QString *reason)
{
    switch (kind) {
    case zu::valueformat::Float:
        // Seventeen significant digits carry a double through text and back unchanged: 0.1 becomes
        // 0.10000000000000001, which parses to the same double.
        if (!value.isDouble()) {
            *reason = QStringLiteral("a float takes a number");
            return false;
        }
        *text = QString::number(value.toDouble(), 'g', 17);
        return true;
    case zu::valueformat::SignedInteger:
    case zu::valueformat::UnsignedInteger: {
        const double number = value.toDouble();
        if (!value.isDouble() || std::floor(number) != number ||
            std::fabs(number) > kMaxExactJsonInteger) {
            *reason = QStringLiteral("an integer takes a whole number");
            return false;
        }
        *text = QString::number(qint64(number));
        return true;
    }
    case zu::valueformat::Text:
    case zu::valueformat::Bytes:
        if (!value.isString()) {
            *reason = kind == zu::valueformat::Text
                          ? QStringLiteral("a text takes a string")
                          : QStringLiteral("bytes take a string of hexadecimal digit pairs");
            return false;
        }
        *text = value.toString();
        return true;
    }
    return false;
}

// A reply from the module brings its own status and leaves the reason untouched. A timeout keeps a
// status of its own, while the other ways to get no reply come to ModuleAbsent, told apart only by
// the reason text.
Status wireStatus(const RequestOutcome &outcome, QString *reason)
{
    switch (outcome.kind) {
    case RequestOutcome::Replied:
        return zu::fleet::statusFromWire(outcome.reply.status);
    case RequestOutcome::TimedOut:
        *reason = outcome.error;
        return Status::Timeout;
    case RequestOutcome::ModuleLost:
    case RequestOutcome::NotSent:
    case RequestOutcome::DaemonLost:
    case RequestOutcome::RobotUnavailable:
        break;
    }
    *reason = outcome.error;
    return Status::ModuleAbsent;
}

} // namespace

MqttBridgeSettings bridgeSettings(const ZuhostOptions &options)
{
    MqttBridgeSettings settings;
    settings.mqtt.url = options.mqttUrl;
    settings.mqtt.userName = options.mqttUser;
    settings.mqtt.passwordFile = options.mqttPasswordFile;
    settings.mqtt.caFile = options.mqttCaFile;
    settings.mqtt.certFile = options.mqttCertFile;
    settings.mqtt.keyFile = options.mqttKeyFile;
    // Zero or a negative number keeps the keep-alive time that MqttSettings starts with.
    if (options.mqttKeepAliveS > 0)
        settings.mqtt.keepAliveSeconds = options.mqttKeepAliveS;
    settings.robot = options.robot.isEmpty() ? QHostInfo::localHostName() : options.robot;
    return settings;
}

// One command from cmd: its requests, what they came to, and what is to be
// read back after a write.
struct MqttBridge::Run
{
    // Kept for the whole run, since the reply needs its response topic and correlation data.
    zu::MqttMessage message;
    zu::fleet::Command command;
    // Grows together with unsent, so one index fits both. A request that could not be resolved
    // leaves a default entry here, which step() never submits.
    QVector<ModuleRequest> requests;
    QVector<std::optional<Result>> unsent; // per request: the failure that ends it unsent
    // In the order the requests ran. Shorter than requests when the run ended early, since nothing
    // is sent after the first result that is not Ok.
    QVector<Result> results;
    // Index of the request step() takes next, moved on before that request is sent.
    int next = 0;
    bool started = false; // false: refused as a whole, replied to as one request
    // True between beginBatch() and endBatch(), so finish() ends a batch only if begin() opened
    // one.
    bool batchHeld = false;
    bool held = false;     // counted in m_commandsHeld
    bool queued = false;   // waiting or running, in m_waiting or m_active
    QElapsedTimer waiting; // since it came
};

MqttBridge::MqttBridge(ModuleSession &session, const MqttBridgeSettings &settings, QObject *parent)
    : QObject(parent), m_session(session), m_settings(settings),
      m_client(std::make_unique<zu::MqttClient>()),
      m_refusalLog(zu::fleet::kMaxRefusalLogLinesPerWindow, zu::fleet::kRefusalLogWindowMs)
{
    connect(&m_refusalLog, &BoundedLog::lineLogged, this, &MqttBridge::logMessage);
    // The session knows the bridge by this handle: requests and batches are passed in under it,
    // and the destructor detaches it.
    m_frontEnd = m_session.attach(QStringLiteral("mqtt"));
    m_status.since = QDateTime::currentDateTimeUtc();
    m_status.state = zu::fleet::RobotState::ModuleAbsent;

    connect(m_client.get(), &zu::MqttClient::connected, this, &MqttBridge::onConnected);
    connect(m_client.get(), &zu::MqttClient::messageReceived, this, &MqttBridge::onMessage);
    // A failed attempt, a lost connection and a refused publication are
    // logged by the client: once per cause, with the retry delay.
    connect(m_client.get(), &zu::MqttClient::subscribeRefused, this,
            [this](const QString &filter, const QString &reason) {
                emit logMessage(
                    QStringLiteral("broker refused the subscription %1: %2").arg(filter, reason));
            });

    connect(&m_session, &ModuleSession::moduleConnected, this, [this] {
        // The name has to be in place before setState(), which publishes the status at once.
        m_status.module = m_session.server().moduleName();
        setState(zu::fleet::RobotState::Online);
        publishDescription();
    });
    connect(&m_session, &ModuleSession::moduleLost, this, [this] {
        m_status.module.clear();
        setState(zu::fleet::RobotState::ModuleAbsent);
    });
    connect(&m_session, &ModuleSession::descriptionChanged, this, &MqttBridge::publishDescription);
    connect(&m_session, &ModuleSession::eventReceived, this,
            [this](const zu::wire::EventMessage &event) {
                publishValue(event.componentId, event.objectName, event.value);
            });
}

MqttBridge::~MqttBridge()
{
    m_session.detach(m_frontEnd);
}

bool MqttBridge::start(QString *error)
{
    QString reason;
    // The robot id becomes part of the topics built below, so it is checked before the first of
    // them.
    if (!zu::fleet::isValidRobotId(m_settings.robot, &reason)) {
        *error = QStringLiteral("robot id '%1': %2")
                     .arg(zu::valueformat::printable(m_settings.robot), reason);
        return false;
    }
    // Worked on as a copy, so the client id and the will filled in here do not alter m_settings.
    zu::MqttSettings mqtt = m_settings.mqtt;
    // The user name where there is one: a broker that ties client ids to
    // user names (docs/mqtt.md) gives the bridge that id anyway.
    if (mqtt.clientId.isEmpty())
        mqtt.clientId =
            mqtt.userName.isEmpty() ? QStringLiteral("zuhost-") + m_settings.robot : mqtt.userName;
    // With a clean start the broker discards an earlier session of this client id, and with it
    // commands it had queued there while the bridge was away.
    mqtt.cleanStart = true;
    // The broker sends the will by itself when the connection breaks, so its payload is fixed
    // here, and its since is the time of this call. Being retained on the status topic, it
    // replaces the last status there until onConnected() publishes the current one.
    zu::fleet::RobotStatus broken;
    broken.state = zu::fleet::RobotState::ConnectionBroken;
    broken.since = QDateTime::currentDateTimeUtc();
    mqtt.will.topic = zu::fleet::statusTopic(m_settings.robot);
    mqtt.will.payload = zu::fleet::statusJson(broken);
    mqtt.will.qos = 1;
    mqtt.will.retain = true;
    if (!m_client->setSettings(mqtt, error))
        return false;
    // A module that connected before the constructor wired its signals is not announced again, so
    // its state is picked up here. The fields are set without publishing, as onConnected() sends
    // the status once the broker is reached.
    if (m_session.server().isModuleConnected()) {
        m_status.module = m_session.server().moduleName();
        m_status.state = zu::fleet::RobotState::Online;
    }
    m_client->subscribe(zu::fleet::commandTopic(m_settings.robot), 1, zu::MqttClient::NoRetained);
    m_client->connectToBroker();
    emit logMessage(QStringLiteral("robot %1: connecting to the broker %2")
                        .arg(m_settings.robot, m_client->brokerUrl()));
    return true;
}

void MqttBridge::stop(std::function<void()> done)
{
    // Set first: from here on setState() does nothing, so a module that connects or goes away
    // during the shutdown cannot replace "offline". For the same reason the status below is filled
    // in directly.
    m_stopping = true;
    if (!m_client->isConnected()) {
        m_client->disconnectFromBroker();
        if (done)
            done();
        return;
    }
    m_status.state = zu::fleet::RobotState::Offline;
    m_status.module.clear();
    m_status.since = QDateTime::currentDateTimeUtc();
    publishStatus();
    // The disconnected signal and the timer can both fire. The flag they share lets done run for
    // whichever comes first and makes the other a no-op.
    auto finished = std::make_shared<bool>(false);
    auto finishOnce = [finished, done] {
        if (*finished)
            return;
        *finished = true;
        if (done)
            done();
    };
    // Connected before the disconnect is requested, so the signal is caught even if it is emitted
    // during that call.
    connect(m_client.get(), &zu::MqttClient::disconnected, this, finishOnce);
    QTimer::singleShot(kStopFlushMs, this, finishOnce);
    // Comes after the status is published. In MQTT a normal disconnect makes the broker drop the
    // will, so "offline" stays as the retained status.
    m_client->disconnectFromBroker();
}

// Runs on each connection, not just the first. The status goes first because the broker may still
// hold the will there. The values are sent as stored, so they keep their old seq and ts and can be
// told from fresh ones.
void MqttBridge::onConnected()
{
    publishStatus();
    if (m_session.server().isModuleConnected())
        publishDescription();
    for (auto it = m_retained.cbegin(); it != m_retained.cend(); ++it)
        m_client->publish(it.key(), it.value(), 1, true);
}

void MqttBridge::setState(zu::fleet::RobotState state)
{
    if (m_stopping)
        return;
    // since is renewed on each call, even when the state stays the same.
    m_status.state = state;
    m_status.since = QDateTime::currentDateTimeUtc();
    publishStatus();
}

void MqttBridge::publishStatus()
{
    if (m_client->isConnected())
        m_client->publish(zu::fleet::statusTopic(m_settings.robot), zu::fleet::statusJson(m_status),
                          1, true);
}

void MqttBridge::publishDescription()
{
    // Without a module there is no current description to send, so the one retained at the broker
    // stays.
    if (!m_client->isConnected() || !m_session.server().isModuleConnected())
        return;
    m_client->publish(zu::fleet::descriptionTopic(m_settings.robot),
                      m_session.server().description().toJson(), 1, true);
}

void MqttBridge::publishRetained(const QString &topic, const QByteArray &payload)
{
    // Stored even while the broker is away: onConnected() sends it later. Only the latest payload
    // of a topic is kept, so values in between are not made up for after an outage.
    m_retained.insert(topic, payload);
    if (m_client->isConnected())
        m_client->publish(topic, payload, 1, true);
}

QJsonValue MqttBridge::valueJson(const zu::ModuleDescription::Object *object, qint32 meta,
                                 const QByteArray &bytes) const
{
    // The value as it stands in a command's reply. An object the description lacks has no known
    // kind and is shown as bytes, that is as a hexadecimal string, with an empty string for no
    // bytes.
    ValueReport report;
    report.kind =
        object ? zu::valueformat::kindOf(*object, meta, &report.width) : zu::valueformat::Bytes;
    report.bytes = bytes;
    if (report.kind == zu::valueformat::Bytes)
        return bytes.isEmpty() ? QString() : zu::valueformat::toHex(bytes);
    return ResultPrinter::valueJson(report).value(QStringLiteral("value"));
}

void MqttBridge::publishValue(quint32 componentId, const QString &objectName,
                              const QByteArray &bytes)
{
    // An event may come from a component the description does not list; its id as text then takes
    // the place of the name in the topic.
    const zu::ModuleDescription::Component *component =
        m_session.server().description().findComponent(componentId);
    const QString componentName =
        component ? component->name : zu::valueformat::idText(componentId);
    QString reason;
    // A name that cannot be a topic level is dropped without a log line, and nothing is stored for
    // it.
    if (!zu::fleet::isValidTopicLevel(componentName, &reason) ||
        !zu::fleet::isValidTopicLevel(objectName, &reason))
        return;
    const QString topic = zu::fleet::valueTopic(m_settings.robot, componentName, objectName);
    // A module's events may name objects its description lacks: new topics
    // stop at the bound, those already known keep their values current.
    if (!m_retained.contains(topic) && m_retained.size() >= zu::fleet::kMaxValueTopicsPerRobot)
        return;
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(objectName) : nullptr;
    ValueReport report;
    // Meta 0 is fixed here, so callers with a meta of their own must not publish through this
    // method; step() checks that before it calls.
    report.kind =
        object ? zu::valueformat::kindOf(*object, 0, &report.width) : zu::valueformat::Bytes;
    report.bytes = bytes;
    QJsonObject json = ResultPrinter::valueJson(report);
    // The topic already names the component and the object, so the payload does not repeat them.
    for (const char *place : {"component", "componentId", "object", "meta", "note"})
        json.remove(QLatin1String(place));
    if (report.kind == zu::valueformat::Bytes)
        json.insert(QStringLiteral("value"),
                    bytes.isEmpty() ? QString() : zu::valueformat::toHex(bytes));
    json.insert(QStringLiteral("type"), kindName(report.kind));
    // One counter serves the value topics together: within a topic seq rises but has gaps, and
    // across topics it gives the order of publication.
    json.insert(QStringLiteral("seq"), double(++m_seq));
    json.insert(QStringLiteral("ts"), nowText());
    // The raw bytes are kept beside the JSON because seq and ts differ each time; readBack()
    // compares these to see whether a value changed.
    m_lastBytes.insert(topic, bytes);
    publishRetained(topic, QJsonDocument(json).toJson(QJsonDocument::Compact));
}

// Turns a parsed request into one the session can send, without sending anything. On true only out
// is filled, on false only failure. The status chosen matters to begin(): BadRequest refuses the
// whole command, while an unknown component or object just ends the batch at that place.
bool MqttBridge::prepare(const Request &request, ModuleRequest *out, Result *failure)
{
    using zu::fleet::Op;
    const int timeoutMs = ModuleLink::kDefaultReplyTimeoutMs;
    if (request.op == Op::Ping) {
        *out = ModuleRequest::ping(timeoutMs);
        return true;
    }
    if (request.op == Op::Describe) {
        *out = ModuleRequest::describe(timeoutMs);
        return true;
    }
    const zu::ModuleDescription &description = m_session.server().description();
    // An id in the request wins over a name; the name is used only when there is no id.
    const zu::ModuleDescription::Component *component =
        request.componentId ? description.findComponent(*request.componentId)
                            : description.findComponent(request.component);
    if (!component) {
        failure->status = Status::UnknownComponent;
        return false;
    }
    const zu::ModuleDescription::Object *object = component->findObject(request.object);
    if (!object) {
        failure->status = Status::UnknownObject;
        return false;
    }
    if (request.op == Op::Read) {
        *out = ModuleRequest::read(component->id, object->name, request.meta, timeoutMs);
        return true;
    }
    int width = 0;
    const zu::valueformat::Kind kind = zu::valueformat::kindOf(*object, request.meta, &width);
    QString text;
    QString reason;
    QByteArray payload;
    // The value goes from JSON to text to the object's bytes: valueText() checks the JSON type,
    // parse() then applies the kind and width. Either one leaves its reason for the reply.
    if (!valueText(request.value, kind, &text, &reason) ||
        !zu::valueformat::parse(text, kind, width, payload, &reason)) {
        failure->status = Status::BadRequest;
        failure->reason = QStringLiteral("%1.%2: %3").arg(component->name, object->name, reason);
        return false;
    }
    // A JSON number is a double and can lie beyond the range of a 4-byte float, about 3.4e38.
    // 1e300, for instance, is finite as a double but has no finite float, so the converted bytes
    // are checked rather than the number.
    if (kind == zu::valueformat::Float && payload.size() == int(sizeof(float))) {
        float value = 0;
        memcpy(&value, payload.constData(), sizeof value);
        if (!std::isfinite(value)) {
            failure->status = Status::BadRequest;
            failure->reason =
                QStringLiteral("%1.%2: not a finite number").arg(component->name, object->name);
            return false;
        }
    }
    *out = ModuleRequest::write(component->id, object->name, request.meta, payload, timeoutMs);
    return true;
}

// The checks run from the message itself to the state of the module, and a command that fails one
// is answered at once, ahead of those waiting. Such a run has neither held nor queued set, so
// finish() changes no count and does not touch the active command.
void MqttBridge::onMessage(const zu::MqttMessage &message)
{
    if (message.topic != zu::fleet::commandTopic(m_settings.robot))
        return;
    auto run = std::make_shared<Run>();
    run->message = message;
    run->waiting.start();
    QString reason;
    // A reply goes only where replies belong, never onto a topic the bridge
    // publishes itself; a command whose controller could not hear its
    // outcome does not run.
    if (!message.responseTopic.isEmpty() &&
        !zu::fleet::isValidReplyTopic(m_settings.robot, message.responseTopic, &reason)) {
        QString topic = message.responseTopic.left(kMaxLoggedTopicChars);
        if (topic.size() < message.responseTopic.size())
            topic += QStringLiteral("...");
        // There is no permitted topic to answer on, so this refusal is only logged. The topic is
        // text from the sender, hence the cut to 80 characters and printable().
        m_refusalLog.add(QStringLiteral("command refused, not run: its response topic \"%1\": %2")
                             .arg(zu::valueformat::printable(topic), reason));
        return;
    }
    if (!zu::fleet::parseCommand(message.payload, &run->command, &reason)) {
        fail(run, Result{Status::BadRequest, QJsonValue::Undefined, reason});
        return;
    }
    if (timeLeftMs(*run) <= 0) {
        fail(run, expired(*run));
        return;
    }
    if (!m_session.server().isModuleConnected()) {
        fail(run, Result{Status::ModuleAbsent, QJsonValue::Undefined, QString()});
        return;
    }
    // m_commandsHeld counts the running command as well as the waiting ones, because it goes down
    // only in finish().
    if (m_commandsHeld >= zu::fleet::kMaxCommandsHeld) {
        fail(run, Result{Status::BadRequest, QJsonValue::Undefined,
                         QStringLiteral("%1 commands are waiting for the module already; try "
                                        "again later")
                             .arg(zu::fleet::kMaxCommandsHeld)});
        return;
    }
    run->held = true;
    ++m_commandsHeld;
    run->queued = true;
    m_waiting.push_back(run);
    startNext();
}

// begin() can finish a command before it returns, and finish() calls back in here. m_starting
// turns that inner call into a no-op and the loop takes the next command, so a queue of, say, 50
// expired commands is worked off without 50 nested calls.
void MqttBridge::startNext()
{
    if (m_starting)
        return;
    m_starting = true;
    while (!m_active && !m_waiting.empty()) {
        const std::shared_ptr<Run> run = m_waiting.front();
        m_waiting.pop_front();
        // Set before begin(), since finish() frees the place only for the run it finds in
        // m_active.
        m_active = run;
        begin(run);
    }
    m_starting = false;
}

void MqttBridge::begin(const std::shared_ptr<Run> &run)
{
    // The module and the deadline were checked on arrival, but either may have changed while the
    // command waited.
    if (!m_session.server().isModuleConnected()) {
        fail(run, Result{Status::ModuleAbsent, QJsonValue::Undefined, QString()});
        return;
    }
    if (timeLeftMs(*run) <= 0) {
        fail(run, expired(*run));
        return;
    }
    // As a request waiting in the session would: past its reply timeout
    // while behind other commands, it does not reach the module any more.
    if (run->waiting.elapsed() >= ModuleLink::kDefaultReplyTimeoutMs) {
        fail(run, Result{Status::Timeout, QJsonValue::Undefined,
                         QStringLiteral("no reply within %1 ms (it waited behind other commands)")
                             .arg(ModuleLink::kDefaultReplyTimeoutMs)});
        return;
    }
    // Every request is resolved before any runs: a wrong value refuses the
    // whole command; an unknown name ends the batch where it stands.
    for (int i = 0; i < run->command.ops.size(); ++i) {
        ModuleRequest request;
        Result failure;
        const bool prepared = prepare(run->command.ops.at(i), &request, &failure);
        if (!prepared) {
            // Leaves before started is set, so the reply is a single refusal even for a batch. The
            // loop does not stop at an unknown name, so a wrong value after one still refuses the
            // whole command and nothing is sent.
            if (failure.status == Status::BadRequest) {
                if (run->command.batch)
                    failure.reason = QStringLiteral("ops[%1]: %2").arg(i).arg(failure.reason);
                run->results = {failure};
                finish(run);
                return;
            }
        }
        run->requests << request;
        // For a read, an unknown object and another read, unsent holds nothing, UnknownObject,
        // nothing. step() sends the first, reports the second from here and ends, so the reply has
        // two results.
        run->unsent << (prepared ? std::nullopt : std::optional<Result>(failure));
    }
    run->started = true;
    if (run->command.batch) {
        m_session.beginBatch(m_frontEnd);
        run->batchHeld = true;
    }
    step(run);
}

qint64 MqttBridge::timeLeftMs(const Run &run) const
{
    // No deadline counts as the largest number, so callers can compare without a special case.
    // Once a deadline has passed the result is negative.
    if (!run.command.deadline.isValid())
        return std::numeric_limits<qint64>::max();
    return QDateTime::currentDateTimeUtc().msecsTo(run.command.deadline);
}

Result MqttBridge::expired(const Run &run) const
{
    return Result{Status::Expired, QJsonValue::Undefined,
                  QStringLiteral("its deadline %1 has passed by the robot's clock (%2); not run")
                      .arg(zu::fleet::timeText(run.command.deadline),
                           zu::fleet::timeText(QDateTime::currentDateTimeUtc()))};
}

// Sends at most one request and returns; the callback calls step() again after an Ok result,
// through readBack() when it was a write. This keeps the requests of a command strictly in order.
void MqttBridge::step(const std::shared_ptr<Run> &run)
{
    if (run->next >= run->requests.size()) {
        finish(run);
        return;
    }
    const int index = run->next++;
    if (run->unsent.at(index)) {
        run->results << *run->unsent.at(index);
        finish(run);
        return;
    }
    // Nothing of the command starts past its deadline, and a request does
    // not wait in the session beyond it.
    const qint64 left = timeLeftMs(*run);
    // In a batch the results so far are kept, and Expired is added as the last one.
    if (left <= 0) {
        fail(run, expired(*run));
        return;
    }
    ModuleRequest request = run->requests.at(index);
    // With 300 ms left before the deadline, a longer reply timeout is cut to 300. The stored
    // request keeps its own timeout, as only this copy is changed.
    if (request.timeoutMs < 0 || left < request.timeoutMs)
        request.timeoutMs = int(left);
    m_session.submit(m_frontEnd, request, [this, run, index](const RequestOutcome &outcome) {
        const ModuleRequest &request = run->requests.at(index);
        Result result;
        result.status = wireStatus(outcome, &result.reason);
        // Looked up again when the reply comes, because the description may have changed since
        // begin(); both pointers can be null here.
        const zu::ModuleDescription::Component *component =
            m_session.server().description().findComponent(request.componentId);
        const zu::ModuleDescription::Object *object =
            component ? component->findObject(request.objectName) : nullptr;
        if (result.status == Status::Ok) {
            switch (request.op) {
            case ModuleRequest::Read:
                result.value = valueJson(object, request.meta, outcome.reply.data);
                if (request.meta == 0)
                    publishValue(request.componentId, request.objectName, outcome.reply.data);
                break;
            case ModuleRequest::Write:
                // The written bytes are published as the object's new value, so the object itself
                // is not read back.
                if (request.meta == 0)
                    publishValue(request.componentId, request.objectName, request.payload);
                break;
            case ModuleRequest::Describe:
                result.value = QJsonDocument::fromJson(outcome.reply.data).object();
                break;
            case ModuleRequest::Ping:
                break;
            }
        }
        run->results << result;
        if (result.status != Status::Ok) {
            finish(run);
            return;
        }
        if (request.op == ModuleRequest::Write && component) {
            readBack(run, index);
            return;
        }
        step(run);
    });
}

// After a write: the component's other readable objects, one after the
// other, each published when it changed; then the command goes on. Within
// the command's deadline: what is left then is not read.
void MqttBridge::readBack(const std::shared_ptr<Run> &run, int index)
{
    // Used after successful writes, since a write may change other objects of the component. The
    // command goes on only when these reads are done, so the changes they find are published
    // before its reply.
    const ModuleRequest written = run->requests.at(index);
    const zu::ModuleDescription::Component *component =
        m_session.server().description().findComponent(written.componentId);
    // An object the command reads next is published by that read.
    QString readNext;
    if (index + 1 < run->requests.size() && !run->unsent.at(index + 1)) {
        const ModuleRequest &next = run->requests.at(index + 1);
        if (next.op == ModuleRequest::Read && next.meta == 0 &&
            next.componentId == written.componentId)
            readNext = next.objectName;
    }
    QStringList names;
    if (component) {
        for (const zu::ModuleDescription::Object &object : component->objects) {
            if ((object.flags & ObjectBase::Readable) && object.name != written.objectName &&
                object.name != readNext)
                names << object.name;
        }
    }
    // The names are taken once and shared by the callbacks, so the chain does not depend on the
    // description staying the same between reads.
    auto remaining = std::make_shared<QStringList>(names);
    auto next = std::make_shared<std::function<void()>>();
    const quint32 componentId = written.componentId;
    const QString componentName = component ? component->name : QString();
    *next = [this, run, remaining, next, componentId, componentName] {
        const qint64 left = timeLeftMs(*run);
        // Running out of time here is no failure of the write: if it was the last request, step()
        // finishes with its Ok result; if more follow, step() ends them with Expired.
        if (remaining->isEmpty() || left <= 0) {
            step(run);
            *next = nullptr; // the cycle through the captures ends here
            return;
        }
        const QString name = remaining->takeFirst();
        const int timeoutMs = int(qMin<qint64>(left, ModuleLink::kDefaultReplyTimeoutMs));
        m_session.submit(m_frontEnd, ModuleRequest::read(componentId, name, 0, timeoutMs),
                         [this, next, componentId, componentName, name](const RequestOutcome &o) {
                             // A read that fails is passed over: it adds no result to the command,
                             // and the next name is still read.
                             if (o.ok()) {
                                 const QString topic =
                                     zu::fleet::valueTopic(m_settings.robot, componentName, name);
                                 if (!m_lastBytes.contains(topic) ||
                                     m_lastBytes.value(topic) != o.reply.data)
                                     publishValue(componentId, name, o.reply.data);
                             }
                             if (*next)
                                 (*next)();
                         });
    };
    (*next)();
}

// Ends a run with one more result, whether it was refused on arrival, in begin() or between two
// requests in step().
void MqttBridge::fail(const std::shared_ptr<Run> &run, const Result &result)
{
    run->results << result;
    finish(run);
}

// Every run that gets past the response topic check ends here. The count and the batch are given
// back first, then the reply is sent, and only then does the next command start, so the replies to
// queued commands leave in the order the commands ran.
void MqttBridge::finish(const std::shared_ptr<Run> &run)
{
    if (run->held) {
        run->held = false;
        --m_commandsHeld;
    }
    if (run->batchHeld) {
        run->batchHeld = false;
        m_session.endBatch(m_frontEnd);
    }
    QByteArray payload;
    // A batch refused before it started is answered like a single request, with its one result.
    if (run->command.batch && run->started)
        payload = zu::fleet::batchReplyJson(run->results);
    else
        payload = zu::fleet::replyJson(run->results.value(0));
    for (const Result &result : run->results) {
        // With a response topic the controller learns of the failure from the reply; without one
        // this line is its only trace.
        if (result.status != Status::Ok && run->message.responseTopic.isEmpty())
            m_refusalLog.add(QStringLiteral("command without a response topic refused: %1%2")
                                 .arg(zu::fleet::statusName(result.status),
                                      result.reason.isEmpty()
                                          ? QString()
                                          : QStringLiteral(" (%1)").arg(
                                                zu::valueformat::printable(result.reason))));
    }
    reply(run->message, payload);
    // A run refused on arrival was never queued and must not start another one. For a queued run
    // the place is cleared before startNext(), which does nothing while m_active is set.
    if (run->queued) {
        run->queued = false;
        if (m_active == run) {
            m_active.reset();
            startNext();
        }
    }
}

void MqttBridge::reply(const zu::MqttMessage &request, const QByteArray &payload)
{
    // A reply is not stored for later: if the broker is away at this moment it is dropped, unlike
    // the retained values.
    if (request.responseTopic.isEmpty() || !m_client->isConnected())
        return;
    zu::MqttMessage answer;
    answer.topic = request.responseTopic;
    answer.payload = payload;
    answer.qos = 1;
    // Handed back unchanged, so a controller with several commands under way can match the reply
    // to its command.
    answer.correlationData = request.correlationData;
    m_client->publish(answer);
}

} // namespace host
