#pragma once

#include "zuhost/clientmode.h"
#include "zuhost/zuhostoptions.h"

namespace zuhost {

// `zuhost watch COMPONENT [OBJECT...]`: the objects read again and again,
// each change printed, until interrupted; the module's losses and returns
// told on the way.
class WatchMode : public ClientMode
{
    Q_OBJECT

public:
    WatchMode(const ClientOptions &options, const WatchOptions &watch, ClientLink &link,
              Console &console);

    int run() override;

private:
    WatchOptions m_watch;
};

} // namespace zuhost
