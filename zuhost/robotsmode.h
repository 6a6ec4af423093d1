#pragma once

namespace zuhost {

struct Console;
struct FleetAdminOptions;

// `zuhost --mqtt URL robots`: every robot the broker knows, with its state
// and module and since when, from the retained statuses; the exit code.
int runRobots(const FleetAdminOptions &options, Console &console);

} // namespace zuhost
