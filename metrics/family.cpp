/*
 * Keeps labelled metric values in memory and writes them out as text samples. Updates go through
 * series(), which finds the label set's entry or creates it while the family is below its bound;
 * reads go through find(), which creates nothing. render() copies the header built in the
 * constructor, then lets the subclass write each series in the map's sorted order. Label text is
 * escaped once, when a series is created, and reused by later renders.
 */
#include "metrics/family.h"

#include "metrics/registry.h"
#include "metrics/textformat.h"

#include <cmath>

namespace metrics {

namespace {

const char *typeName(Family::Kind kind)
{
    switch (kind) {
    case Family::Kind::Counter:
        return "counter";
    case Family::Kind::Gauge:
        return "gauge";
    case Family::Kind::Histogram:
        return "histogram";
    }
    return "untyped";
}

// NAME{LABELS} VALUE, or NAME VALUE without labels.
void appendSample(QByteArray &out, const QByteArray &name, const QByteArray &labels, double value)
{
    out += name;
    if (!labels.isEmpty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    textformat::appendNumber(out, value);
    out += '\n';
}

} // namespace

Family::Family(Registry &registry, Kind kind, const QString &name, const QString &help,
               const QStringList &labelNames, int maxSeries)
    : m_nameBytes(name.toUtf8()), m_registry(registry), m_kind(kind), m_name(name),
      m_labelNames(labelNames), m_maxSeries(maxSeries)
{
    m_header = "# HELP " + m_nameBytes + ' ' + textformat::escapeHelp(help) + "\n# TYPE " +
               m_nameBytes + ' ' + typeName(kind) + '\n';
}

Family::~Family() = default;

// A removed series frees its place under m_maxSeries. If the same labels are updated later, they
// start again from zero as a new series.
bool Family::remove(const QStringList &labels)
{
    return m_series.erase(labels) > 0;
}

int Family::removeMatching(const QString &labelName, const QString &value)
{
    const int index = m_labelNames.indexOf(labelName);
    if (index < 0)
        return 0;
    int removed = 0;
    for (auto it = m_series.begin(); it != m_series.end();) {
        // The index is in range for every key because series() stores only label lists as long as
        // m_labelNames. Going on from the iterator erase() returns avoids stepping from a deleted
        // node.
        if (it->first.at(index) == value) {
            it = m_series.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

Family::Series *Family::series(const QStringList &labels)
{
    if (labels.size() != m_labelNames.size())
        return nullptr;
    const auto it = m_series.find(labels);
    if (it != m_series.end())
        return &it->second;
    // Checked only after the lookup failed, so a full family still updates the series it has. Each
    // refused call raises m_dropped, even when the same label set is tried again.
    if (int(m_series.size()) >= m_maxSeries) {
        ++m_dropped;
        m_registry.noteDropped(m_name);
        return nullptr;
    }
    // Label names robot and state with the values r1 and idle give robot="r1",state="idle". The
    // braces are left out so that a histogram can append its own le label.
    Series made;
    for (int i = 0; i < labels.size(); ++i) {
        if (i > 0)
            made.labels += ',';
        made.labels +=
            m_labelNames.at(i).toUtf8() + "=\"" + textformat::escapeLabelValue(labels.at(i)) + '"';
    }
    initSeries(made);
    // Map nodes do not move when others are inserted, so the returned pointer holds until this
    // series is removed or the family cleared.
    return &m_series.emplace(labels, std::move(made)).first->second;
}

const Family::Series *Family::find(const QStringList &labels) const
{
    const auto it = m_series.find(labels);
    return it == m_series.end() ? nullptr : &it->second;
}

void Family::render(QByteArray &out) const
{
    out += m_header;
    for (const auto &entry : m_series)
        renderSeries(out, entry.second);
}

int Family::lineCount() const
{
    // Two header lines plus the lines of each series: a histogram with 3 bounds writes 6 per
    // series, so two series make 14.
    return 2 + int(m_series.size()) * linesPerSeries();
}

// --- Counter -----------------------------------------------------------------

bool Counter::increment(const QStringList &labels, double by)
{
    // Tested before series(), so a refused amount creates no series. Zero passes and makes the
    // series appear with the value 0.
    if (!(by >= 0)) // negative or NaN
        return false;
    Series *s = series(labels);
    if (!s)
        return false;
    s->value += by;
    return true;
}

double Counter::value(const QStringList &labels) const
{
    const Series *s = find(labels);
    return s ? s->value : 0;
}

void Counter::renderSeries(QByteArray &out, const Series &series) const
{
    appendSample(out, m_nameBytes, series.labels, series.value);
}

// --- Gauge -------------------------------------------------------------------

bool Gauge::set(const QStringList &labels, double value)
{
    Series *s = series(labels);
    if (!s)
        return false;
    s->value = value;
    return true;
}

double Gauge::value(const QStringList &labels) const
{
    const Series *s = find(labels);
    return s ? s->value : 0;
}

void Gauge::renderSeries(QByteArray &out, const Series &series) const
{
    appendSample(out, m_nameBytes, series.labels, series.value);
}

// --- Histogram ---------------------------------------------------------------

Histogram::Histogram(Registry &registry, const QString &name, const QString &help,
                     const QStringList &labelNames, int maxSeries, const QVector<double> &bounds)
    : Family(registry, Kind::Histogram, name, help, labelNames, maxSeries), m_bounds(bounds),
      m_sumName(m_nameBytes + "_sum"), m_countName(m_nameBytes + "_count")
{
    for (const double bound : bounds)
        m_leTexts.append("le=\"" + textformat::number(bound) + "\"}");
    // This extra entry makes the list one longer than m_bounds, which the last pass of the loop in
    // renderSeries() relies on.
    m_leTexts.append("le=\"+Inf\"}");
}

void Histogram::initSeries(Series &series) const
{
    // Sizes the buckets before observe() indexes them. There is none for +Inf, as the total count
    // serves for it.
    series.buckets.fill(0, m_bounds.size());
}

bool Histogram::observe(const QStringList &labels, double value)
{
    // NaN would fail every bound comparison and turn the sum into NaN for good.
    if (std::isnan(value))
        return false;
    Series *s = series(labels);
    if (!s)
        return false;
    // Buckets are cumulative, so there is no break at the first match. With bounds 1, 5 and 10,
    // the value 3 raises the last two, while 20 raises none and shows only in count.
    for (int i = 0; i < m_bounds.size(); ++i) {
        if (value <= m_bounds.at(i))
            ++s->buckets[i];
    }
    s->sum += value;
    ++s->count;
    return true;
}

quint64 Histogram::count(const QStringList &labels) const
{
    const Series *s = find(labels);
    return s ? s->count : 0;
}

double Histogram::sum(const QStringList &labels) const
{
    const Series *s = find(labels);
    return s ? s->sum : 0;
}

void Histogram::renderSeries(QByteArray &out, const Series &series) const
{
    // Runs one step past the bounds: the last pass writes the +Inf bucket from series.count, so it
    // equals the _count sample.
    for (int i = 0; i <= m_bounds.size(); ++i) {
        out += m_nameBytes;
        out += "_bucket{";
        if (!series.labels.isEmpty()) {
            out += series.labels;
            out += ',';
        }
        out += m_leTexts.at(i);
        out += ' ';
        textformat::appendNumber(out,
                                 double(i < m_bounds.size() ? series.buckets.at(i) : series.count));
        out += '\n';
    }
    appendSample(out, m_sumName, series.labels, series.sum);
    appendSample(out, m_countName, series.labels, double(series.count));
}

} // namespace metrics
