/*
 * Ties a whole-number option's declaration and its reading to one NumberOption, so its name,
 * default and bounds cannot drift apart; a bad value leaves through fail().
 */
#include "cmdline.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace cli {

void fail(int code, const QString &message)
{
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                 qUtf8Printable(message));
    std::exit(code);
}

QCommandLineOption NumberOption::declaration() const
{
    // QString::arg() warns at run time when the text has no place marker, so such a help goes out
    // unchanged.
    const QString text = help.contains(QLatin1String("%1")) ? help.arg(defaultValue) : help;
    return QCommandLineOption(name, text, valueName, QString::number(defaultValue));
}

qint64 NumberOption::value(const QCommandLineParser &parser) const
{
    bool ok = false;
    const QString text = parser.value(name);
    const qint64 number = text.toLongLong(&ok);
    // Without the option, text is the declared default, so that too must lie within the bounds.
    if (!ok || number < least || number > most)
        fail(kExitUsage, QStringLiteral("--%1 expects a whole number from %2 to %3, got '%4'")
                             .arg(name)
                             .arg(least)
                             .arg(most)
                             .arg(text));
    return number;
}

} // namespace cli
