/*
 * Checks the metrics library piece by piece and through the text a Registry renders. Most tests
 * are pairs: a _data slot fills a table, and the slot of the same name runs once per row, fetching
 * the columns by name and type. Registries are local to a test run, so no family or series carries
 * over. A refused family comes back as null with a warning, and a refused sample as false.
 * Expected warnings are announced with ignoreMessage() before the call that logs them, because an
 * announced message that does not come fails the test.
 */
#include "metrics/registry.h"
#include "metrics/textformat.h"

#include <QtTest>

#include <cfloat>
#include <cmath>
#include <limits>

using metrics::Registry;

// The metrics library: numbers, names and escaping as Prometheus' text
// format 0.0.4 has them, each kind of family rendered, histogram buckets,
// and the bound on a family's series.
class TestMetrics : public QObject
{
    Q_OBJECT

private slots:
    void numberText_data();
    void numberText();
    void metricNames_data();
    void metricNames();
    void labelNames_data();
    void labelNames();
    void histogramBoundsChecked_data();
    void histogramBoundsChecked();
    void escaping_data();
    void escaping();
    void rendering_data();
    void rendering();
    void histogramBuckets_data();
    void histogramBuckets();
    void refusedValues();
    void seriesBound();
    void removeMatching();
};

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A registry's text without its own family of dropped series.
QByteArray renderFamilies(const Registry &registry)
{
    // Relies on the registry's own family being rendered first: the text is cut at the next
    // family's HELP line.
    QByteArray text = registry.render();
    // This is the name under a registry without a prefix. With the prefix "zuhost_" the family is
    // called zuhost_metrics_dropped_series_total, and this search would not find it.
    const int start = text.indexOf("# HELP metrics_dropped_series_total");
    // The leading newline ties the match to the start of a line, and the mid() below skips it
    // again, so the result begins with "# HELP". With no other family the result is empty.
    const int end = text.indexOf("\n# HELP", start + 1);
    return end < 0 ? QByteArray() : text.mid(end + 1);
}

} // namespace

void TestMetrics::numberText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("zero") << 0.0 << QByteArray("0");
    QTest::newRow("integer") << 3.0 << QByteArray("3");
    QTest::newRow("negative") << -1.5 << QByteArray("-1.5");
    QTest::newRow("tenth") << 0.1 << QByteArray("0.1");
    QTest::newRow("third") << 1.0 / 3 << QByteArray("0.3333333333333333");
    // Sixteen integer digits stay in plain notation, while 1e21 in the next row takes an exponent.
    QTest::newRow("2^53") << 9007199254740992.0 << QByteArray("9007199254740992");
    QTest::newRow("large") << 1e21 << QByteArray("1e+21");
    QTest::newRow("small") << 1.5e-7 << QByteArray("1.5e-07");
    QTest::newRow("max") << DBL_MAX << QByteArray("1.7976931348623157e+308");
    // The smallest positive double. One digit is enough to read it back, so no longer expansion is
    // wanted.
    QTest::newRow("denormal") << 5e-324 << QByteArray("5e-324");
    // Six significant digits, a common default, would give 1.76723e+09 and lose both the seconds
    // and the fraction.
    QTest::newRow("timestamp") << 1767225600.25 << QByteArray("1767225600.25");
    QTest::newRow("NaN") << kNaN << QByteArray("NaN");
    QTest::newRow("+Inf") << kInf << QByteArray("+Inf");
    QTest::newRow("-Inf") << -kInf << QByteArray("-Inf");
}

void TestMetrics::numberText()
{
    QFETCH(double, value);
    QFETCH(QByteArray, text);
    QCOMPARE(metrics::textformat::number(value), text);
    // NaN equals nothing, itself included, so the way back is checked for finite values only.
    if (std::isfinite(value)) { // reads back as the same double
        bool ok = false;
        QCOMPARE(text.toDouble(&ok), value);
        QVERIFY(ok);
    }
}

void TestMetrics::metricNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "zuhost_pages_open" << true;
    // Colons are allowed in metric names but not in label names, where labelNames_data() has "a:b"
    // refused.
    QTest::newRow("colon") << "job:zuhost_commands:rate5m" << true;
    QTest::newRow("leading underscore") << "_x" << true;
    QTest::newRow("leading colon") << ":x" << true;
    QTest::newRow("digits after") << "x9" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("leading digit") << "9x" << false;
    QTest::newRow("dash") << "zuhost-pages" << false;
    QTest::newRow("dot") << "zuhost.pages" << false;
    QTest::newRow("blank") << "zuhost pages" << false;
    QTest::newRow("brace") << "x{a=\"b\"}" << false;
    // The two bytes are the UTF-8 form of a single letter outside ASCII, so a check for letters in
    // the Unicode sense would wrongly let it through.
    QTest::newRow("non-ASCII") << QString::fromUtf8("z\xc3\xbc") << false;
}

