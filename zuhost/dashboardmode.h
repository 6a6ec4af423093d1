#pragma once

class QTextStream;

namespace zuhost {

struct DashboardOptions;

// `zuhost dashboard`: the web dashboard of every robot behind a broker,
// with its lines on `log`, until SIGINT, SIGTERM or SIGHUP; the exit code.
int runDashboard(const DashboardOptions &options, QTextStream &log);

} // namespace zuhost
