#pragma once

#include "objects/zuobject.h"
#include "zutools/componentbase.h"

#include <QByteArray>

// The robot's motors. The host writes two drive values, "inControlA" and
// "inControlB"; once both have been reported changed since the last command,
// the component packs them into a motor command frame and leaves it in
// "outControl" for the host to read. Talks to no device itself. Created
// without a parent; the module it is declared with owns it.
class GorvyMotorComponent : public ComponentBase
{
    Q_OBJECT

public:
    explicit GorvyMotorComponent(QObject *parent);

    // Connects the change handler. Not guarded: each call adds a connection.
    void onCreate() override;

    // Rebuilds "outControl" in place as the frame over the current values of
    // "inControlA" and "inControlB", A first.
    void createDataToSend();

    zuObject<float> inControlA{0.0f};
    zuObject<float> inControlB{0.0f};
    zuObject<QByteArray> outControl{QByteArray()};
    bool pendingA = false;
    bool pendingB = false;

private:
    void handleObjectChanged(QString name);
};
