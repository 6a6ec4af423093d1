#pragma once

#include <QElapsedTimer>

namespace web {

// The per-minute bound on the dashboard's log lines about refused clients,
// shared by the HTTP server and the live channel: a flood of refused
// connections writes at most kMaxRefusalLogsPerMinute lines a minute and
// then one line with how many more there were.
class DashboardRefusalLog
{
public:
    DashboardRefusalLog();

    // Starts a new minute with no refusals counted.
    void restart();
    // Counts one refusal; true while its line is to be logged in this minute.
    bool admit();

private:
    QElapsedTimer m_window;
    int m_inWindow = 0;
};

} // namespace web
