/*
 * Follows the objects of one component and prints their changes, which arrive in two ways: by
 * reads in timed rounds and by events the module sends. start() resolves the names, fills the list
 * of watched objects, then connects to the link and starts the timer. poll() opens a round, and
 * readFrom() submits one read at a time, the reply to each leading on to the next readable object.
 * Both ways meet in show(), which keeps the last bytes of each object so that an unchanged read
 * prints nothing.
 */
#include "interpreter/watchcommand.h"

#include "interpreter/commandinterpreter.h"
#include "zutools/objectbase.h"

#include <QPointer>

namespace interpreter {

WatchCommand::WatchCommand(session::ModuleLink &link, ResultOutput &printer, QObject *parent)
    : QObject(parent), m_link(link), m_printer(printer)
{
    connect(&m_timer, &QTimer::timeout, this, &WatchCommand::poll);
}

// An empty `objects` means the whole component. On an unknown name the error is printed and false
// returned before this call has connected anything or started the timer.
bool WatchCommand::start(const QString &component, const QStringList &objects, int intervalMs,
                         int replyTimeoutMs)
{
    const zu::ModuleDescription &description = m_link.description();
    const zu::ModuleDescription::Component *found = description.findComponent(component);
    if (!found) {
        m_printer.error(
            kExitUsage,
            CommandInterpreter::noComponentMessage(component, description, m_link.moduleName()));
        return false;
    }
    // A copy, so the watch does not hold a pointer into the description that belongs to the link.
    m_component = *found;
    m_allObjects = objects.isEmpty();
    m_watched.clear();
    auto watch = [this](const zu::ModuleDescription::Object &object) {
        Watched watched;
        watched.object = object;
        // An object that cannot be read stays in the list for the sake of its events; readFrom()
        // passes over it.
        watched.readable = object.flags & ObjectBase::Readable;
        m_watched.append(watched);
    };
    if (m_allObjects) {
        for (const zu::ModuleDescription::Object &object : m_component.objects)
            watch(object);
    }
    for (const QString &name : objects) {
        const zu::ModuleDescription::Object *object = m_component.findObject(name);
        if (!object) {
            m_printer.error(interpreter::kExitUsage,
                            CommandInterpreter::noObjectMessage(name, m_component));
            return false;
        }
        watch(*object);
    }
    // An object named that cannot be read: said once, so that a watch that
    // stays silent is not taken for a module that never changes.
    for (const Watched &watched : qAsConst(m_watched)) {
        // When no objects were named, nobody asked for the unreadable ones in particular, so they
        // get no note.
        if (m_allObjects || watched.readable)
            continue;
        m_printer.note(CommandInterpreter::report(m_component, watched.object, ObjectBase::Value, {}),
                       core::Status::NotReadable,
                       QStringLiteral("%1.%2 is %3: watch cannot read it and shows only the "
                                      "events the module sends for it")
                           .arg(zu::valueformat::printable(m_component.name),
                                zu::valueformat::printable(watched.object.name),
                                watched.object.flags & ObjectBase::Writable
                                    ? QStringLiteral("write-only")
                                    : QStringLiteral("not readable")));
    }
    m_replyTimeoutMs = replyTimeoutMs;
    // The unique connection keeps a second start() without a stop() from printing each event
    // twice.
    connect(&m_link, &session::ModuleLink::eventReceived, this, &WatchCommand::onEvent,
            Qt::UniqueConnection);
    m_link.setEventsWanted(true);
    m_timer.start(intervalMs);
    // The timer first fires after a full interval, so the first round is started by hand. It must
    // come after m_timer.start(), because readFrom() ends the round when the timer is not active.
    poll();
    return true;
}

void WatchCommand::stop()
{
    // A read already submitted is not cancelled. Its reply is still handled, and readFrom() then
    // finds the timer stopped and closes the round.
    m_timer.stop();
    disconnect(&m_link, &session::ModuleLink::eventReceived, this, &WatchCommand::onEvent);
}

void WatchCommand::poll()
{
    // A tick during a round is dropped, not queued. With an interval of 100 ms and a round of 250
    // ms, the ticks at 100 and 200 do nothing and the one at 300 starts the next round.
    if (m_roundRunning || !m_link.isModuleConnected())
        return;
    m_roundRunning = true;
    readFrom(0);
}

void WatchCommand::readFrom(int index)
{
    while (index < m_watched.size() && !m_watched.at(index).readable)
        ++index;
    if (index >= m_watched.size() || !m_link.isModuleConnected() || !m_timer.isActive()) {
        // Wherever a round ends the flag has to be cleared, or poll() would never start another.
        m_roundRunning = false;
        return;
    }
    const QString name = m_watched.at(index).object.name;
    const QPointer<WatchCommand> self(this);
    m_link.submit(
        core::ModuleRequest::read(m_component.id, name, ObjectBase::Value, m_replyTimeoutMs),
        [self, index, name](const session::RequestOutcome &outcome) {
            if (!self)
                return;
            WatchCommand &watch = *self;
            // start() may have refilled the list while the read was under way, so the index is
            // checked again before use.
            if (index >= watch.m_watched.size()) {
                watch.m_roundRunning = false;
                return;
            }
            Watched &watched = watch.m_watched[index];
            if (outcome.ok()) {
                // Forgotten after a good read, so that the same error is reported again if it
                // comes back.
                watched.lastError.clear();
                watch.show(watched, outcome.reply.data, QDateTime::currentDateTime(),
                           QStringLiteral("read"));
                watch.readFrom(index + 1);
                return;
            }
            if (outcome.kind == session::RequestOutcome::ModuleLost) {
                watch.m_roundRunning = false; // said once, by the module's loss
                return;
            }
            const QString error =
                outcome.kind == session::RequestOutcome::Replied
                    ? QStringLiteral("%1.%2: the module refused the read (%3)")
                          .arg(zu::valueformat::printable(watch.m_component.name),
                               zu::valueformat::printable(name),
                               ResultOutput::statusName(outcome.reply.status))
                    : QStringLiteral("%1.%2: %3")
                          .arg(zu::valueformat::printable(watch.m_component.name),
                               zu::valueformat::printable(name), outcome.error);
            // An error that repeats round after round is printed once. The round goes on either
            // way, so one failing object does not keep the others from being read.
            if (error != watched.lastError) {
                watched.lastError = error;
                watch.m_printer.error(
                    outcome.kind == session::RequestOutcome::Replied   ? interpreter::kExitRefused
                    : outcome.kind == session::RequestOutcome::TimedOut ? interpreter::kExitTimeout
                    : outcome.kind == session::RequestOutcome::RobotUnavailable
                        ? interpreter::kExitRobot
                        : interpreter::kExitDaemon,
                    error);
            }
            watch.readFrom(index + 1);
        });
}

void WatchCommand::onEvent(const zu::wire::EventMessage &event)
{
    if (event.componentId != m_component.id)
        return;
    const QDateTime time = m_link.lastEventTime();
    for (Watched &watched : m_watched) {
        if (watched.object.name == event.objectName) {
            show(watched, event.value, time, QStringLiteral("event"));
            return;
        }
    }
    // The name is not in the list. With named objects the event was not asked for; with the whole
    // component it is shown.
    if (!m_allObjects)
        return;
    // One of the component's own objects (its description, id, instance name).
    m_printer.change(CommandInterpreter::eventReport(m_link.description(), event), time,
                     QStringLiteral("event"));
}

void WatchCommand::show(Watched &watched, const QByteArray &bytes, const QDateTime &time,
                        const QString &source)
{
    // An event always tells of a change; a read only when the value differs.
    if (source == QLatin1String("read") && watched.known && watched.last == bytes)
        return;
    // Events are remembered too, so the next read that finds the same bytes stays silent. Until
    // `known` is set the first read is always printed, even when its value is empty.
    watched.known = true;
    watched.last = bytes;
    m_printer.change(CommandInterpreter::report(m_component, watched.object, ObjectBase::Value, bytes),
                     time, source);
}

} // namespace interpreter
