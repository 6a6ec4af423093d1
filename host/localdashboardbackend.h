#pragma once

#include "host/modulesession.h"
#include "web/dashboardbackend.h"
#include "zutools/moduledescription.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <deque>
#include <memory>

namespace host {

// The dashboard's view of the daemon's own module, as one robot: its status
// (online or module-absent, and since when), its description with component
// ids, and the latest value of each object, from the module's events and
// from the results of reads and writes. Requests from the page run through
// the module session as a batch of this front-end, so that no other client's
// requests come in between; after a write the written component's readable
// objects are read back, so that what the module derives from the write (a
// motor frame) follows. All pages share the one front-end, so their requests
// run one after the other, in the order submitted: one batch's ops never mix
// with another's. Holds the session (which must outlive it) and is attached
// to it as one front-end while it exists.
class LocalDashboardBackend : public zu::DashboardBackend
{
    Q_OBJECT

public:
    // `robot` names the one robot (the host's name, as in the fleet);
    // `replyTimeoutMs` bounds each request to the module.
    LocalDashboardBackend(ModuleSession &session, const QString &robot, int replyTimeoutMs,
                          QObject *parent = nullptr);
    ~LocalDashboardBackend() override;

    QString robot() const { return m_robot; }

    QJsonObject snapshot() const override;
    void submit(const QString &robot, const QJsonObject &request, ReplyHandler reply) override;

    // The value shape of one object's bytes (meta value 0): value, type, text
    // and, for a motor frame, frame; without seq and ts.
    static QJsonObject valueJson(const zu::ModuleDescription::Object &object,
                                 const QByteArray &bytes);
    // The bytes a request's "value" stands for, by the object's type and the
    // meta value: a number for a float or an integer, a string as zuhost reads
    // it. False with the reason when it does not fit.
    static bool encodeValue(const zu::ModuleDescription::Object &object, qint32 meta,
                            const QJsonValue &value, QByteArray &out, QString *reason);
    // The reply name of a module's reply status.
    static QString statusName(quint8 wireStatus);

private:
    // One request or batch of the page, run op by op.
    struct Run
    {
        QVector<QJsonObject> ops;
        bool batch = false;
        QJsonArray results;
        ReplyHandler reply;
        int next = 0;
        QSet<quint32> written; // components written: read back when done
        QElapsedTimer waiting; // since submit(), while behind other runs
    };

    QJsonObject status() const;
    void setState(const QString &state);
    void onModuleConnected();
    void onModuleLost();
    void onEvent(const zu::wire::EventMessage &event);
    void onDescriptionChanged();
    void publishValue(quint32 componentId, const QString &objectName, const QByteArray &bytes);
    void readAll(const QSet<quint32> &components);
    // Starts the first waiting run unless one is active.
    void startNext();
    void step(std::shared_ptr<Run> run);
    // Ends the run with `result` of the op that failed as its last result.
    void fail(std::shared_ptr<Run> run, const QJsonObject &result);
    void finish(std::shared_ptr<Run> run, const QJsonObject &reply);
    // Sends one op of the run; its reply goes into the run.
    void runOp(const QJsonObject &op, std::shared_ptr<Run> run);
    // The reply to one op; a value read is also the object's latest value.
    QJsonObject outcomeReply(const RequestOutcome &outcome, const QJsonObject &op);

    ModuleSession &m_session;
    ModuleSession::FrontEndId m_frontEnd = 0;
    // The run holding the session's batch, and those submitted after it; at
    // most the dashboard server's bound of requests it waits for at once.
    std::shared_ptr<Run> m_active;
    std::deque<std::shared_ptr<Run>> m_waiting;
    bool m_starting = false; // inside startNext(): a run that ends at once does not recurse
    QString m_robot;
    int m_replyTimeoutMs;
    QString m_state;
    QDateTime m_since;
    QJsonObject m_description;            // null while no module has connected
    QHash<QString, QJsonObject> m_values; // by "COMPONENT/OBJECT"
    qint64 m_seq = 0;
};

} // namespace host
