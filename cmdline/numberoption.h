#pragma once

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

// The whole-number options of the command-line tools and drivers, read and
// bounded the same way everywhere.
namespace cli {

// The exit status of a bad command line.
constexpr int kExitUsage = 2;

// The value of option `name` as a whole number from `least` to `most`. Any
// other text ends the program with kExitUsage after one line on stderr that
// names the program (QCoreApplication::applicationName()), the option and
// its bounds.
inline qint64 numberOption(const QCommandLineParser &parser, const QString &name, qint64 least, qint64 most)
{
    bool ok = false;
    const QString text = parser.value(name);
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < least || value > most) {
        std::fprintf(stderr, "%s: --%s expects a whole number from %lld to %lld, got '%s'\n",
                     qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(name), least, most,
                     qUtf8Printable(text));
        std::exit(kExitUsage);
    }
    return value;
}

} // namespace cli
