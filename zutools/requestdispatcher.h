#pragma once

#include "kmrpacket.h"
#include "objectbase.h"
#include "zuwire.h"

#include <QByteArray>
#include <QString>
#include <functional>

class ComponentBase;
class ModuleBaseKMR;

namespace zu {

// Serves host requests (Read, Write, Describe, Ping) against a module's
// component registry: finds the component by id and the object by name, calls
// the codec and the component's hooks in their order and builds the Reply. It
// has no socket and sends nothing itself, so the module's link, tests and
// fuzzers call it alike. It refers to the registry and does not own it; the
// registry must outlive it. GUI thread only, like the components it calls.
//
// Hook order:
//  - Read: objectRequestEvent(name), then readMeta(meta). A read of meta value
//    0 of an object without Readable still runs both (the codec appends
//    nothing and keeps its presence-mark rules) and is answered with status
//    NotReadable.
//  - Write: writeMeta(payload, meta). Only for meta value 0 of a Writable
//    object then objectReceiveEvent(name) and, if the object's changed marker
//    is set, the marker is cleared and objectChangeEvent(name) runs. Meta value
//    0 of an object without Writable: writeMeta still runs (it marks the value
//    present and stores nothing), no component hook runs, status NotWritable.
//  - A meta number outside 0..10 selects nothing and reaches no codec: a Read
//    runs objectRequestEvent(name) and is answered result 0 and no data, a
//    Write is answered result 1 (what the codec answers for such a number),
//    both with status Ok; the object remembers nothing of it, so memory stays
//    bounded however many numbers a host tries.
//
// A reply whose data would not fit one message (a value near 1 MiB, or a text
// whose UTF-8 grew past it) is sent with status TooLarge and a text saying
// how large instead; `result` stays the codec's, and `warning` says why.
class RequestDispatcher
{
public:
    // The description JSON (compact) a Describe request is answered with.
    using DescriptionProvider = std::function<QByteArray()>;

    // What serving one request reached, besides its Reply.
    struct Outcome
    {
        ComponentBase *component = nullptr; // the component the request reached, if any
        ObjectBase *object = nullptr;       // the bound object it reached, with `component`
        QString warning; // what went wrong, for the log (malformed, oversized); else empty
    };

    RequestDispatcher(ModuleBaseKMR &registry, DescriptionProvider description);

    // Serves one request given as its type and body (bytes and count, read
    // in place before any hook runs: they need to stay valid only until the
    // first one) and puts the
    // one Reply to it into `reply`, always a valid message. The reply's body
    // is rebuilt in the array it holds, so a caller that keeps `reply` from
    // request to request (emptied, see zu::emptyForReuse) allocates nothing
    // for it.
    Outcome serve(quint8 type, const char *body, int size, KMRPacket &reply);

    // The bytes a host read of meta value 0 of `object` returns, with the
    // component's objectRequestEvent first when `object` is one of its bound
    // objects. Used for Event values.
    static QByteArray readValueForEvent(ComponentBase &component, ObjectBase &object);

    // A host write of meta value `meta` of `object`, a bound object of
    // `component`, as the framework serves it: writeMeta, then, for meta value
    // 0 of a Writable object only, objectReceiveEvent and, if the changed
    // marker is set, the marker is cleared and objectChangeEvent runs.
    // Returns the codec's result. For the link, and for tools and tests that
    // drive a component without a host.
    static bool writeObject(ComponentBase &component, ObjectBase &object, const QByteArray &payload,
                            ObjectBase::MetaValue meta = ObjectBase::Value);

private:
    Outcome serveRead(const char *body, int size, KMRPacket &reply);
    Outcome serveWrite(const char *body, int size, KMRPacket &reply);
    Outcome serveDescribe(const char *body, int size, KMRPacket &reply);
    Outcome servePing(const char *body, int size, KMRPacket &reply);
    ComponentBase *findComponent(quint32 componentId) const;
    // The opening of a Read or Write (`what`): its body parsed with `parse`
    // into `request`, and the component and bound object it addresses put in
    // `outcome`. False, with the Reply refusing the request in `reply` and
    // `outcome` what serving it reached (nothing; the warning of a malformed
    // body), when the body is malformed or either is unknown.
    template <typename View, bool (*parse)(const char *, int, View &)>
    bool openRequest(const char *what, const char *body, int size, View &request, Outcome &outcome,
                     KMRPacket &reply) const;

    ModuleBaseKMR &m_registry;
    DescriptionProvider m_description;
    // Kept from request to request, empty between them: a value read, a
    // payload to write (a copy: the codec may keep it).
    QByteArray m_value;
    QByteArray m_payload;
};

} // namespace zu
