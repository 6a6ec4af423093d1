/*
 * Counts refusals within a time window and tells the caller, through admit(), whether the current
 * one may still be logged.
 */
#include "web/dashboardrefusallog.h"

#include "web/dashboardconstants_p.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDashboard)

namespace web {

using namespace dashboard;

DashboardRefusalLog::DashboardRefusalLog()
{
    m_window.start();
}

void DashboardRefusalLog::restart()
{
    m_window.restart();
    m_inWindow = 0;
}

bool DashboardRefusalLog::admit()
{
    if (m_window.elapsed() > kRefusalLogWindowMs) {
        if (m_inWindow > kMaxRefusalLogsPerMinute)
            qCWarning(lcDashboard).noquote()
                << m_inWindow - kMaxRefusalLogsPerMinute
                << "more refusals in the last minute, not logged one by one";
        restart();
    }
    // The count goes on past the bound, because the surplus is what the summary line reports.
    return ++m_inWindow <= kMaxRefusalLogsPerMinute;
}

} // namespace web
