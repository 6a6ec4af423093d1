#pragma once

namespace zuhost {

struct Console;
struct FleetAdminOptions;

// `zuhost --mqtt URL history ROBOT [--since TIME] [--history LOCATION]`:
// the robot's states and commands a fleet dashboard on this machine (or the
// one whose history LOCATION names) recorded since TIME, as text lines or
// one JSON object each; the exit code.
int runHistory(const FleetAdminOptions &options, Console &console);

} // namespace zuhost
