#pragma once

#include "zutools/moduledescription.h"
#include "session/modulelink.h"
#include "interpreter/resultoutput.h"
#include "interpreter/exitcode.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

namespace interpreter {

// `zuhost watch`: prints each change of a component's objects with the time
// it was seen, from the module's events and from reading the readable
// objects at an interval; a value is printed when it differs from the last
// one printed. While the module is away it waits for it; a failed read is
// printed once until it changes. Reads are submitted one after another and
// nothing waits. Holds references to the link and the printer; owns its
// timer.
class WatchCommand : public QObject
{
    Q_OBJECT

public:
    WatchCommand(session::ModuleLink &link, ResultOutput &printer, QObject *parent = nullptr);

    // Looks the component and objects (all of its objects when none are
    // named) up in the module's description and starts; false, with the
    // failure printed, when one is not there.
    bool start(const QString &component, const QStringList &objects, int intervalMs,
               int replyTimeoutMs);
    void stop();

    int intervalMs() const { return m_timer.interval(); }

private:
    struct Watched
    {
        zu::ModuleDescription::Object object;
        bool readable = false;
        bool known = false; // `last` holds a value printed
        QByteArray last;
        QString lastError;
    };

    void poll();
    // Reads the watched objects from `index` on, one after another.
    void readFrom(int index);
    void onEvent(const zu::wire::EventMessage &event);
    void show(Watched &watched, const QByteArray &bytes, const QDateTime &time,
              const QString &source);

    session::ModuleLink &m_link;
    ResultOutput &m_printer;
    zu::ModuleDescription::Component m_component;
    QVector<Watched> m_watched;
    bool m_allObjects = false;
    int m_replyTimeoutMs = session::ModuleLink::kDefaultReplyTimeoutMs;
    QTimer m_timer;
    // A round of reads goes on: the timer firing meanwhile starts none, so
    // that a slow module does not collect reads.
    bool m_roundRunning = false;
};

} // namespace interpreter
