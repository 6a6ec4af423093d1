#pragma once

#include "web/dashboardhistory.h"

#include <QPointer>

namespace history {
class HistoryStore;
}

namespace recorder {

// The dashboard's questions to the fleet's recorded past answered by a
// history store: web::DashboardHistory over history::HistoryStore, each
// query passed on and its answer copied into the dashboard's values. Holds
// the store, does not own it; once the store is gone every query is
// answered at once with an error.
class StoreHistory : public web::DashboardHistory
{
public:
    explicit StoreHistory(history::HistoryStore *store);

    void timeline(const QString &robot, const Window &window, TimelineHandler done) override;
    void audit(const QString &robot, const Window &window, int limit, AuditHandler done) override;
    void series(const QString &robot, const QString &component, const QString &object,
                const Window &window, int maxPoints, SeriesHandler done) override;

private:
    QPointer<history::HistoryStore> m_store;
};

} // namespace recorder
