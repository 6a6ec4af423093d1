/*
 * Turns a module's description JSON into a ModuleDescription and finds components and objects in
 * it. fromJson() goes down three levels, the top object, its components and their objects, and
 * reads each through a JsonFields that remembers whether a member was bad. The result is built in
 * a local value and copied out only when the whole text was good. The find methods are linear
 * searches that return pointers into the description's own lists, so a pointer is good only while
 * those lists stay unchanged.
 */
#include "moduledescription.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <limits>

namespace {

// Each limit is the largest value of the field it guards (quint32, quint8, quint8, quint16), so
// the narrowing casts in fromJson() lose nothing.
constexpr qint64 kMaxComponentId = 0xFFFFFFFFll;
constexpr qint64 kMaxFlags = 0xFF;
constexpr qint64 kMaxTypeCode = 0xFF;
constexpr qint64 kMaxObjectSize = 0xFFFF; // bytes

// Reads one member, recording the first problem in `error`.
class JsonFields
{
public:
    // `where` starts each message, as in: component 0 object 2: \"size\" is not an integer from 0
    // to 65535. A bad member gives an empty value or 0 and reading goes on, so the caller reads
    // all members and must then ask ok() once before using them.
    JsonFields(const QJsonObject &object, QString where, QString *error)
        : m_object(object)
        , m_where(std::move(where))
        , m_error(error)
    {
    }

    bool ok() const { return m_ok; }

    QString text(const char *key)
    {
        const QJsonValue v = m_object.value(QLatin1String(key));
        if (!v.isString()) {
            fail(key, "a string");
            return QString();
        }
        return v.toString();
    }

    qint64 integer(const char *key, qint64 max)
    {
        const QJsonValue v = m_object.value(QLatin1String(key));
        const double d = v.toDouble(-1.0);
        // A missing member or one of another type fails the isDouble() test. The range is tested
        // before the cast, which keeps the cast within qint64. The last test refuses fractions:
        // 2.5 is cast to 2, which differs.
        if (!v.isDouble() || d < 0 || d > double(max) || d != double(qint64(d))) {
            fail(key, qPrintable(QStringLiteral("an integer from 0 to %1").arg(max)));
            return 0;
        }
        return qint64(d);
    }

    QJsonArray array(const char *key)
    {
        const QJsonValue v = m_object.value(QLatin1String(key));
        if (!v.isArray()) {
            fail(key, "an array");
            return QJsonArray();
        }
        return v.toArray();
    }

private:
    void fail(const char *key, const char *what)
    {
        // Later problems do not overwrite the first message. The failure itself is recorded even
        // when the caller passed no error string.
        if (m_ok && m_error)
            *m_error = QStringLiteral("%1: \"%2\" is not %3")
                           .arg(m_where, QLatin1String(key), QLatin1String(what));
        m_ok = false;
    }

    QJsonObject m_object;
    QString m_where;
    QString *m_error;
    bool m_ok = true;
};

} // namespace

const ModuleDescription::Object *
ModuleDescription::Component::findObject(const QString &objectName) const
{
    for (const Object &object : objects) {
        if (object.name == objectName)
            return &object;
    }
    return nullptr;
}

bool ModuleDescription::fromJson(const QByteArray &json, ModuleDescription &out, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("description is not JSON: %1 at byte %2")
                         .arg(parseError.errorString())
                         .arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("description is not a JSON object");
        return false;
    }

    ModuleDescription parsed;
    JsonFields top(document.object(), QStringLiteral("description"), error);
    parsed.module = top.text("module");
    parsed.protocol = int(top.integer("protocol", std::numeric_limits<int>::max()));
    const QJsonArray components = top.array("components");
    // Checked before the loop: a missing components member gives an empty array, which would
    // otherwise pass as a module without components.
    if (!top.ok())
        return false;

    for (int c = 0; c < components.size(); ++c) {
        const QString where = QStringLiteral("component %1").arg(c);
        if (!components.at(c).isObject()) {
            if (error)
                *error = QStringLiteral("%1 is not a JSON object").arg(where);
            return false;
        }
        JsonFields fields(components.at(c).toObject(), where, error);
        Component component;
        component.id = quint32(fields.integer("id", kMaxComponentId));
        component.name = fields.text("name");
        component.instanceName = fields.text("instanceName");
        component.description = fields.text("description");
        const QJsonArray objects = fields.array("objects");
        if (!fields.ok())
            return false;
        for (int o = 0; o < objects.size(); ++o) {
            const QString objectWhere = QStringLiteral("%1 object %2").arg(where).arg(o);
            if (!objects.at(o).isObject()) {
                if (error)
                    *error = QStringLiteral("%1 is not a JSON object").arg(objectWhere);
                return false;
            }
            JsonFields objectFields(objects.at(o).toObject(), objectWhere, error);
            Object object;
            object.name = objectFields.text("name");
            object.flags = quint8(objectFields.integer("flags", kMaxFlags));
            object.typeCode = quint8(objectFields.integer("typeCode", kMaxTypeCode));
            object.size = quint16(objectFields.integer("size", kMaxObjectSize));
            if (!objectFields.ok())
                return false;
            component.objects.append(object);
        }
        parsed.components.append(component);
    }
    out = parsed;
    return true;
}

// Names come first, so a component named \"16\" is found before one with the id 16. Otherwise
// \"0x10\" and \"16\" both give id 16. Text that is no number, a bare \"0x\" or a number beyond 32
// bits leaves ok false and gives null.
const ModuleDescription::Component *ModuleDescription::findComponent(const QString &nameOrId) const
{
    for (const Component &component : components) {
        if (component.name == nameOrId)
            return &component;
    }
    bool ok = false;
    const quint32 id = nameOrId.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                           ? nameOrId.mid(2).toUInt(&ok, 16)
                           : nameOrId.toUInt(&ok, 10);
    return ok ? findComponent(id) : nullptr;
}

// fromJson() does not refuse repeated ids; of two components with the same id the first in the
// list is returned.
const ModuleDescription::Component *ModuleDescription::findComponent(quint32 id) const
{
    for (const Component &component : components) {
        if (component.id == id)
            return &component;
    }
    return nullptr;
}