// Puts the name through the validator and then through the three kinds of family, which must agree
// with it.
void TestMetrics::metricNames()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(metrics::textformat::isValidMetricName(name), valid);
    // A name can be taken only once in a registry, so the gauge needs another one than the
    // counter, and the histogram below gets a third.
    Registry registry, other;
    QString error;
    // One announcement covers one message, and each of the three add calls below logs its own.
    if (!valid) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not a metric name"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not a metric name"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not a metric name"));
    }
    // The default bound is spelled out only to reach the error parameter behind it.
    QCOMPARE(registry.addCounter(name, "help", {}, metrics::kDefaultMaxSeries, &error) != nullptr,
             valid);
    QCOMPARE(error.isEmpty(), valid);
    QCOMPARE(registry.family(name) != nullptr, valid);
    QCOMPARE(other.addGauge(name, "help") != nullptr, valid);
    // The temporary registry lives until the end of the full expression, so the pointer is tested
    // while its owner exists.
    QCOMPARE(Registry().addHistogram(name, "help", {}, {1}) != nullptr, valid);
    if (valid) { // a name is one family's
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exists already"));
        // The name is held by a counter here, so being of another kind does not help the gauge.
        QVERIFY(!registry.addGauge(name, "again"));
    }
}

void TestMetrics::labelNames_data()
{
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::newRow("none") << QStringList() << QString();
    QTest::newRow("two") << QStringList{"robot", "state"} << QString();
    QTest::newRow("underscore") << QStringList{"_robot"} << QString();
    // Two leading underscores are refused, while the single one of "_robot" above is accepted.
    QTest::newRow("reserved") << QStringList{"__name__"} << "is not a label name";
    QTest::newRow("colon") << QStringList{"a:b"} << "is not a label name";
    QTest::newRow("leading digit") << QStringList{"1a"} << "is not a label name";
    QTest::newRow("empty") << QStringList{""} << "is not a label name";
    QTest::newRow("twice") << QStringList{"robot", "robot"} << "named twice";
}

void TestMetrics::labelNames()
{
    QFETCH(QStringList, labels);
    QFETCH(QString, error);
    Registry registry;
    QString why;
    // The same text serves as a pattern here and as a plain substring further down, so the error
    // column must stay free of characters special to regular expressions.
    if (!error.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(error));
    metrics::Gauge *gauge =
        registry.addGauge("zuhost_x", "help", labels, metrics::kDefaultMaxSeries, &why);
    QCOMPARE(gauge != nullptr, error.isEmpty());
    QVERIFY2(why.contains(error), qPrintable(why));
}

void TestMetrics::histogramBoundsChecked_data()
{
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QVector<double>>("bounds");
    QTest::addColumn<bool>("valid");
    QTest::newRow("increasing") << QStringList{"robot"} << QVector<double>{0.1, 1, 10} << true;
    // Without bounds every observation falls into the +Inf bucket, which the histogram adds by
    // itself.
    QTest::newRow("none: +Inf alone") << QStringList() << QVector<double>() << true;
    QTest::newRow("negative first") << QStringList() << QVector<double>{-1, 0} << true;
    // Bounds must increase strictly; two equal ones would make two buckets with the same le.
    QTest::newRow("equal") << QStringList() << QVector<double>{1, 1} << false;
    QTest::newRow("decreasing") << QStringList() << QVector<double>{2, 1} << false;
    // The +Inf bucket is already supplied, so a caller may not name it as well.
    QTest::newRow("infinite") << QStringList() << QVector<double>{1, kInf} << false;
    // A single bound has no neighbour to be compared with, so checking the order alone would not
    // catch this NaN.
    QTest::newRow("NaN") << QStringList() << QVector<double>{kNaN} << false;
    // Bucket lines carry their bound in a label called le, so a label of the caller's with that
    // name would appear twice on a line.
    QTest::newRow("label le") << QStringList{"le"} << QVector<double>{1} << false;
}

void TestMetrics::histogramBoundsChecked()
{
    QFETCH(QStringList, labels);
    QFETCH(QVector<double>, bounds);
    QFETCH(bool, valid);
    Registry registry;
    if (!valid)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("histogram zuhost_h"));
    QCOMPARE(registry.addHistogram("zuhost_h", "help", labels, bounds) != nullptr, valid);
}

