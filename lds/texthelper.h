#pragma once

#include <QMetaEnum>
#include <QString>
#include <QStringList>

// Generic text helpers.
namespace TextHelper {

// The key names of the enumeration E (registered with Q_ENUM in a class with a
// meta-object) in key order, the order of declaration. A key that the
// meta-object reports as null gives a null text at its position, so positions
// in the list stay those of the keys; an enumeration without keys gives an
// empty list.
template <typename E>
QStringList EnumTextValues()
{
    const QMetaEnum metaEnum = QMetaEnum::fromType<E>();
    const int count = metaEnum.keyCount();
    QStringList texts;
    if (count <= 0)
        return texts;
    texts.reserve(count);
    for (int index = 0; index < count; ++index)
        texts.append(QString::fromUtf8(metaEnum.key(index)));
    return texts;
}

} // namespace TextHelper
