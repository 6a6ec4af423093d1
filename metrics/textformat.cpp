/*
 * Validates names and turns texts and numbers into the bytes of the exposition format. Metric and
 * label names share one scan that differs only in whether a colon is allowed, and label values and
 * help texts share one escaper that differs only in the double quote.
 */
#include "metrics/textformat.h"

#include <charconv>
#include <cmath>

namespace metrics::textformat {

namespace {

bool isNameStart(QChar c, bool colon)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || (colon && u == ':');
}

bool isNameRest(QChar c, bool colon)
{
    const ushort u = c.unicode();
    return isNameStart(c, colon) || (u >= '0' && u <= '9');
}

// With `colon` set "a:b" passes, without it the name fails at the colon; "9a" fails either way, as
// a digit may not come first.
bool isValidName(const QString &name, bool colon)
{
    if (name.isEmpty() || !isNameStart(name.at(0), colon))
        return false;
    for (int i = 1; i < name.size(); ++i) {
        if (!isNameRest(name.at(i), colon))
            return false;
    }
    return true;
}

QByteArray escape(const QString &text, bool quote)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    // Going byte by byte is sound because every byte of a multi-byte UTF-8 character is 0x80 or
    // above and so matches none of these.
    for (const char c : utf8) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quote && c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// Longer than the longest shortest text of a double ("-2.2250738585072014e-308").
constexpr int kNumberChars = 32;

} // namespace

bool isValidMetricName(const QString &name)
{
    return isValidName(name, true);
}

bool isValidLabelName(const QString &name)
{
    return isValidName(name, false) && !name.startsWith(QLatin1String("__"));
}

QByteArray escapeLabelValue(const QString &value)
{
    return escape(value, true);
}

QByteArray escapeHelp(const QString &help)
{
    return escape(help, false);
}

void appendNumber(QByteArray &out, double value)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    char text[kNumberChars];
    // The longest result has 24 characters, so the buffer suffices. to_chars writes no terminating
    // null, hence the length taken from result.ptr.
    const std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, int(result.ptr - text));
}

QByteArray number(double value)
{
    QByteArray out;
    appendNumber(out, value);
    return out;
}

} // namespace metrics::textformat
