#pragma once

#include "frameworkvalue.h"

#include <QObject>
#include <QString>
#include <QVector>

class ModuleBaseKMR;

// Base of a module's component: a named part of the robot that publishes value
// objects to the host. The component owns its value objects (as members); the
// framework keeps pointers to them, registered with bindObject. Components are
// created without a Qt parent; the module they are declared with owns them.
class ComponentBase : public QObject
{
    Q_OBJECT

public:
    explicit ComponentBase(QObject *parent = nullptr);
    ~ComponentBase() override;

    // Sets the component's name; the framework derives `id` from it (a 32-bit
    // FNV-1a hash of the name's UTF-8 bytes), so ids stay the same from run to
    // run and from host to host.
    void setName(const QString &name);
    QString name() const { return m_name; }

    // Registers a value object whose name and flags are already set. The object
    // stays owned by the caller and must outlive the component's registration.
    // Binding the same object twice, or a second object under a name already
    // bound, is refused (the first binding wins) and logged.
    void bindObject(ObjectBase &object);

    // Bound objects, in binding order.
    const QVector<ObjectBase *> &boundObjects() const { return m_bound; }
    // The bound object of exactly this name (case-sensitive), or null.
    ObjectBase *findObject(const QString &objectName) const;

    // The framework's own objects (description, id, instanceName) followed by
    // the bound objects: everything whose event the framework delivers.
    QVector<ObjectBase *> allObjects();

    // The module the component is declared with, or null.
    ModuleBaseKMR *module() const { return m_module; }

    // Hooks the framework calls. onCreate runs once before the first host
    // request reaches the component; onDestroy runs before the module deletes
    // it. The last three receive the name of a bound object: before the host
    // reads it, after the host wrote its value, after the value changed.
    virtual void onCreate() = 0;
    virtual void onDestroy();
    virtual void objectRequestEvent(QString name);
    virtual void objectReceiveEvent(QString name);
    // Default: emits objectChanged(name).
    virtual void objectChangeEvent(QString name);

    // Framework use: an object of this component raised its event.
    void objectEventRaised(ObjectBase *object);

    zu::FrameworkValue<QString> description;
    zu::FrameworkValue<quint32> id; // set by the framework, never by a component
    zu::FrameworkValue<QString> instanceName;

signals:
    void objectChanged(QString name);

private:
    friend class ModuleBaseKMR;
    friend class ObjectBase;

    // A bound object is being destroyed: forget it.
    void objectDestroyed(ObjectBase *object);

    QString m_name;
    QVector<ObjectBase *> m_bound;
    ModuleBaseKMR *m_module = nullptr;
};

namespace zu {
// The id the framework gives a component of this name.
quint32 componentIdForName(const QString &name);
} // namespace zu
