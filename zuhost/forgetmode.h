#pragma once

namespace zuhost {

struct Console;
struct FleetAdminOptions;

// `zuhost --mqtt URL forget ROBOT`: clears the retained topics of a robot
// that is offline or whose connection is broken, and says which; the exit
// code.
int runForget(const FleetAdminOptions &options, Console &console);

} // namespace zuhost
