#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class ComponentBase;

// Base of every value object a component publishes to the host. The host never
// touches an object directly: the framework asks it to encode one of its meta
// values (readMeta) or to decode one (writeMeta). An object is owned by the
// component that declares it as a member; the framework only keeps pointers.
//
// Framework conventions for what derived value objects leave open:
//  - A new object has the presence mark of Value set, so a host can read and
//    write the value at once; every other meta value is marked present by its
//    first write (or by a component through setExtFlag).
//  - The changed marker is set by writeMeta(Value) and cleared by the framework
//    right before it reports objectChangeEvent to the owning component.
//  - Flag bits 0x01 and 0x08 are passed on to the host in the module's
//    description and mean nothing to the codec.
class ObjectBase
{
public:
    // What one readMeta/writeMeta call transfers. Values outside 0..10 (negative
    // ones included) are legal to pass and select nothing.
    enum MetaValue : int {
        Value = 0,
        Typed1 = 1,
        Typed2 = 2,
        Typed3 = 3,
        Typed4 = 4,
        Text1 = 5,
        Text2 = 6,
        Text3 = 7,
        Text4 = 8,
        Number = 9,
        TextList = 10,
    };
    static constexpr int MetaValueCount = 11;

    // Bits of `flags`. The codec gates meta value 0 on Readable and Writable.
    enum Flag : quint8 {
        Readable = 0x02,
        Writable = 0x04,
    };

    // Kinds of value recorded in `typeCode` by fillDescription. SignExtended and
    // ZeroExtended are the integer kinds; the raw float codec also honours them
    // when a payload's length differs from `size`.
    enum TypeCode : quint8 {
        NoType = 0,
        ByteArrayType = 1,
        SignExtended = 2,
        ZeroExtended = 3,
        RealType = 4,
        TextType = 5,
    };

    ObjectBase();
    virtual ~ObjectBase();

    // Appends the encoding of meta value `index` to `out`; never clears `out`.
    // The base object has no value and encodes nothing: false.
    virtual bool readMeta(QByteArray &out, MetaValue index);
    // Decodes `in` into meta value `index`. The base object stores nothing: false.
    virtual bool writeMeta(const QByteArray &in, MetaValue index);

    // Hooks run by the codec: before the value is encoded, after a permitted
    // write of the value, and after that while the changed marker is set.
    virtual void requestEvent();
    virtual void receiveEvent();
    virtual void changeEvent();

    // Appends the value's encoding, as readMeta(Value) of a Readable object
    // would, but runs no hook, ignores the flags and presence marks and changes
    // nothing: for showing the value (the module window). The base object has
    // no value: false.
    virtual bool peekValue(QByteArray &out) const;

    // Flags this object's event: while a host is connected the framework sends
    // the object's value to it once, on the next pass of the event loop (and
    // right after the greeting for events raised while disconnected).
    void setEvent();
    bool eventPending() const { return m_eventPending; }
    // Framework use: the pending event has been delivered.
    void clearEvent() { m_eventPending = false; }

    // Presence marks, one per meta value number (any int).
    void setExtFlag(MetaValue index);
    bool testExtFlag(MetaValue index) const;

    // The component this object is bound to (or that owns it), null before.
    ComponentBase *owner() const { return m_owner; }

    quint8 flags = 0;
    quint8 typeCode = NoType;
    quint16 size = 0; // width in bytes of a raw-encoded value; 0 for variable length
    QString name;
    quint8 changed = 0; // nonzero when set
    bool numberPositive = false;
    qint32 number = 0;
    QString text1;
    QString text2;
    QString text3;
    QString text4;
    QStringList textList;

private:
    friend class ComponentBase;

    Q_DISABLE_COPY(ObjectBase)

    quint32 m_extFlags = 0;   // marks of numbers 0..31
    QSet<int> m_extOther;     // marks of any other number, rarely used
    bool m_eventPending = false;
    ComponentBase *m_owner = nullptr;
};
