/*
 * Builds the one mode object that fits the parsed options, runs it to its end and returns its exit
 * code. The mode keeps references to the link and the console, so both have to outlive it.
 */
#include "zuhost/clientrun.h"

#include "zuhost/clientlink.h"
#include "zuhost/commandmode.h"
#include "zuhost/promptmode.h"
#include "zuhost/scriptmode.h"
#include "zuhost/watchmode.h"
#include "zuhost/zuhostoptions.h"

#include <memory>

#include <unistd.h>

namespace zuhost {

int runClientMode(const ZuhostOptions &options, ClientLink &link, Console &console)
{
    std::unique_ptr<ClientMode> mode;
    switch (options.mode) {
    case ZuhostOptions::Mode::Watch:
        mode = std::make_unique<WatchMode>(options.client, options.watch, link, console);
        break;
    case ZuhostOptions::Mode::Command:
        mode = std::make_unique<CommandMode>(options.client, options.commandWords, link, console);
        break;
    // Modes without a client mode of their own here are treated like Session.
    case ZuhostOptions::Mode::Session:
    case ZuhostOptions::Mode::Serve:
    case ZuhostOptions::Mode::Robots:
    case ZuhostOptions::Mode::Forget:
    case ZuhostOptions::Mode::Dashboard:
    case ZuhostOptions::Mode::History:
        if (!options.script.commandsGiven && isatty(STDIN_FILENO))
            mode = std::make_unique<PromptMode>(options.client, link, console);
        else
            mode = std::make_unique<ScriptMode>(options.client, options.script, link, console);
        break;
    }
    const int exitCode = mode->run();
    // The mode goes first: its connections to the link's signals end with it, so none of its
    // handlers runs during finish().
    mode.reset();
    link.finish();
    return exitCode;
}

} // namespace zuhost
