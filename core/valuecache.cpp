/*
 * Keeps the latest bytes of each object in the module's description and signals when they change.
 * reset() builds the table; after that, request outcomes and module events all pass through
 * note(), which updates an entry and then either emits it or, while deferred, queues its index.
 * emitChange() compares with what was last emitted, so repeated values stay quiet.
 * setDeferred(false) publishes the queue, and finishRefresh() publishes entries still unknown.
 */
#include "core/valuecache.h"

#include "core/command.h"
#include "core/vocabulary.h"

#include <utility>

namespace core {

namespace {

// Where an object is found by what a request or an event names.
QString idKey(quint32 componentId, const QString &object)
{
    // The id is all digits, so the first '/' ends it whatever the name holds: id 7 and "speed"
    // give "7/speed".
    return QString::number(componentId) + QLatin1Char('/') + object;
}

} // namespace

QString CachedValue::key() const
{
    return component + QLatin1Char('/') + object;
}

QJsonObject valueJson(const CachedValue &value)
{
    QJsonObject json = value.known ? decode(value.type, value.bytes) : unknownValue(value.type);
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53.
    json.insert(field::seq, double(value.seq));
    json.insert(field::ts, timeText(value.time));
    return json;
}

ValueCache::ValueCache(QObject *parent) : QObject(parent)
{
    // Needed for a CachedValue to travel through a queued signal connection.
    qRegisterMetaType<core::CachedValue>();
}

void ValueCache::reset(const zu::ModuleDescription &description)
{
    // m_index and m_pending hold positions in m_values, so they must be emptied with it.
    // Forgetting what was emitted makes the first value after a reset count as a change. m_seq is
    // left alone, so sequence numbers go on rising.
    m_values.clear();
    m_index.clear();
    m_emitted.clear();
    m_emittedUnknown.clear();
    m_pending.clear();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const zu::ModuleDescription::Component &component : description.components) {
        for (const zu::ModuleDescription::Object &object : component.objects) {
            CachedValue value;
            value.componentId = component.id;
            value.component = component.name;
            value.object = object.name;
            value.type = valueType(object, 0);
            value.time = now;
            const QString key = idKey(component.id, object.name);
            if (m_index.contains(key))
                continue; // a name given twice: the first binding is the object
            // The size before the append is the position the new entry gets.
            m_index.insert(key, m_values.size());
            m_values.append(value);
        }
    }
    emit reset();
}

void ValueCache::noteOutcome(const ModuleRequest &request, const RequestOutcome &outcome)
{
    // The cache holds the value itself, meta 0; requests for other meta values say nothing about
    // it.
    if (request.meta != 0)
        return;
    if (request.op == ModuleRequest::Read) {
        // A failed read leaves the entry as it was, since it does not alter the object.
        if (outcome.ok())
            note(request.componentId, request.objectName, outcome.reply.data, true);
        return;
    }
    if (request.op != ModuleRequest::Write)
        return;
    if (outcome.ok()) {
        // A payload of another length than the type's is not what the
        // object holds (the module took it as it was sent).
        const int index = m_index.value(idKey(request.componentId, request.objectName), -1);
        // A width of 0 sets no length to check. With a width of 4, a 2-byte payload marks the
        // entry unknown, even though the write succeeded.
        const int width = index < 0 ? 0 : m_values.at(index).type.width;
        const bool fits = width == 0 || request.payload.size() == width;
        note(request.componentId, request.objectName, request.payload, fits);
    } else if (outcome.kind == RequestOutcome::TimedOut ||
               outcome.kind == RequestOutcome::ModuleLost) {
        // It may or may not have been taken.
        note(request.componentId, request.objectName, QByteArray(), false);
    }
}

void ValueCache::noteEvent(const zu::wire::EventMessage &event)
{
    note(event.componentId, event.objectName, event.value, true);
}

void ValueCache::note(quint32 componentId, const QString &object, const QByteArray &bytes,
                      bool known)
{
    const int index = m_index.value(idKey(componentId, object), -1);
    if (index < 0)
        return; // not a bound object of the description (the framework's own values)
    CachedValue &value = m_values[index];
    value.known = known;
    value.bytes = known ? bytes : QByteArray();
    value.time = QDateTime::currentDateTimeUtc();
    // The entry is already updated and its index is queued once, so three changes during a hold
    // give at most one signal, with the last state.
    if (m_deferred) {
        if (!m_pending.contains(index))
            m_pending.append(index);
        return;
    }
    emitChange(index);
}

// Emits the value at `index` when it differs from what was last emitted for it.
void ValueCache::emitChange(int index)
{
    CachedValue &value = m_values[index];
    const QString key = value.key();
    if (value.known) {
        // An empty byte array can be a real value, so a missing entry is told apart from a stored
        // empty one.
        const auto last = m_emitted.constFind(key);
        if (last != m_emitted.constEnd() && last.value() == value.bytes)
            return;
        m_emitted.insert(key, value.bytes);
        // A key is in one of the two collections at most. Going from known to unknown and back to
        // the same bytes therefore emits both times.
        m_emittedUnknown.remove(key);
    } else {
        if (m_emittedUnknown.contains(key))
            return;
        m_emittedUnknown.insert(key);
        m_emitted.remove(key);
    }
    // Counted after the comparisons, so a suppressed repeat uses up no number.
    value.seq = ++m_seq;
    emit changed(value);
}

void ValueCache::setDeferred(bool deferred)
{
    if (m_deferred == deferred)
        return;
    // Cleared before the queue is published, so a change noted from within a slot is emitted at
    // once and not queued again.
    m_deferred = deferred;
    if (deferred)
        return;
    // The queue is moved out first, as a slot may defer again and append to m_pending during the
    // loop.
    const QVector<int> pending = std::exchange(m_pending, {});
    for (int index : pending) {
        // A slot may also call reset() with a smaller description, leaving old positions past the
        // end.
        if (index < m_values.size())
            emitChange(index);
    }
}

void ValueCache::finishRefresh()
{
    for (int i = 0; i < m_values.size(); ++i) {
        // Known entries went through note() and queued ones will be published later, so just the
        // untold unknown ones remain.
        if (m_values.at(i).known || m_pending.contains(i))
            continue;
        if (m_deferred)
            m_pending.append(i); // published with the holder's changes
        else
            emitChange(i);
    }
    emit refreshed();
}

QVector<CachedValue> ValueCache::values() const
{
    return m_values;
}

std::optional<CachedValue> ValueCache::value(quint32 componentId, const QString &object) const
{
    const int index = m_index.value(idKey(componentId, object), -1);
    if (index < 0)
        return std::nullopt;
    return m_values.at(index);
}

} // namespace core
