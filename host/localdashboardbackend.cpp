/*
 * Keeps the dashboard's picture of the daemon's module and runs the pages' requests on it. One
 * path goes outwards: session events and read results end in publishValue(), which stores a value
 * for snapshot() and signals it. The other goes inwards: submit() queues a run, startNext() opens
 * the session's batch for it, and step() and runOp() take it op by op, each good reply leading to
 * the next op, until finish() answers and closes the batch. m_active admits one run at a time; a
 * run that became active must get to finish(), or those behind it stay queued.
 */
#include "host/localdashboardbackend.h"

#include "host/resultprinter.h"
#include "mqtt/fleetcommand.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QtEndian>

#include <cmath>

namespace host {

namespace {

namespace field = zu::fleet::field;

// The size a value must have before it is decoded as a float: the decoding reads this many bytes
// from a raw pointer and does not look at the array's size itself.
constexpr int kFloatBytes = 4;

// The one form of an object's name in m_values and in valueChanged, so that a page can match a
// change with its entry in the snapshot.
QString key(const QString &component, const QString &object)
{
    return component + QLatin1Char('/') + object;
}

} // namespace

LocalDashboardBackend::LocalDashboardBackend(ModuleSession &session, const QString &robot,
                                             int replyTimeoutMs, QObject *parent)
    : zu::DashboardBackend(parent), m_session(session), m_robot(robot),
      m_replyTimeoutMs(replyTimeoutMs), m_state(zu::dashboard::kStateModuleAbsent),
      m_since(QDateTime::currentDateTimeUtc())
{
    // Attached before anything else, as onModuleConnected() below already submits reads under this
    // id.
    m_frontEnd = m_session.attach(QStringLiteral("dashboard"));
    connect(&m_session, &ModuleSession::moduleConnected, this,
            &LocalDashboardBackend::onModuleConnected);
    connect(&m_session, &ModuleSession::moduleLost, this, &LocalDashboardBackend::onModuleLost);
    connect(&m_session, &ModuleSession::eventReceived, this, &LocalDashboardBackend::onEvent);
    connect(&m_session, &ModuleSession::descriptionChanged, this,
            &LocalDashboardBackend::onDescriptionChanged);
    // A module that was there before the connections above were made gives no moduleConnected for
    // this object to see, so its handling is called directly.
    if (m_session.server().isModuleConnected())
        onModuleConnected();
}

LocalDashboardBackend::~LocalDashboardBackend()
{
    m_session.detach(m_frontEnd);
}

// The module's name goes out only while online; in the other state the name is empty.
QJsonObject LocalDashboardBackend::status() const
{
    const bool online = m_state == zu::dashboard::kStateOnline;
    return makeStatus(m_state, online ? m_session.server().moduleName() : QString(),
                      zu::wire::kProtocolVersion, m_since);
}

// Setting the state it already has changes nothing: m_since keeps the time of the last real
// change, and no signal goes out.
void LocalDashboardBackend::setState(const QString &state)
{
    if (state == m_state)
        return;
    m_state = state;
    m_since = QDateTime::currentDateTimeUtc();
    emit statusChanged(m_robot, status());
}

// The description is null, not an empty object, until a module has connected. The robots array has
// this one robot as its only entry.
QJsonObject LocalDashboardBackend::snapshot() const
{
    QJsonObject values;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        values.insert(it.key(), it.value());
    const QJsonObject robot{{QStringLiteral("robot"), m_robot},
                            {QStringLiteral("status"), status()},
                            {QStringLiteral("description"), m_description.isEmpty()
                                                                ? QJsonValue(QJsonValue::Null)
                                                                : QJsonValue(m_description)},
                            {QStringLiteral("values"), values}};
    return QJsonObject{{QStringLiteral("robots"), QJsonArray{robot}}};
}

void LocalDashboardBackend::onModuleConnected()
{
    // A module of another description leaves no values behind.
    m_values.clear();
    // The description is taken over and signalled before the online status, and both before the
    // first read is submitted, so the values that follow belong to objects already announced.
    onDescriptionChanged();
    setState(zu::dashboard::kStateOnline);
    QSet<quint32> all;
    for (const zu::ModuleDescription::Component &component :
         m_session.server().description().components)
        all.insert(component.id);
    readAll(all);
}

void LocalDashboardBackend::onModuleLost()
{
    // Only the state changes: the description and the last values stay in the snapshot until a
    // module connects again, when the values are cleared.
    setState(zu::dashboard::kStateModuleAbsent);
}

void LocalDashboardBackend::onDescriptionChanged()
{
    m_description = m_session.server().description().toJsonObject();
    emit descriptionChanged(m_robot, m_description);
}

void LocalDashboardBackend::onEvent(const zu::wire::EventMessage &event)
{
    publishValue(event.componentId, event.objectName, event.value);
}

// The single place that writes a value into m_values. Bytes of a component or object that the
// current description does not have are dropped, since their type, and so their shape, is unknown.
void LocalDashboardBackend::publishValue(quint32 componentId, const QString &objectName,
                                         const QByteArray &bytes)
{
    const zu::ModuleDescription::Component *component =
        m_session.server().description().findComponent(componentId);
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(objectName) : nullptr;
    if (!object)
        return;
    QJsonObject value = valueJson(*object, bytes);
    // One counter for all objects, starting at 1 and not reset when a module reconnects, so a
    // higher seq is a later value even across objects and connections.
    value.insert(QStringLiteral("seq"), ++m_seq);
    value.insert(QStringLiteral("ts"), isoTime(QDateTime::currentDateTimeUtc()));
    const QString k = key(component->name, object->name);
    m_values.insert(k, value);
    emit valueChanged(m_robot, k, value);
}

// Submits one read for each readable object of the given components and returns without collecting
// the results: each is published by its own completion. An empty set submits nothing. A failed
// read is passed over, and the object keeps the value it had.
void LocalDashboardBackend::readAll(const QSet<quint32> &components)
{
    const zu::ModuleDescription &description = m_session.server().description();
    for (const zu::ModuleDescription::Component &component : description.components) {
        if (!components.contains(component.id))
            continue;
        for (const zu::ModuleDescription::Object &object : component.objects) {
            if (!(object.flags & ObjectBase::Readable))
                continue;
            // Copies for the completion, which may run after the description that `component` and
            // `object` refer into has been replaced.
            const quint32 id = component.id;
            const QString name = object.name;
            m_session.submit(m_frontEnd,
                             ModuleRequest::read(id, name, ObjectBase::Value, m_replyTimeoutMs),
                             [this, id, name](const RequestOutcome &outcome) {
                                 if (outcome.ok())
                                     publishValue(id, name, outcome.reply.data);
                             });
        }
    }
}

// A wrong robot name or an absent module is answered at once and never queued. All else becomes a
// run whose reply handler is called by finish().
void LocalDashboardBackend::submit(const QString &robot, const QJsonObject &request,
                                   ReplyHandler reply)
{
    if (robot != m_robot) {
        reply(makeReply(zu::dashboard::kStatusBadRequest,
                        QStringLiteral("no robot named %1").arg(robot)));
        return;
    }
    if (!m_session.server().isModuleConnected()) {
        reply(makeReply(zu::dashboard::kStatusModuleAbsent));
        return;
    }
    auto run = std::make_shared<Run>();
    run->reply = std::move(reply);
    // The presence of the ops member alone makes a batch, whatever it holds. An empty list is
    // still a batch: it has no op to run and is answered ok with empty results. A single request
    // becomes a run of one op, so both take the same path.
    run->batch = request.contains(field::ops);
    if (run->batch) {
        for (const QJsonValue &op : request.value(field::ops).toArray())
            run->ops.append(op.toObject());
    } else {
        run->ops.append(request);
    }
    run->waiting.start();
    m_waiting.push_back(std::move(run));
    startNext();
}

// Called after each submit() and at the end of each run. With m_starting set, a nested call from a
// run that ends at once returns here, and the loop below takes the next run instead. A run that
// waits for the module leaves m_active set, which ends the loop; its finish() then calls this
// again.
void LocalDashboardBackend::startNext()
{
    if (m_starting)
        return;
    m_starting = true;
    while (!m_active && !m_waiting.empty()) {
        std::shared_ptr<Run> run = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_active = run;
        // Opened even for a run that is about to be failed for its age, because fail() ends in
        // finish(), which closes the batch. The two calls must stay paired.
        m_session.beginBatch(m_frontEnd);
        // As a request waiting in the session would: past its reply timeout
        // while behind other runs, it does not reach the module any more.
        if (m_replyTimeoutMs >= 0 && run->waiting.elapsed() >= m_replyTimeoutMs)
            fail(run, makeReply(zu::dashboard::kStatusTimeout,
                                QStringLiteral("no reply within %1 ms (it waited behind other "
                                               "requests of the dashboard)")
                                    .arg(m_replyTimeoutMs)));
        else
            step(run);
    }
    m_starting = false;
}

// Runs the op at run->next or, past the last one, builds the reply. It is called again by the
// completion of each op that went well.
void LocalDashboardBackend::step(std::shared_ptr<Run> run)
{
    if (run->next < run->ops.size()) {
        runOp(run->ops.at(run->next), run);
        return;
    }
    QJsonObject reply;
    if (run->batch) {
        reply = makeReply(zu::dashboard::kStatusOk);
        reply.insert(field::results, run->results);
    } else {
        // A run that is no batch has exactly one op and comes here only after that op's result was
        // appended, so first() has an element to return.
        reply = run->results.first().toObject();
    }
    finish(run, reply);
}

void LocalDashboardBackend::finish(std::shared_ptr<Run> run, const QJsonObject &reply)
{
    // The reply first; the read-back still runs inside the batch, so that
    // no other client's write comes between the page's writes and it.
    run->reply(reply);
    // Holds the components written before a failure too, so a batch that broke off half way still
    // shows what it changed.
    readAll(run->written);
    m_session.endBatch(m_frontEnd);
    // Cleared only after endBatch(), so that the next run opens a batch of its own; startNext()
    // would find the run still active otherwise.
    m_active.reset();
    startNext();
}

// A batch takes its status from the failed op and carries the results up to it. If the second of
// three ops fails, the reply has two results and the second one's status, and the third op is not
// sent. A run too old to start has its timeout as the only result.
void LocalDashboardBackend::fail(std::shared_ptr<Run> run, const QJsonObject &result)
{
    run->results.append(result);
    QJsonObject reply = result;
    if (run->batch) {
        reply = makeReply(result.value(field::status).toString());
        reply.insert(field::results, run->results);
    }
    finish(run, reply);
}

void LocalDashboardBackend::runOp(const QJsonObject &op, std::shared_ptr<Run> run)
{
    // Both lambdas hold the run by shared pointer and are copied into the completions, so the run
    // stays alive while the session has a request of it. Each op must call exactly one of them
    // once: a second call would move the run on twice, and none would leave it active.
    auto failed = [this, run](const QJsonObject &result) { fail(run, result); };
    auto done = [this, run, failed](const QJsonObject &result) {
        if (result.value(field::status).toString() != zu::dashboard::kStatusOk) {
            failed(result);
            return;
        }
        run->results.append(result);
        ++run->next;
        step(run);
    };

    const QString name = op.value(field::op).toString();
    if (name == QLatin1String("ping") || name == QLatin1String("describe")) {
        const bool describe = name == QLatin1String("describe");
        const ModuleRequest request = describe ? ModuleRequest::describe(m_replyTimeoutMs)
                                               : ModuleRequest::ping(m_replyTimeoutMs);
        m_session.submit(m_frontEnd, request, [this, op, done](const RequestOutcome &outcome) {
            done(outcomeReply(outcome, op));
        });
        return;
    }

    // Ping and describe have returned above, as they name no object. From here on the op is
    // checked against the description first, so an unknown component or object fails without a
    // request to the module.
    const zu::ModuleDescription &description = m_session.server().description();
    const QJsonValue componentValue = op.value(field::component);
    const zu::ModuleDescription::Component *component =
        componentValue.isString() ? description.findComponent(componentValue.toString())
                                  : description.findComponent(quint32(componentValue.toDouble()));
    if (!component) {
        failed(makeReply(zu::fleet::statusName(zu::fleet::Status::UnknownComponent)));
        return;
    }
    const QString objectName = op.value(field::object).toString();
    const zu::ModuleDescription::Object *object = component->findObject(objectName);
    if (!object) {
        failed(makeReply(zu::fleet::statusName(zu::fleet::Status::UnknownObject)));
        return;
    }
    // An op without a meta member means the object's value itself.
    const qint32 meta = op.value(field::meta).toInt(ObjectBase::Value);
    const quint32 id = component->id;
    if (name == QLatin1String("read")) {
        m_session.submit(
            m_frontEnd, ModuleRequest::read(id, objectName, meta, m_replyTimeoutMs),
            [this, op, done](const RequestOutcome &outcome) { done(outcomeReply(outcome, op)); });
        return;
    }
    QByteArray payload;
    QString reason;
    // Encoded before anything is sent: a value that does not fit ends the run with the reason, and
    // the payload is not used.
    if (!encodeValue(*object, meta, op.value(field::value), payload, &reason)) {
        failed(makeReply(zu::dashboard::kStatusBadRequest, reason));
        return;
    }
    m_session.submit(m_frontEnd,
                     ModuleRequest::write(id, objectName, meta, payload, m_replyTimeoutMs),
                     [this, op, done, run, id](const RequestOutcome &outcome) {
                         // Recorded only for a write that went well. As a set, it gives one
                         // read-back per component however many of its objects the batch wrote.
                         if (outcome.ok())
                             run->written.insert(id);
                         done(outcomeReply(outcome, op));
                     });
}

// Sorts out the outcome in three stages: a request that got no reply, a reply with an error status
// from the module, and a good reply, which for a read or describe also gets its data. It is not a
// pure conversion, as a value read is published on the way.
QJsonObject LocalDashboardBackend::outcomeReply(const RequestOutcome &outcome,
                                                const QJsonObject &op)
{
    switch (outcome.kind) {
    case RequestOutcome::Replied:
        break;
    case RequestOutcome::TimedOut:
        return makeReply(zu::dashboard::kStatusTimeout, outcome.error);
    case RequestOutcome::ModuleLost:
    case RequestOutcome::NotSent:
    case RequestOutcome::DaemonLost:
    case RequestOutcome::RobotUnavailable:
        return makeReply(zu::dashboard::kStatusModuleAbsent, outcome.error);
    }
    if (outcome.reply.status != zu::wire::Ok)
        return makeReply(statusName(outcome.reply.status));
    QJsonObject reply = makeReply(zu::dashboard::kStatusOk);
    const QString name = op.value(field::op).toString();
    if (name == QLatin1String("describe")) {
        zu::ModuleDescription description;
        if (zu::ModuleDescription::fromJson(outcome.reply.data, description, nullptr))
            reply.insert(field::value, description.toJsonObject());
        return reply;
    }
    if (name != QLatin1String("read"))
        return reply;
    // Looked up anew from the op, not kept from runOp(), as the description can have changed while
    // the request was out. If the object is gone, the reply stays ok but has no value.
    const zu::ModuleDescription &description = m_session.server().description();
    const QJsonValue componentValue = op.value(field::component);
    const zu::ModuleDescription::Component *component =
        componentValue.isString() ? description.findComponent(componentValue.toString())
                                  : description.findComponent(quint32(componentValue.toDouble()));
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(op.value(field::object).toString()) : nullptr;
    if (!object)
        return reply;
    const qint32 meta = op.value(field::meta).toInt(ObjectBase::Value);
    if (meta == ObjectBase::Value) {
        const QJsonObject value = valueJson(*object, outcome.reply.data);
        for (auto it = value.begin(); it != value.end(); ++it)
            reply.insert(it.key(), it.value());
        // What the page read is the object's latest value too.
        publishValue(component->id, object->name, outcome.reply.data);
    } else {
        // Other meta values are shown as raw bytes with a formatted text, for example \"01 A0\" in
        // hex. They are not published, since m_values holds only the objects' own values.
        int width = 0;
        const zu::valueformat::Kind kind = zu::valueformat::kindOf(*object, meta, &width);
        reply.insert(QStringLiteral("type"), QStringLiteral("bytes"));
        reply.insert(field::value, QString::fromLatin1(outcome.reply.data.toHex(' ').toUpper()));
        reply.insert(QStringLiteral("text"),
                     zu::valueformat::format(outcome.reply.data, kind, width));
    }
    return reply;
}

QString LocalDashboardBackend::statusName(quint8 wireStatus)
{
    // The fleet's names; a reply too large for one message has a name of its own here.
    if (wireStatus == zu::wire::TooLarge)
        return zu::dashboard::kStatusTooLarge;
    return zu::fleet::statusName(zu::fleet::statusFromWire(wireStatus));
}

// `text` is there for each type, while the form of `value` depends on the kind; hex stands in
// where the bytes do not make a number.
QJsonObject LocalDashboardBackend::valueJson(const zu::ModuleDescription::Object &object,
                                             const QByteArray &bytes)
{
    int width = 0;
    const zu::valueformat::Kind kind = zu::valueformat::kindOf(object, ObjectBase::Value, &width);
    const QString text = zu::valueformat::format(bytes, kind, width);
    QJsonObject value{{QStringLiteral("type"), zu::valueformat::typeName(object)},
                      {QStringLiteral("text"), text}};
    const QString hex = QString::fromLatin1(bytes.toHex(' ').toUpper());
    switch (kind) {
    case zu::valueformat::Float:
        value.insert(field::value,
                     bytes.size() == kFloatBytes
                         ? ResultPrinter::floatJson(qFromLittleEndian<float>(bytes.constData()))
                         : QJsonValue(hex));
        break;
    case zu::valueformat::SignedInteger:
    case zu::valueformat::UnsignedInteger: {
        // The formatter's text is the number; JSON carries it as a double.
        bool ok = false;
        // A double holds integers exactly only up to 2^53, so a larger 64-bit number may be
        // rounded in `value` while `text` keeps its digits.
        const double number = text.toDouble(&ok);
        value.insert(field::value, ok ? QJsonValue(number) : QJsonValue(hex));
        break;
    }
    case zu::valueformat::Text:
        value.insert(field::value, QString::fromUtf8(bytes));
        break;
    case zu::valueformat::Bytes: {
        value.insert(field::value, hex);
        const QJsonObject extra = ResultPrinter::jsonAnnotation(bytes);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            value.insert(it.key(), it.value());
        break;
    }
    }
    return value;
}

// Brings a number or a string to one text form and lets the formatter's parser make the bytes.
// `reason` must not be null, as it is written unchecked. After a false return `out` may already
// hold bytes and must not be sent.
bool LocalDashboardBackend::encodeValue(const zu::ModuleDescription::Object &object, qint32 meta,
                                        const QJsonValue &value, QByteArray &out, QString *reason)
{
    int width = 0;
    const zu::valueformat::Kind kind = zu::valueformat::kindOf(object, meta, &width);
    QString text;
    if (value.isDouble()) {
        if (kind == zu::valueformat::Text || kind == zu::valueformat::Bytes) {
            *reason =
                QStringLiteral("a number for a %1 value").arg(zu::valueformat::typeName(object));
            return false;
        }
        const double number = value.toDouble();
        // 17 significant digits are enough to give any double back unchanged. Integers are written
        // without an exponent: 1000000 becomes \"1000000\", not \"1e+06\".
        text = kind == zu::valueformat::Float ? QString::number(number, 'g', 17)
                                              : QString::number(number, 'f', 0);
        // 'f' with no decimals rounds, so 2.7 would quietly be written as 3; a number with a
        // fraction is refused instead.
        if (kind != zu::valueformat::Float && std::trunc(number) != number) {
            *reason = QStringLiteral("%1 is no integer").arg(number);
            return false;
        }
    } else if (value.isString()) {
        text = value.toString();
    } else {
        *reason = QStringLiteral("the value is neither a number nor a string");
        return false;
    }
    if (!zu::valueformat::parse(text, kind, width, out, reason))
        return false;
    // A non-finite float reaches a motor controller as it is: the page never
    // sends one, and no other client of the dashboard may.
    if (kind == zu::valueformat::Float && out.size() == kFloatBytes &&
        !std::isfinite(qFromLittleEndian<float>(out.constData()))) {
        *reason = QStringLiteral("%1 is not a finite number").arg(text);
        return false;
    }
    return true;
}

} // namespace host
