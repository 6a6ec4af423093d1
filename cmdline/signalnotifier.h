#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

namespace cli {

// Turns POSIX signals (SIGINT, SIGTERM, SIGHUP) into a Qt signal on the
// event loop, so that a program ends in order (closing its connections)
// rather than where the signal struck. The handler only writes the signal's
// number to a pipe. One instance per process; puts the default handlers back
// when destroyed.
class SignalNotifier : public QObject
{
    Q_OBJECT

public:
    explicit SignalNotifier(const QList<int> &signalNumbers, QObject *parent = nullptr);
    ~SignalNotifier() override;

    bool isValid() const { return m_notifier != nullptr; }

signals:
    void received(int signalNumber);

private:
    void onReadable();

    QList<int> m_signals;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace cli