void TestMetrics::escaping_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("label"); // between the quotes
    QTest::addColumn<QByteArray>("help");
    QTest::newRow("plain") << "robot-1" << QByteArray("robot-1") << QByteArray("robot-1");
    QTest::newRow("backslash") << "a\\b" << QByteArray("a\\\\b") << QByteArray("a\\\\b");
    // Help text is not enclosed in quotes, so there a quote stays as it is; only the label escapes
    // it.
    QTest::newRow("quote") << "say \"hi\"" << QByteArray("say \\\"hi\\\"")
                           << QByteArray("say \"hi\"");
    QTest::newRow("newline") << "a\nb" << QByteArray("a\\nb") << QByteArray("a\\nb");
    // Backslash, quote and newline become six characters in a label and five in help. Backslashes
    // have to be handled first or in a single pass: replacing the newline first would have the
    // backslash of its \n doubled afterwards.
    QTest::newRow("all, in a row") << "\\\"\n"
                                   << QByteArray("\\\\\\\"\\n") << QByteArray("\\\\\"\\n");
    // The literal is split because a hex escape takes as many hex digits as follow: unsplit, the b
    // of "bot" would be read as part of \xb6.
    QTest::newRow("UTF-8") << QString::fromUtf8("r\xc3\xb6"
                                                "bot")
                           << QByteArray("r\xc3\xb6"
                                         "bot")
                           << QByteArray("r\xc3\xb6"
                                         "bot");
    // Inside the quotes, braces, commas and equals signs end nothing, so only the quote needs
    // escaping.
    QTest::newRow("braces and comma")
        << "a},b=\"" << QByteArray("a},b=\\\"") << QByteArray("a},b=\"");
}

void TestMetrics::escaping()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, label);
    QFETCH(QByteArray, help);
    QCOMPARE(metrics::textformat::escapeLabelValue(value), label);
    QCOMPARE(metrics::textformat::escapeHelp(value), help);

    Registry registry;
    // The value doubles as the help text, so one rendering covers both kinds of escaping.
    metrics::Gauge *gauge = registry.addGauge("zuhost_g", value, {"robot"});
    QVERIFY(gauge->set({value}, 1));
    QCOMPARE(renderFamilies(registry), "# HELP zuhost_g " + help +
                                           "\n# TYPE zuhost_g gauge\nzuhost_g{robot=\"" + label +
                                           "\"} 1\n");
}

void TestMetrics::rendering_data()
{
    // The kind travels as an int, a type the test table knows without registration, and is cast
    // back in rendering().
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("counter") << int(metrics::Family::Kind::Counter)
                             << QByteArray("# HELP zuhost_x Things.\n"
                                           "# TYPE zuhost_x counter\n"
                                           "zuhost_x{robot=\"a\",op=\"read\"} 2\n"
                                           "zuhost_x{robot=\"b\",op=\"drive\"} 0.5\n");
    QTest::newRow("gauge") << int(metrics::Family::Kind::Gauge)
                           << QByteArray("# HELP zuhost_x Things.\n"
                                         "# TYPE zuhost_x gauge\n"
                                         "zuhost_x{robot=\"a\",op=\"read\"} -Inf\n"
                                         "zuhost_x{robot=\"b\",op=\"drive\"} NaN\n");
    // Buckets are cumulative. For a/read the observations 0.005 and 2 give 1, 1 and 2: the first
    // is counted in every bucket, the second only in +Inf. Their sum is 2.005.
    QTest::newRow("histogram") << int(metrics::Family::Kind::Histogram)
                               << QByteArray(
                                      "# HELP zuhost_x Things.\n"
                                      "# TYPE zuhost_x histogram\n"
                                      "zuhost_x_bucket{robot=\"a\",op=\"read\",le=\"0.005\"} 1\n"
                                      "zuhost_x_bucket{robot=\"a\",op=\"read\",le=\"1\"} 1\n"
                                      "zuhost_x_bucket{robot=\"a\",op=\"read\",le=\"+Inf\"} 2\n"
                                      "zuhost_x_sum{robot=\"a\",op=\"read\"} 2.005\n"
                                      "zuhost_x_count{robot=\"a\",op=\"read\"} 2\n"
                                      "zuhost_x_bucket{robot=\"b\",op=\"drive\",le=\"0.005\"} 0\n"
                                      "zuhost_x_bucket{robot=\"b\",op=\"drive\",le=\"1\"} 1\n"
                                      "zuhost_x_bucket{robot=\"b\",op=\"drive\",le=\"+Inf\"} 1\n"
                                      "zuhost_x_sum{robot=\"b\",op=\"drive\"} 0.5\n"
                                      "zuhost_x_count{robot=\"b\",op=\"drive\"} 1\n");
}

