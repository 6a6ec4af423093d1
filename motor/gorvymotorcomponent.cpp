#include "gorvymotorcomponent.h"

#include "motorconstants.h"
#include "motorframe.h"

namespace {
constexpr quint8 kFlagPassOn = 0x01; // meaningful to the framework only
using motor::kInputA;
using motor::kInputB;
using motor::kOutput;
} // namespace

GorvyMotorComponent::GorvyMotorComponent(QObject *parent)
    : ComponentBase(parent)
{
    setName(QLatin1String(motor::kComponentName));
    description = QStringLiteral("Компонент управления моторами робота");
    description.setEvent();

    inControlA.name = QLatin1String(kInputA);
    inControlA.flags |= kFlagPassOn | ObjectBase::Writable;
    bindObject(inControlA);

    inControlB.name = QLatin1String(kInputB);
    inControlB.flags |= kFlagPassOn | ObjectBase::Writable;
    bindObject(inControlB);

    outControl.name = QLatin1String(kOutput);
    outControl.flags |= kFlagPassOn | ObjectBase::Readable;
    bindObject(outControl);
}

void GorvyMotorComponent::onCreate()
{
    connect(this, &ComponentBase::objectChanged, this,
            [this](QString name) { handleObjectChanged(name); }, Qt::DirectConnection);
}

void GorvyMotorComponent::handleObjectChanged(QString name)
{
    if (name == QLatin1String(kInputA))
        pendingA = true;
    else if (name == QLatin1String(kInputB))
        pendingB = true;
    if (pendingA && pendingB) {
        createDataToSend();
        pendingA = false;
        pendingB = false;
    }
}

void GorvyMotorComponent::createDataToSend()
{
    char payload[motor::kPayloadBytes];
    motor::packPayload(*inControlA.valuePtr, *inControlB.valuePtr, payload);
    // The previous frame is replaced in place. Sized to the longest frame,
    // written, then cut to its length: the array keeps its buffer from frame
    // to frame, so no command allocates once the first one has (clear() would
    // free the buffer, and every frame would allocate anew).
    QByteArray &frame = *outControl.valuePtr;
    frame.resize(motor::kMaxFrameBytes);
    frame.resize(motor::writeFrame(payload, motor::kPayloadBytes, frame.data()));
}
