#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

namespace zuhost {

// Standard input (a pipe, or a terminal without line editing) as lines,
// read as they come with the event loop running in between. Each line goes
// to `onLine`, which returns kGoOn or the exit code that ends the run
// (QCoreApplication::exit); at the end of the input a last line without a
// newline still runs, and the run ends. No further input is taken while a
// line runs, so that commands run one after another. Owns its notifier.
class StdinLines : public QObject
{
    Q_OBJECT

public:
    using LineHandler = std::function<int(const QString &line)>;

    explicit StdinLines(LineHandler onLine, QObject *parent = nullptr);

    void start();

private:
    void readInput();

    LineHandler m_onLine;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_input; // standard input not yet ended by a newline
};

} // namespace zuhost
