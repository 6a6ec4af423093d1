#pragma once

#include <QCommandLineOption>
#include <QString>
#include <QtGlobal>

class QCommandLineParser;

// The command line of the tools and the load drivers: their shared exit
// statuses, one way to end with an error, and whole-number options declared
// once (name, help, default and bounds) and read back through that
// declaration, bounded the same way everywhere.
namespace cli {

// Exit statuses every tool and driver gives the same meaning; a program may
// add its own from 3 on.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2; // the command line is wrong

// Ends the program with `code` after one line on stderr that names the
// program (QCoreApplication::applicationName()): "NAME: message".
[[noreturn]] void fail(int code, const QString &message);

// A whole-number option of a command line.
struct NumberOption
{
    QString name;      // without the leading dashes
    QString valueName; // as --help shows it: --name <valueName>
    QString help;      // "%1", if there, stands for the default
    qint64 defaultValue = 0;
    qint64 least = 0;
    qint64 most = 0;

    // The option for QCommandLineParser::addOption(), its help with the
    // default filled in.
    QCommandLineOption declaration() const;
    // The option's value from `least` to `most`. Any other text ends the
    // program with kExitUsage after one line that names the option and its
    // bounds.
    qint64 value(const QCommandLineParser &parser) const;
};

} // namespace cli
