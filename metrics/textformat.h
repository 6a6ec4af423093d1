#pragma once

#include <QByteArray>
#include <QString>

// The pieces of Prometheus' text exposition format 0.0.4 that need care:
// names, label values, help texts and numbers.
namespace metrics::textformat {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool isValidMetricName(const QString &name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (reserved by Prometheus).
bool isValidLabelName(const QString &name);
// A label value between its double quotes: backslash, double quote and
// newline escaped, UTF-8.
QByteArray escapeLabelValue(const QString &value);
// A # HELP text: backslash and newline escaped, UTF-8.
QByteArray escapeHelp(const QString &help);
// A sample's value as Prometheus parses it: "NaN", "+Inf", "-Inf", else the
// shortest text that reads back as the same double ("0.1", "1e+21", "3").
void appendNumber(QByteArray &out, double value);
QByteArray number(double value);

} // namespace metrics::textformat