void TestMetrics::rendering()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, text);
    Registry registry;
    const QStringList labels{"robot", "op"};
    // Made in the other order: the series come sorted by their labels.
    switch (metrics::Family::Kind(kind)) {
    case metrics::Family::Kind::Counter: {
        metrics::Counter *counter = registry.addCounter("zuhost_x", "Things.", labels);
        QVERIFY(counter->increment({"b", "drive"}, 0.5));
        // The amount defaults to 1, so the two calls make the 2 expected in the text.
        QVERIFY(counter->increment({"a", "read"}));
        QVERIFY(counter->increment({"a", "read"}));
        QCOMPARE(counter->value({"a", "read"}), 2.0);
        break;
    }
    case metrics::Family::Kind::Gauge: {
        metrics::Gauge *gauge = registry.addGauge("zuhost_x", "Things.", labels);
        QVERIFY(gauge->set({"b", "drive"}, kNaN));
        // Overwritten by the next call: a gauge keeps the last value set and does not add up.
        QVERIFY(gauge->set({"a", "read"}, 7));
        QVERIFY(gauge->set({"a", "read"}, -kInf));
        break;
    }
    case metrics::Family::Kind::Histogram: {
        metrics::Histogram *histogram =
            registry.addHistogram("zuhost_x", "Things.", labels, {0.005, 1});
        QVERIFY(histogram->observe({"b", "drive"}, 0.5));
        QVERIFY(histogram->observe({"a", "read"}, 0.005)); // a bound is in its bucket
        QVERIFY(histogram->observe({"a", "read"}, 2));
        break;
    }
    }
    QCOMPARE(renderFamilies(registry), text);
    // A family without series says what it is all the same; unlabelled ones too.
    metrics::Gauge *open = registry.addGauge("zuhost_open", "Open.");
    registry.addCounter("zuhost_never_total", "None yet.", {"reason"});
    QVERIFY(open->set({}, 3));
    // Only the end is compared, because the registry's own family comes first in the full text.
    QVERIFY(registry.render().endsWith(
        text + "# HELP zuhost_open Open.\n# TYPE zuhost_open gauge\nzuhost_open 3\n"
               "# HELP zuhost_never_total None yet.\n# TYPE zuhost_never_total counter\n"));
}

void TestMetrics::histogramBuckets_data()
{
    QTest::addColumn<QVector<double>>("observations");
    QTest::addColumn<QVector<quint64>>("buckets"); // le 0.01, 0.1, 1, +Inf
    QTest::newRow("none") << QVector<double>() << QVector<quint64>{0, 0, 0, 0};
    QTest::newRow("one small") << QVector<double>{0.001} << QVector<quint64>{1, 1, 1, 1};
    // Bounds are inclusive: 0.01 counts from the first bucket, 0.1 from the second and 1 from the
    // third, giving 1, 2, 3, and +Inf adds nothing.
    QTest::newRow("on the bounds") << QVector<double>{0.01, 0.1, 1} << QVector<quint64>{1, 2, 3, 3};
    QTest::newRow("above all") << QVector<double>{5, 1e9} << QVector<quint64>{0, 0, 0, 2};
    // Unlike NaN, which refusedValues() shows refused, infinity is a valid observation; it makes
    // the sum +Inf.
    QTest::newRow("+Inf") << QVector<double>{kInf} << QVector<quint64>{0, 0, 0, 1};
    // A negative value lies below the lowest bound, so it counts in all four buckets.
    QTest::newRow("negative") << QVector<double>{-1} << QVector<quint64>{1, 1, 1, 1};
    // The values are unsorted on purpose of the count: 0.005 enters at the first bucket, 0.05 at
    // the second, 0.5 at the third and 50 at +Inf.
    QTest::newRow("spread") << QVector<double>{0.05, 0.5, 0.005, 50}
                            << QVector<quint64>{1, 2, 3, 4};
}

void TestMetrics::histogramBuckets()
{
    QFETCH(QVector<double>, observations);
    QFETCH(QVector<quint64>, buckets);
    Registry registry;
    metrics::Histogram *histogram = registry.addHistogram("h", "help", {}, {0.01, 0.1, 1});
    double sum = 0;
    for (const double value : observations) {
        QVERIFY(histogram->observe({}, value));
        // Added in the order of observation, since floating-point rounding depends on the order
        // and the sum is compared as exact text.
        sum += value;
    }
    // Even an unlabelled histogram has no series before its first observation, so there are no
    // bucket lines to look for.
    if (observations.isEmpty()) {
        QVERIFY(!histogram->contains({}));
        return;
    }
    const QByteArray text = registry.render();
    const QByteArrayList les{"0.01", "0.1", "1", "+Inf"};
    for (int i = 0; i < les.size(); ++i) {
        // The newlines at both ends make it match a whole line; without the last one, a count of 1
        // would also match 10.
        const QByteArray line =
            "\nh_bucket{le=\"" + les.at(i) + "\"} " + QByteArray::number(buckets.at(i)) + '\n';
        QVERIFY2(text.contains(line), text.constData());
    }
    QVERIFY(text.contains("\nh_sum " + metrics::textformat::number(sum) + '\n'));
    QVERIFY(text.contains("\nh_count " + QByteArray::number(observations.size()) + '\n'));
    QCOMPARE(histogram->count(), quint64(observations.size()));
}

