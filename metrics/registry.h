#pragma once

#include "metrics/family.h"
#include "metrics/metricsconstants.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <vector>

namespace metrics {

// The metric families of one process and their rendering in Prometheus'
// text exposition format 0.0.4, in the order they were added. Names and
// label names are checked when a family is added; a family refused gives
// nullptr and says why. The registry counts the label sets its families
// refused for their bounds in PREFIXmetrics_dropped_series_total{family}.
// Owns its families; used from one thread.
class Registry
{
public:
    // `prefix` goes before the name of the registry's own family of dropped
    // series ("zuhost_").
    explicit Registry(const QString &prefix = QString());
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    Counter *addCounter(const QString &name, const QString &help,
                        const QStringList &labelNames = {}, int maxSeries = kDefaultMaxSeries,
                        QString *error = nullptr);
    Gauge *addGauge(const QString &name, const QString &help, const QStringList &labelNames = {},
                    int maxSeries = kDefaultMaxSeries, QString *error = nullptr);
    // `bounds`: the buckets' upper bounds, finite and strictly increasing
    // (+Inf is added).
    Histogram *addHistogram(const QString &name, const QString &help, const QStringList &labelNames,
                            const QVector<double> &bounds, int maxSeries = kDefaultMaxSeries,
                            QString *error = nullptr);

    Family *family(const QString &name) const;
    const Counter *droppedSeries() const { return m_dropped; }
    // Every family, one text reserved once (by the last render's size).
    QByteArray render() const;

private:
    friend class Family;
    bool check(const QString &name, const QStringList &labelNames, int maxSeries,
               QString *error) const;
    template <typename T> T *keep(T *family);
    // A family refused a new label set.
    void noteDropped(const QString &family);

    std::vector<std::unique_ptr<Family>> m_families;
    Counter *m_dropped = nullptr;
    mutable int m_lastRenderBytes = 0;
};

} // namespace metrics
