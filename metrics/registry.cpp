/*
 * Checks and builds metric families, stores them in the order they were added, and joins their
 * text on request. Each add method runs check() before it constructs anything and passes the new
 * family to keep(), so a refusal leaves the registry unchanged. The constructor takes the same
 * path for the counter of dropped series, which, once accepted, renders first and uses one of the
 * kMaxFamilies places. Refused label sets reach that counter through noteDropped().
 */
#include "metrics/registry.h"

#include "metrics/textformat.h"

#include <QSet>
#include <QtDebug>

#include <cmath>

namespace metrics {

namespace {

// Logs the reason even when the caller passed no `error`, and returns false in every case so that
// check() can return the call directly.
bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    qWarning("metrics: %s", qPrintable(why));
    return false;
}

} // namespace

Registry::Registry(const QString &prefix)
{
    // The bound kMaxFamilies leaves room for one series per family the registry can hold. A prefix
    // that makes the name invalid leaves m_dropped null, and noteDropped() then does nothing.
    m_dropped = addCounter(prefix + QStringLiteral("metrics_dropped_series_total"),
                           QStringLiteral("Label sets refused by a metric family past its bound "
                                          "of series."),
                           {QStringLiteral("family")}, kMaxFamilies);
}

Registry::~Registry() = default;

bool Registry::check(const QString &name, const QStringList &labelNames, int maxSeries,
                     QString *error) const
{
    if (!textformat::isValidMetricName(name))
        return fail(
            error,
            QStringLiteral("'%1' is not a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*)").arg(name));
    if (family(name))
        return fail(error, QStringLiteral("a metric family named %1 exists already").arg(name));
    if (int(m_families.size()) >= kMaxFamilies)
        return fail(error, QStringLiteral("metric family %1 refused: a registry holds at most %2")
                               .arg(name)
                               .arg(kMaxFamilies));
    if (maxSeries < 1)
        return fail(error, QStringLiteral("metric family %1 has no room for a series").arg(name));
    QSet<QString> seen;
    for (const QString &label : labelNames) {
        // The label is not validated yet and may itself contain "%2"; the two-argument arg() fills
        // both places in one pass, so such text is not substituted again.
        if (!textformat::isValidLabelName(label))
            return fail(error,
                        QStringLiteral("'%1' of %2 is not a label name ([a-zA-Z_][a-zA-Z0-9_]*, "
                                       "not starting with __)")
                            .arg(label, name));
        if (seen.contains(label))
            return fail(error, QStringLiteral("label %1 of %2 named twice").arg(label, name));
        seen.insert(label);
    }
    return true;
}

template <typename T> T *Registry::keep(T *family)
{
    // The vector holds pointers, so its growth moves only those, and the address returned here
    // stays valid as long as the registry lives.
    m_families.emplace_back(family);
    return family;
}

Counter *Registry::addCounter(const QString &name, const QString &help,
                              const QStringList &labelNames, int maxSeries, QString *error)
{
    if (!check(name, labelNames, maxSeries, error))
        return nullptr;
    return keep(new Counter(*this, Family::Kind::Counter, name, help, labelNames, maxSeries));
}

Gauge *Registry::addGauge(const QString &name, const QString &help, const QStringList &labelNames,
                          int maxSeries, QString *error)
{
    if (!check(name, labelNames, maxSeries, error))
        return nullptr;
    return keep(new Gauge(*this, Family::Kind::Gauge, name, help, labelNames, maxSeries));
}

Histogram *Registry::addHistogram(const QString &name, const QString &help,
                                  const QStringList &labelNames, const QVector<double> &bounds,
                                  int maxSeries, QString *error)
{
    if (!check(name, labelNames, maxSeries, error))
        return nullptr;
    // Prometheus marks each histogram bucket with its upper bound in the label le, so a caller's
    // own le would clash with it.
    if (labelNames.contains(QStringLiteral("le"))) {
        fail(error, QStringLiteral("histogram %1 cannot have a label le").arg(name));
        return nullptr;
    }
    for (int i = 0; i < bounds.size(); ++i) {
        // Equal neighbours fail as well: {0.1, 0.5, 0.5} is refused at i = 2. An empty list
        // passes.
        if (!std::isfinite(bounds.at(i)) || (i > 0 && !(bounds.at(i) > bounds.at(i - 1)))) {
            fail(error, QStringLiteral("the bounds of histogram %1 are not finite and strictly "
                                       "increasing")
                            .arg(name));
            return nullptr;
        }
    }
    return keep(new Histogram(*this, name, help, labelNames, maxSeries, bounds));
}

Family *Registry::family(const QString &name) const
{
    for (const auto &family : m_families) {
        if (family->name() == name)
            return family.get();
    }
    return nullptr;
}

void Registry::noteDropped(const QString &family)
{
    // The counter's own family is left out, so a refusal there cannot lead back into this method.
    if (!m_dropped || family == m_dropped->name())
        return;
    // A count still at zero marks the family's first refusal, which keeps the warning from
    // repeating; it has to be read before the increment. `family` must name a registered family,
    // since the lookup's result is dereferenced.
    if (m_dropped->value({family}) == 0)
        qWarning("metrics: %s refuses new label sets past its bound of %d series (counted in %s)",
                 qPrintable(family), this->family(family)->maxSeries(),
                 qPrintable(m_dropped->name()));
    m_dropped->increment({family});
}

QByteArray Registry::render() const
{
    int reserve = 0;
    // After a render of 8000 bytes the next one reserves 9000. Before the first, ten lines reserve
    // 960. Either is only a guess: the array still grows if the text is longer.
    if (m_lastRenderBytes > 0) {
        reserve = m_lastRenderBytes + m_lastRenderBytes / kRenderSlackDivisor;
    } else {
        for (const auto &family : m_families)
            reserve += family->lineCount() * kGuessedLineBytes;
    }
    QByteArray out;
    out.reserve(reserve);
    for (const auto &family : m_families)
        family->render(out);
    m_lastRenderBytes = out.size();
    return out;
}

} // namespace metrics
