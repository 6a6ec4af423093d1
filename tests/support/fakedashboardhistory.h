#pragma once

#include "web/dashboardhistory.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>

// A recorded past in memory, for tests and the test server: state changes,
// commands and values as a history store would hold them, answered as it
// answers (a timeline cut to the window, the audit list newest first, a
// series evenly thinned), from the event loop after a delay of choice, or
// held until released, or with an error (an unreachable database). Notes
// what the last query asked for. Lives in, and answers on, its thread.
class FakeDashboardHistory : public QObject, public web::DashboardHistory
{
    Q_OBJECT

public:
    struct Asked
    {
        QString kind; // "timeline", "audit", "series"
        QString robot;
        QString component;
        QString object;
        Window window;
        int limit = 0;
        int points = 0;
    };

    explicit FakeDashboardHistory(QObject *parent = nullptr);

    // Changes of a robot's state, commands and values; any order.
    void addState(const QString &robot, const QString &state, qint64 timeMs);
    void addCommand(const Command &command);
    void addNumber(const QString &robot, const QString &component, const QString &object,
                   qint64 timeMs, double number);
    void addFrame(const QString &robot, const QString &component, const QString &object,
                  qint64 timeMs, const QString &hex);

    // Every answer carries this error (empty: none).
    void setError(const QString &error) { m_error = error; }
    // Answers come after this long (0: the next turn of the event loop; less:
    // before the query returns).
    void setReplyDelay(int ms) { m_delayMs = ms; }
    // Held queries answer only once released.
    void setHolding(bool holding) { m_holding = holding; }
    void releaseHeld();
    int heldCount() const { return m_held.size(); }

    int queries() const { return m_queries; }
    const Asked &lastAsked() const { return m_asked; }

    // A robot with a day of states and a state change every minute, and a
    // day of one value a second, ending at `nowMs`; for the page's timing.
    void fillDay(const QString &robot, const QString &component, const QString &object,
                 qint64 nowMs);

    void timeline(const QString &robot, const Window &window, TimelineHandler done) override;
    void audit(const QString &robot, const Window &window, int limit, AuditHandler done) override;
    void series(const QString &robot, const QString &component, const QString &object,
                const Window &window, int maxPoints, SeriesHandler done) override;

private:
    struct Change
    {
        qint64 timeMs = 0;
        QString state;
    };
    void answer(std::function<void()> call);
    static QString seriesKey(const QString &robot, const QString &component, const QString &object);

    QMap<QString, QVector<Change>> m_states; // by robot, in time order
    QVector<Command> m_commands;             // in time order
    QMap<QString, QVector<Point>> m_series;  // by seriesKey(), in time order
    QString m_error;
    int m_delayMs = 0;
    bool m_holding = false;
    QVector<std::function<void()>> m_held;
    int m_queries = 0;
    Asked m_asked;
};
