#pragma once

class QTextStream;

namespace serve {
struct ServeOptions;
}

namespace zuhost {

// `zuhost serve`: the daemon, with its log on `log` (standard error, and so
// the journal), until SIGINT, SIGTERM or SIGHUP ends it in order; the exit
// code.
int runServe(const serve::ServeOptions &options, QTextStream &log);

} // namespace zuhost
