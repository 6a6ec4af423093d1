#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

class QJsonObject;

namespace zu {

// What a module says about itself in its Hello and in the reply to Describe:
// its name, its components and their bound objects in binding order. A plain
// value, owned by whoever holds it: the module builds one and writes it as
// the description JSON (toJson), a host reads it back (fromJson). The JSON
// keys are known here and nowhere else.
struct ModuleDescription
{
    struct Object
    {
        QString name;
        quint8 flags = 0;
        quint8 typeCode = 0;
        quint16 size = 0;
    };

    struct Component
    {
        quint32 id = 0;
        QString name;
        QString instanceName;
        QString description;
        QVector<Object> objects;

        // The object of exactly this name (case-sensitive), or null.
        const Object *findObject(const QString &objectName) const;
    };

    QString module;
    int protocol = 0;
    QVector<Component> components;

    // The description as a JSON object, and as the compact JSON text that
    // travels in Hello and in the reply to Describe.
    QJsonObject toJsonObject() const;
    QByteArray toJson() const;

    // Parses the description JSON. On failure returns false, leaves `out` as
    // it was and says why in `error`.
    static bool fromJson(const QByteArray &json, ModuleDescription &out, QString *error);

    // The component of this name or, failing that, of this id (decimal or
    // 0x-prefixed hexadecimal); null when there is none.
    const Component *findComponent(const QString &nameOrId) const;
    const Component *findComponent(quint32 id) const;
};

} // namespace zu
