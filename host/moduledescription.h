#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

// What a module says about itself in its Hello and in the reply to Describe:
// its name, its components and their bound objects in binding order. A plain
// value, parsed from the description JSON and owned by whoever holds it.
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

    // Parses the description JSON. On failure returns false, leaves `out` as
    // it was and says why in `error`.
    static bool fromJson(const QByteArray &json, ModuleDescription &out, QString *error);

    // The component of this name or, failing that, of this id (decimal or
    // 0x-prefixed hexadecimal); null when there is none.
    const Component *findComponent(const QString &nameOrId) const;
    const Component *findComponent(quint32 id) const;
};
