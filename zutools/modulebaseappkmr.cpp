#include "modulebaseappkmr.h"

#include "zulog.h"

#include <QJsonArray>

namespace {
constexpr int kProtocolVersion = 1;
} // namespace

ModuleBaseAppKMR::ModuleBaseAppKMR(const QString &moduleName, const QString &host,
                                   const QString &port, QObject *parent)
    : ModuleBaseKMR(parent)
    , m_moduleName(moduleName)
    , m_host(host)
    , m_port(port)
{
    setObjectName(moduleName);
}

ModuleBaseAppKMR::~ModuleBaseAppKMR() = default;

void ModuleBaseAppKMR::tryConnect()
{
    qCInfo(zuHost, "no host link in this build; %s:%s not contacted", qUtf8Printable(m_host),
           qUtf8Printable(m_port));
}

void ModuleBaseAppKMR::start()
{
    createComponents();
}

bool ModuleBaseAppKMR::isActive()
{
    return false;
}

void ModuleBaseAppKMR::work() {}

QJsonObject ModuleBaseAppKMR::getJsonConfig() const
{
    QJsonArray componentList;
    for (ComponentBase *component : registeredComponents()) {
        QJsonArray objectList;
        for (const ObjectBase *object : component->boundObjects()) {
            objectList.append(QJsonObject{
                {QStringLiteral("name"), object->name},
                {QStringLiteral("flags"), int(object->flags)},
                {QStringLiteral("typeCode"), int(object->typeCode)},
                {QStringLiteral("size"), int(object->size)},
            });
        }
        componentList.append(QJsonObject{
            {QStringLiteral("id"), qint64(quint32(component->id))},
            {QStringLiteral("name"), component->name()},
            {QStringLiteral("instanceName"), component->instanceName.value},
            {QStringLiteral("description"), component->description.value},
            {QStringLiteral("objects"), objectList},
        });
    }
    return QJsonObject{
        {QStringLiteral("module"), m_moduleName},
        {QStringLiteral("protocol"), kProtocolVersion},
        {QStringLiteral("components"), componentList},
    };
}

void ModuleBaseAppKMR::sendPacket(const KMRPacket &) {}

void ModuleBaseAppKMR::receiveData(const QByteArray &) {}
