#pragma once

#include "zutools/modulebaseappkmr.h"

#include <QString>

// The Gorvy robot module: the framework's application module named "Gorvy",
// bound to a host address and port, with the motor control component as its
// one registered component. Also a Qt plugin class, so that a plugin build of
// these sources hands the framework one module object. Created without a
// parent; whoever creates it (the module window, a plugin loader's user) owns it.
class GorvyModule : public ModuleBaseAppKMR
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zuvra.Qt.zuPlugin")
    Q_INTERFACES(ModuleBaseKMR)

public:
    explicit GorvyModule(QString host = QStringLiteral("127.0.0.1"),
                         QString port = QStringLiteral("8080"));
    ~GorvyModule() override;
};
