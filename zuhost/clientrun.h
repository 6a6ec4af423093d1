#pragma once

namespace zuhost {

class ClientLink;
struct Console;
struct ZuhostOptions;

// Runs the client mode of `options` (one command, watch, a script, or the
// prompt where standard input is a terminal and no -c was given) on the
// opened `link`, then lets the link go; returns the exit code.
int runClientMode(const ZuhostOptions &options, ClientLink &link, Console &console);

} // namespace zuhost
