#pragma once

#include "kmrpacket.h"
#include "modulebasekmr.h"

#include <QJsonObject>
#include <QString>

// A module as an application: the registry plus the connection to the host it
// serves. Constructed with the module's name and the host's address and TCP
// port (as text). Not copyable; lives on the GUI thread.
class ModuleBaseAppKMR : public ModuleBaseKMR
{
    Q_OBJECT
    Q_INTERFACES(ModuleBaseKMR)

public:
    ModuleBaseAppKMR(const QString &moduleName, const QString &host, const QString &port,
                     QObject *parent = nullptr);
    ~ModuleBaseAppKMR() override;

    QString moduleName() const { return m_moduleName; }
    QString host() const { return m_host; }
    QString port() const { return m_port; }

    // Attempts the connection to the host; may be repeated. Does nothing while
    // a connection is established or under way.
    void tryConnect();

public slots:
    // Runs onCreate once on each registered component; later calls do nothing.
    virtual void start();
    // Whether a host is connected.
    virtual bool isActive();
    // One pass of the module's own work: delivers pending object events.
    virtual void work();
    // The module's description: name, protocol version, components and their
    // bound objects in binding order.
    virtual QJsonObject getJsonConfig() const;
    // Sends one message to the host.
    virtual void sendPacket(const KMRPacket &packet);
    // Takes bytes as they came from the host and serves every complete message.
    virtual void receiveData(const QByteArray &data);

private:
    QString m_moduleName;
    QString m_host;
    QString m_port;
};
