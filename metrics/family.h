#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <map>

namespace metrics {

class Registry;

// One metric family of a Registry: its name, help, type and fixed label
// names, and its series, one per set of label values (in the order of the
// label names), kept sorted by them. A new label set past the family's bound
// is refused, counted in the registry's dropped series and logged once; the
// series kept go on. Counter, Gauge and Histogram are its kinds. Owned by
// its registry; used from one thread.
class Family
{
public:
    enum class Kind { Counter, Gauge, Histogram };

    virtual ~Family();
    Family(const Family &) = delete;
    Family &operator=(const Family &) = delete;

    QString name() const { return m_name; }
    Kind kind() const { return m_kind; }
    QStringList labelNames() const { return m_labelNames; }
    int maxSeries() const { return m_maxSeries; }
    int seriesCount() const { return int(m_series.size()); }
    bool contains(const QStringList &labels) const { return m_series.count(labels) > 0; }
    // Label sets refused for the bound.
    quint64 droppedSeries() const { return m_dropped; }

    // Forgets the series of `labels`; false if there was none.
    bool remove(const QStringList &labels);
    // Forgets every series whose label `labelName` has `value` (a robot that
    // left); returns how many.
    int removeMatching(const QString &labelName, const QString &value);
    void clear() { m_series.clear(); }

    // Appends the family's # HELP and # TYPE lines and every series' lines.
    void render(QByteArray &out) const;
    // The lines render() writes, for the registry's first reservation.
    int lineCount() const;

protected:
    struct Series
    {
        QByteArray labels;        // label="value",... escaped, without braces
        double value = 0;         // a counter's or gauge's
        QVector<quint64> buckets; // a histogram's: observations <= each bound
        double sum = 0;
        quint64 count = 0;
    };

    Family(Registry &registry, Kind kind, const QString &name, const QString &help,
           const QStringList &labelNames, int maxSeries);

    // The series of `labels`, made when new and within the bound; nullptr if
    // refused (past the bound, or not one value per label name).
    Series *series(const QStringList &labels);
    const Series *find(const QStringList &labels) const;
    // A new series' extra state (a histogram's buckets).
    virtual void initSeries(Series &series) const { Q_UNUSED(series) }
    // Appends one series' sample lines.
    virtual void renderSeries(QByteArray &out, const Series &series) const = 0;
    virtual int linesPerSeries() const { return 1; }

    QByteArray m_nameBytes;

private:
    Registry &m_registry;
    Kind m_kind;
    QString m_name;
    QByteArray m_header; // # HELP and # TYPE lines
    QStringList m_labelNames;
    int m_maxSeries;
    quint64 m_dropped = 0;
    std::map<QStringList, Series> m_series;
};

// A value that only goes up (a count of events), or is reset by a restart.
class Counter : public Family
{
public:
    // Adds `by` (at least 0, not NaN) to the series of `labels`; false if refused.
    bool increment(const QStringList &labels = {}, double by = 1);
    // 0 for a series not made (yet).
    double value(const QStringList &labels = {}) const;

private:
    friend class Registry;
    using Family::Family;
    void renderSeries(QByteArray &out, const Series &series) const override;
};

// A value that goes up and down (a state, a count of things open).
class Gauge : public Family
{
public:
    bool set(const QStringList &labels, double value);
    double value(const QStringList &labels = {}) const;

private:
    friend class Registry;
    using Family::Family;
    void renderSeries(QByteArray &out, const Series &series) const override;
};

// Observations counted in buckets of fixed upper bounds (the cumulative
// _bucket{le=...} series and +Inf), with their _sum and _count.
class Histogram : public Family
{
public:
    // Counts `value` (not NaN) in the series of `labels`; false if refused.
    bool observe(const QStringList &labels, double value);
    quint64 count(const QStringList &labels = {}) const;
    double sum(const QStringList &labels = {}) const;
    QVector<double> bounds() const { return m_bounds; }

private:
    friend class Registry;
    Histogram(Registry &registry, const QString &name, const QString &help,
              const QStringList &labelNames, int maxSeries, const QVector<double> &bounds);
    void initSeries(Series &series) const override;
    void renderSeries(QByteArray &out, const Series &series) const override;
    int linesPerSeries() const override { return m_bounds.size() + 3; }

    QVector<double> m_bounds;      // strictly increasing, finite
    QVector<QByteArray> m_leTexts; // le="BOUND"} of each bound, then of +Inf
    QByteArray m_sumName;
    QByteArray m_countName;
};

} // namespace metrics
