/*
 * Ties the printer to UTF-8 streams on the process's standard output and error.
 */
#include "zuhost/console.h"

#include <cstdio>

namespace zuhost {

Console::Console(bool json, bool quiet)
    : out(stdout), err(stderr),
      printer(out, err,
              json ? interpreter::ResultOutput::Format::Json : interpreter::ResultOutput::Format::Text,
              quiet)
{
    out.setCodec("UTF-8");
    err.setCodec("UTF-8");
}

Console::~Console()
{
    // Emptied while printer and streams still exist; members are destroyed after this body.
    printer.setSink({});
}

} // namespace zuhost
