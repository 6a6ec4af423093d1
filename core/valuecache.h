#pragma once

#include "core/modulerequest.h"
#include "core/valuecodec.h"

#include "zutools/moduledescription.h"
#include "zutools/zuwire.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <optional>

namespace core {

// The last known value of one bound object (meta value 0).
struct CachedValue
{
    quint32 componentId = 0;
    QString component;
    QString object;
    ValueType type;
    QByteArray bytes;
    bool known = false; // false: never read, write-only, or a write of unknown fate
    quint64 seq = 0;    // rises by one per change emitted, across resets
    QDateTime time;     // UTC, when the value was noted
    QString key() const; // "COMPONENT/OBJECT"
};

// decode() or unknownValue() of the value, with "seq" and "ts".
QJsonObject valueJson(const CachedValue &value);

// The one cache of the module's values on the host: every read reply, every
// write that succeeded and every event, whichever front-end caused it, and
// `changed` only when what is known of an object differs from what was last
// emitted for it. Holds the bound objects of the current description; the
// framework's own values (description, id, instance name) are none of them.
// Owned by the module session.
class ValueCache : public QObject
{
    Q_OBJECT

public:
    explicit ValueCache(QObject *parent = nullptr);

    // Every bound object of `description` unknown (nothing emitted); emits
    // reset(). A refresh follows: reads, then finishRefresh().
    void reset(const zu::ModuleDescription &description);
    // What a request's outcome says of a value: an ok read sets it, whatever
    // its length (valueJson notes a wrong one); an ok write sets it when its
    // length fits the type, else makes it unknown, as does a write that timed
    // out or lost the module.
    void noteOutcome(const ModuleRequest &request, const RequestOutcome &outcome);
    void noteEvent(const zu::wire::EventMessage &event);
    // While deferred, changes collect; undeferring emits each changed
    // object once with its final value (a drive's nudges are never seen).
    void setDeferred(bool deferred);
    bool isDeferred() const { return m_deferred; }
    // After the refresh reads: emits `changed` for the objects still
    // unknown that were not emitted as unknown since the reset (collected
    // instead while deferred), then refreshed().
    void finishRefresh();

    QVector<CachedValue> values() const; // description order
    std::optional<CachedValue> value(quint32 componentId, const QString &object) const;

signals:
    void reset();
    void changed(const core::CachedValue &value);
    void refreshed();

private:
    void note(quint32 componentId, const QString &object, const QByteArray &bytes, bool known);
    void emitChange(int index);

    QVector<CachedValue> m_values;          // description order
    QHash<QString, int> m_index;            // "ID/OBJECT" -> index in m_values
    QHash<QString, QByteArray> m_emitted;   // key -> bytes last emitted (known ones)
    QSet<QString> m_emittedUnknown;         // keys last emitted as unknown
    QVector<int> m_pending;                 // changed while deferred, in order
    bool m_deferred = false;
    quint64 m_seq = 0;
};

} // namespace core

Q_DECLARE_METATYPE(core::CachedValue)
