#pragma once

#include "zuobjectbase.h"

// The value object a component declares as a member: zuObjectBase<T> with no
// members of its own. Owned by that component.
template <typename T>
class zuObject : public zuObjectBase<T>
{
public:
    zuObject(const T &initial = T())
        : zuObjectBase<T>(initial)
    {
    }
    ~zuObject() override = default;
};
