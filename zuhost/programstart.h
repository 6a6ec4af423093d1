#pragma once

namespace zuhost {

struct ZuhostOptions;

// The start every program of zuhost shares (the front door and the helper
// programs it hands serve, dashboard and --mqtt to): the application's name
// ("zuhost", for messages, the history and the token files) and version,
// the motor frame's formats, and the command line parsed. Help, the version
// and a wrong command line are printed here, as zuhost prints them; then
// false, with the exit code in `exitCode`. Call with QCoreApplication made.
bool startProgram(ZuhostOptions *options, int *exitCode);

// Ends a helper program run with a command line of another mode: its own
// program is zuhost (`what` names the helper's modes); the exit code.
int notThisProgram(const char *program, const char *what);

} // namespace zuhost
