#pragma once

#include "core/requestport.h"
#include "zutools/componentbase.h"
#include "zutools/objectbase.h"
#include "zutools/requestdispatcher.h"
#include "zutools/zuwire.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <functional>

namespace zutest {

// A request port over real components, served as the module serves host
// requests: a read by objectRequestEvent then readMeta, a write by
// zu::RequestDispatcher::writeObject, the module's statuses for unknown
// names and missing access. Answers inside submit() or, when `async`, on
// the next turn of the event loop. Faults by request number (1 for the
// first request submitted): a wire status or an outcome kind instead of the
// answer, a write answered ok but not applied. Logs every request and each
// hold and release. Does not own the components; they must outlive it.
class ComponentPort : public core::RequestPort
{
public:
    explicit ComponentPort(const QVector<ComponentBase *> &components,
                           const QString &moduleName = QStringLiteral("Gorvy"))
        : m_components(components), m_moduleName(moduleName)
    {
        m_description.module = moduleName;
        m_description.protocol = zu::wire::kProtocolVersion;
        for (ComponentBase *c : components) {
            zu::ModuleDescription::Component entry;
            entry.id = zu::componentIdForName(c->name());
            entry.name = c->name();
            for (const ObjectBase *o : c->boundObjects())
                entry.objects.append({o->name, o->flags, o->typeCode, o->size});
            m_description.components.append(entry);
        }
    }

    bool isModuleConnected() const override { return connected; }
    const zu::ModuleDescription &description() const override { return m_description; }
    QString moduleName() const override { return m_moduleName; }

    void hold() override
    {
        ++holds;
        ++depth;
        log << QStringLiteral("hold");
    }
    void release() override
    {
        ++releases;
        --depth;
        log << QStringLiteral("release");
    }

    void submit(const core::ModuleRequest &request, Completion done) override
    {
        requests.append(request);
        log << requestText(request);
        const int number = requests.size();
        if (!async) {
            answer(request, number, done);
            return;
        }
        QTimer::singleShot(0, &m_context,
                           [this, request, number, done] { answer(request, number, done); });
    }

    // Request `number` is answered with this wire status (the text as data).
    void failWith(int number, quint8 status, const QByteArray &text = {})
    {
        m_statuses.insert(number, {status, text});
    }
    // Request `number` ends with this outcome kind instead of a reply.
    void failWith(int number, core::RequestOutcome::Kind kind) { m_kinds.insert(number, kind); }
    // Write `number` is answered ok but never reaches the component.
    void dropWrite(int number) { m_dropped.append(number); }

    // "write inControlA 00 00 00 3F", "read outControl", "describe", "ping"
    static QString requestText(const core::ModuleRequest &request)
    {
        switch (request.op) {
        case core::ModuleRequest::Read:
            return QStringLiteral("read ") + request.objectName;
        case core::ModuleRequest::Write:
            return QStringLiteral("write %1 %2")
                .arg(request.objectName, QString::fromLatin1(request.payload.toHex(' ').toUpper()));
        case core::ModuleRequest::Describe:
            return QStringLiteral("describe");
        case core::ModuleRequest::Ping:
            break;
        }
        return QStringLiteral("ping");
    }

    bool connected = true;
    bool async = false;
    QVector<core::ModuleRequest> requests; // every request, in submission order
    QStringList log;                           // requests, "hold" and "release"
    int holds = 0;
    int releases = 0;
    int depth = 0; // holds not yet released
    // Answers being given, one inside another when a completion submits
    // again and is answered at once; the most there ever were.
    int nesting = 0;
    int maxNesting = 0;
    // Runs before request `number` is answered (tests: to let time pass).
    std::function<void(int number)> beforeAnswer;

private:
    struct Answer
    {
        quint8 status = zu::wire::Ok;
        QByteArray text;
    };

    static core::RequestOutcome replied(quint8 status, const QByteArray &data = {})
    {
        core::RequestOutcome outcome;
        outcome.kind = core::RequestOutcome::Replied;
        outcome.reply.status = status;
        outcome.reply.data = data;
        return outcome;
    }

    void answer(const core::ModuleRequest &request, int number, const Completion &done)
    {
        if (beforeAnswer)
            beforeAnswer(number);
        const core::RequestOutcome outcome = serve(request, number);
        maxNesting = qMax(maxNesting, ++nesting);
        done(outcome);
        --nesting;
    }

    core::RequestOutcome serve(const core::ModuleRequest &request, int number)
    {
        using namespace zu::wire;
        if (m_kinds.contains(number)) {
            core::RequestOutcome outcome;
            outcome.kind = m_kinds.value(number);
            outcome.error = QStringLiteral("request %1 failed on purpose").arg(number);
            return outcome;
        }
        if (m_statuses.contains(number))
            return replied(m_statuses.value(number).status, m_statuses.value(number).text);
        switch (request.op) {
        case core::ModuleRequest::Describe:
            return replied(Ok, m_description.toJson());
        case core::ModuleRequest::Ping:
            return replied(Ok);
        case core::ModuleRequest::Read:
        case core::ModuleRequest::Write:
            break;
        }
        ComponentBase *component = nullptr;
        for (ComponentBase *c : m_components) {
            if (zu::componentIdForName(c->name()) == request.componentId)
                component = c;
        }
        if (!component)
            return replied(UnknownComponent, "no such component");
        ObjectBase *object = component->findObject(request.objectName);
        if (!object)
            return replied(UnknownObject, "no such object");
        const auto meta = static_cast<ObjectBase::MetaValue>(request.meta);
        if (request.op == core::ModuleRequest::Read) {
            component->objectRequestEvent(object->name);
            QByteArray value;
            object->readMeta(value, meta);
            if (meta == ObjectBase::Value && !(object->flags & ObjectBase::Readable))
                return replied(NotReadable);
            return replied(Ok, value);
        }
        if (!m_dropped.contains(number))
            zu::RequestDispatcher::writeObject(*component, *object, request.payload, meta);
        if (meta == ObjectBase::Value && !(object->flags & ObjectBase::Writable))
            return replied(NotWritable);
        return replied(Ok);
    }

    QVector<ComponentBase *> m_components;
    QString m_moduleName;
    zu::ModuleDescription m_description;
    QHash<int, Answer> m_statuses;
    QHash<int, core::RequestOutcome::Kind> m_kinds;
    QVector<int> m_dropped;
    QObject m_context; // answers on the next loop turn die with the port
};

} // namespace zutest
