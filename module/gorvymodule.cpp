/*
 * Names the module and registers its motor component, after the base is constructed.
 */
#include "gorvymodule.h"

#include "motor/gorvymotorcomponent.h"

GorvyModule::GorvyModule(QString host, QString port)
    : ModuleBaseAppKMR(QStringLiteral("Gorvy"), host, port, nullptr)
{
    declareComponent(new GorvyMotorComponent(nullptr));
}

GorvyModule::~GorvyModule() = default;
