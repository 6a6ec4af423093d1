/*
 * Supplies the default module wait for links that don't override it: the client's wait option,
 * unchanged.
 */
#include "zuhost/clientlink.h"

#include "zuhost/zuhostoptions.h"

namespace zuhost {

int ClientLink::moduleWaitMs(const ClientOptions &options) const
{
    return options.waitTimeoutMs;
}

} // namespace zuhost
