#pragma once

#include "objectbase.h"
#include "valuecodec.h"

namespace zu {

// A value object of the framework's own (a component's description, id and
// instance name). It carries one value of T (QString or quint32) and answers
// meta value 0 only, with the framework's encoding of T; it ignores the
// Readable/Writable gates since only the framework addresses it. Owned by the
// component that holds it as a member.
template <typename T>
class FrameworkValue : public ObjectBase
{
public:
    explicit FrameworkValue(const QString &objectName, T initial = T())
        : value(initial)
    {
        name = objectName;
        flags = Readable;
        zu::ValueCodec<T>::describe(*this);
    }

    FrameworkValue &operator=(const T &v)
    {
        value = v;
        return *this;
    }
    operator T() const { return value; }

    bool readMeta(QByteArray &out, MetaValue index) override
    {
        if (index != Value || !testExtFlag(index))
            return false;
        requestEvent();
        zu::ValueCodec<T>::encode(out, value);
        return true;
    }

    bool writeMeta(const QByteArray &in, MetaValue index) override
    {
        setExtFlag(index);
        if (index != Value)
            return true;
        if (zu::ValueCodec<T>::decode(in, value))
            changed = 1;
        receiveEvent();
        if (changed)
            changeEvent();
        return true;
    }

    bool peekValue(QByteArray &out) const override
    {
        zu::ValueCodec<T>::encode(out, value);
        return true;
    }

    T value;
};

} // namespace zu
