/*
 * Converts a ModuleDescription to and from its JSON text and looks up components and objects in
 * it. Writing nests objects inside components inside the top-level object. Reading goes down the
 * same levels, with one JsonFields per JSON object checking the type and range of each member.
 * Nothing reaches the caller's description until the whole text has passed. Keys that are not
 * known here are ignored, while a missing one is an error.
 */
#include "moduledescription.h"
#include "zutools/jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <limits>

namespace {

// The description's keys.
const QLatin1String kModuleKey("module");
const QLatin1String kProtocolKey("protocol");
const QLatin1String kComponentsKey("components");
const QLatin1String kIdKey("id");
const QLatin1String kNameKey("name");
const QLatin1String kInstanceNameKey("instanceName");
const QLatin1String kDescriptionKey("description");
const QLatin1String kObjectsKey("objects");
const QLatin1String kFlagsKey("flags");
const QLatin1String kTypeCodeKey("typeCode");
const QLatin1String kSizeKey("size");

// These limits equal the widths of the fields they guard (quint32, quint8, quint8, quint16), so
// the narrowing casts in fromJson cannot lose bits. Widening a field means raising its limit too.
constexpr qint64 kMaxComponentId = 0xFFFFFFFFll;
constexpr qint64 kMaxFlags = 0xFF;
constexpr qint64 kMaxTypeCode = 0xFF;
constexpr qint64 kMaxObjectSize = 0xFFFF; // bytes

// Reads one member, recording the first problem in `error`.
class JsonFields
{
public:
    // `error` may be null; ok() still reports the failure then. After a problem the readers return
    // empty or zero values, so a caller can read a group of fields and check ok() once, before
    // using them.
    JsonFields(const QJsonObject &object, QString where, QString *error)
        : m_object(object), m_where(std::move(where)), m_error(error)
    {}

    bool ok() const { return m_ok; }

    QString text(QLatin1String key)
    {
        const QJsonValue v = m_object.value(key);
        if (!v.isString()) {
            fail(key, "a string");
            return QString();
        }
        return v.toString();
    }

    qint64 integer(QLatin1String key, qint64 max)
    {
        const QJsonValue v = m_object.value(key);
        const double d = v.toDouble(-1.0);
        // JSON numbers arrive as doubles. The range is tested before the cast, so qint64(d) is
        // only computed for values that fit, and the round trip then rejects fractions: 2.5
        // becomes 2, which differs.
        if (!v.isDouble() || d < 0 || d > double(max) || d != double(qint64(d))) {
            // The temporary string behind qPrintable lives until the end of this statement, and
            // fail copies the text before that.
            fail(key, qPrintable(QStringLiteral("an integer from 0 to %1").arg(max)));
            return 0;
        }
        return qint64(d);
    }

    QJsonArray array(QLatin1String key)
    {
        const QJsonValue v = m_object.value(key);
        if (!v.isArray()) {
            fail(key, "an array");
            return QJsonArray();
        }
        return v.toArray();
    }

private:
    void fail(QLatin1String key, const char *what)
    {
        // Only the first problem is written, so later failures of the same object do not hide it.
        if (m_ok && m_error)
            *m_error =
                QStringLiteral("%1: \"%2\" is not %3").arg(m_where, key, QLatin1String(what));
        m_ok = false;
    }

    QJsonObject m_object;
    QString m_where;
    QString *m_error;
    bool m_ok = true;
};

} // namespace

namespace zu {

// The pointer leads into `objects` and holds only until that vector is changed or destroyed. Of
// several objects with the same name the first is found.
const ModuleDescription::Object *
ModuleDescription::Component::findObject(const QString &objectName) const
{
    for (const Object &object : objects) {
        if (object.name == objectName)
            return &object;
    }
    return nullptr;
}

QJsonObject ModuleDescription::toJsonObject() const
{
    QJsonArray componentList;
    for (const Component &component : components) {
        QJsonArray objectList;
        for (const Object &object : component.objects) {
            objectList.append(QJsonObject{
                {kNameKey, object.name},
                {kFlagsKey, int(object.flags)},
                {kTypeCodeKey, int(object.typeCode)},
                {kSizeKey, int(object.size)},
            });
        }
        componentList.append(QJsonObject{
            {kIdKey, qint64(component.id)},
            {kNameKey, component.name},
            {kInstanceNameKey, component.instanceName},
            {kDescriptionKey, component.description},
            {kObjectsKey, objectList},
        });
    }
    return QJsonObject{
        {kModuleKey, module},
        {kProtocolKey, protocol},
        {kComponentsKey, componentList},
    };
}

QByteArray ModuleDescription::toJson() const
{
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

bool ModuleDescription::fromJson(const QByteArray &json, ModuleDescription &out, QString *error)
{
    QString key;
    // Must look at the raw text: a QJsonObject holds one value per key, so a repeated key can no
    // longer be seen after parsing.
    if (zu::json::hasDuplicateKey(json, &key)) {
        if (error)
            *error = QStringLiteral("description: %1").arg(zu::json::duplicateKeyText(key));
        return false;
    }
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

    // Filled in place of `out`, so that any early return below leaves the caller's description
    // untouched.
    ModuleDescription parsed;
    JsonFields top(document.object(), QStringLiteral("description"), error);
    parsed.module = top.text(kModuleKey);
    // The limit is the largest int, so the cast keeps the value.
    parsed.protocol = int(top.integer(kProtocolKey, std::numeric_limits<int>::max()));
    const QJsonArray components = top.array(kComponentsKey);
    if (!top.ok())
        return false;

    for (int c = 0; c < components.size(); ++c) {
        // The position, counted from 0, goes into the error texts, as in "component 0 object 2".
        const QString where = QStringLiteral("component %1").arg(c);
        if (!components.at(c).isObject()) {
            if (error)
                *error = QStringLiteral("%1 is not a JSON object").arg(where);
            return false;
        }
        JsonFields fields(components.at(c).toObject(), where, error);
        Component component;
        component.id = quint32(fields.integer(kIdKey, kMaxComponentId));
        component.name = fields.text(kNameKey);
        component.instanceName = fields.text(kInstanceNameKey);
        component.description = fields.text(kDescriptionKey);
        const QJsonArray objects = fields.array(kObjectsKey);
        // Checked before the objects are read, so a fault in the component's own fields is the one
        // reported.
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
            object.name = objectFields.text(kNameKey);
            object.flags = quint8(objectFields.integer(kFlagsKey, kMaxFlags));
            object.typeCode = quint8(objectFields.integer(kTypeCodeKey, kMaxTypeCode));
            object.size = quint16(objectFields.integer(kSizeKey, kMaxObjectSize));
            if (!objectFields.ok())
                return false;
            component.objects.append(object);
        }
        parsed.components.append(component);
    }
    out = parsed;
    return true;
}

// A name match wins over an id: "31" finds a component named "31" before one whose id is 31.
// Without a name match, "0x1F" and "31" both look up id 31. Text that is no number, or exceeds 32
// bits, leaves `ok` false and gives null.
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

const ModuleDescription::Component *ModuleDescription::findComponent(quint32 id) const
{
    // Ids may repeat in a description; the first component in order is returned.
    for (const Component &component : components) {
        if (component.id == id)
            return &component;
    }
    return nullptr;
}

} // namespace zu