void TestMetrics::refusedValues()
{
    Registry registry;
    metrics::Counter *counter = registry.addCounter("c_total", "help", {"a"});
    metrics::Histogram *histogram = registry.addHistogram("h", "help", {"a"}, {1});
    QVERIFY(!counter->increment({"x"}, -1)); // a counter goes up only
    QVERIFY(!counter->increment({"x"}, kNaN));
    QVERIFY(!counter->increment({"x", "y"})); // one value per label name
    QVERIFY(!counter->increment({}));
    QVERIFY(!histogram->observe({"x"}, kNaN));
    // Refused calls must leave nothing behind, not even an empty series for the label "x".
    QCOMPARE(counter->seriesCount(), 0);
    QCOMPARE(histogram->seriesCount(), 0);
    // Zero is allowed although it changes no value: it makes the series appear before its first
    // event.
    QVERIFY(counter->increment({"x"}, 0)); // a series at 0
    QCOMPARE(counter->seriesCount(), 1);
}

void TestMetrics::seriesBound()
{
    // The prefix goes in front of the registry's own family, hence the longer name in the warning
    // and the text below.
    Registry registry(QStringLiteral("zuhost_"));
    constexpr int kBound = 3;
    metrics::Gauge *gauge = registry.addGauge("zuhost_g", "help", {"robot"}, kBound);
    for (int i = 0; i < kBound; ++i)
        QVERIFY(gauge->set({QString::number(i)}, i));
    // Past the bound: refused, counted, logged once; the series kept go on.
    QTest::ignoreMessage(QtWarningMsg,
                         "metrics: zuhost_g refuses new label sets past its bound of 3 series "
                         "(counted in zuhost_metrics_dropped_series_total)");
    QVERIFY(!gauge->set({"new"}, 1));
    QVERIFY(!gauge->set({"newer"}, 1));
    // The bound concerns new label sets only; one already held can still be updated when the
    // family is full.
    QVERIFY(gauge->set({"0"}, 10));
    QCOMPARE(gauge->value({"0"}), 10.0);
    QCOMPARE(gauge->seriesCount(), kBound);
    // Two refused calls with two different label sets make 2.
    QCOMPARE(gauge->droppedSeries(), quint64(2));
    const QByteArray text = registry.render();
    QVERIFY2(text.contains("\nzuhost_metrics_dropped_series_total{family=\"zuhost_g\"} 2\n"),
             text.constData());
    QVERIFY(!text.contains("newer"));
    // A series removed makes room.
    QVERIFY(gauge->remove({"1"}));
    // The first call took the series out, so a second finds nothing and returns false.
    QVERIFY(!gauge->remove({"1"}));
    // Two series are left after the removal, so this is the third. That "new" was refused before
    // is not held against it.
    QVERIFY(gauge->set({"new"}, 1));
    QVERIFY(gauge->contains({"new"}));
}

void TestMetrics::removeMatching()
{
    Registry registry;
    metrics::Counter *counter = registry.addCounter("c_total", "help", {"robot", "op"});
    QVERIFY(counter->increment({"r1", "read"}));
    QVERIFY(counter->increment({"r1", "drive"}));
    QVERIFY(counter->increment({"r2", "read"}));
    QVERIFY(counter->increment({"read", "r1"})); // the value under another label stays
    // Both series with robot="r1" go, whatever their op.
    QCOMPARE(counter->removeMatching("robot", "r1"), 2);
    QCOMPARE(counter->removeMatching("robot", "r1"), 0);
    // An unknown label name matches nothing and gives 0.
    QCOMPARE(counter->removeMatching("nolabel", "r2"), 0);
    QCOMPARE(counter->seriesCount(), 2);
    QVERIFY(counter->contains({"r2", "read"}));
    QVERIFY(counter->contains({"read", "r1"}));
}

QTEST_GUILESS_MAIN(TestMetrics)
#include "tst_metrics.moc"
