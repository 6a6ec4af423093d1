#pragma once

namespace interpreter {

// How zuhost ends: the exit status of a command, a list of them or a mode,
// one per kind of failure (the README's table of exit codes).
enum ExitCode {
    kExitOk = 0,
    kExitRefused = 1,  // the module refused a request (a reply status other than ok)
    kExitUsage = 2,    // the command line, a command or a value is wrong
    kExitNoModule = 3, // cannot listen, no module in time, or the module went away
    kExitTimeout = 4,  // the module gave no reply in time
    kExitDaemon = 5,   // the daemon is gone, its socket was left behind, or one already runs
    kExitProtocol = 6, // the module sent malformed input
    kExitRobot = 7,    // --mqtt: the robot is not connected or its module is absent
};

} // namespace interpreter
