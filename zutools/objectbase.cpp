#include "objectbase.h"

#include "componentbase.h"

namespace {
constexpr int kMaskBits = 32;

bool inMask(int index)
{
    return index >= 0 && index < kMaskBits;
}
} // namespace

ObjectBase::ObjectBase()
{
    setExtFlag(Value);
}

ObjectBase::~ObjectBase()
{
    // An object usually is a member of a class derived from its component and
    // so ends before the component's base part: it leaves the component's
    // bound objects, which must never point at a destroyed object.
    if (m_owner)
        m_owner->objectDestroyed(this);
}

bool ObjectBase::readMeta(QByteArray &, MetaValue)
{
    return false;
}

bool ObjectBase::writeMeta(const QByteArray &, MetaValue)
{
    return false;
}

void ObjectBase::requestEvent() {}

void ObjectBase::receiveEvent() {}

void ObjectBase::changeEvent() {}

bool ObjectBase::peekValue(QByteArray &) const
{
    return false;
}

void ObjectBase::setEvent()
{
    m_eventPending = true;
    if (m_owner)
        m_owner->objectEventRaised(this);
}

void ObjectBase::setExtFlag(MetaValue index)
{
    const int i = static_cast<int>(index);
    if (inMask(i))
        m_extFlags |= (1u << i);
    else
        m_extOther.insert(i);
}

bool ObjectBase::testExtFlag(MetaValue index) const
{
    const int i = static_cast<int>(index);
    if (inMask(i))
        return (m_extFlags & (1u << i)) != 0;
    return m_extOther.contains(i);
}
