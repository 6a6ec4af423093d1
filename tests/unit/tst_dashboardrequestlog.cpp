/*
 * Checks the dashboard's log of requests in three steps: the one-line text made from a request,
 * the number of entries kept, and the length of each entry's texts. requestText() is tested by
 * itself first, as add() uses such a text for an entry's "request". The limits come from the
 * dashboard's constants, so most checks follow when one of them changes.
 */
#include "web/dashboardconstants_p.h"
#include "web/dashboardrequestlog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using web::DashboardRequestLog;

// The request log every page's list shows: the short text of a command, the
// last kRequestLogEntries entries, and each entry's texts within their bounds.
class TestDashboardRequestLog : public QObject
{
    Q_OBJECT

private slots:
    void requestText_data();
    void requestText();
    void keepsTheLastEntries();
    void entryTextsAreBounded();
};

namespace {

// A text that does not parse gives an empty object without a word, so a typing error in a row
// shows up as a wrong log text.
QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Without a reason the member is left out altogether; keepsTheLastEntries relies on that to see
// the log fill in an empty one.
QJsonObject reply(const QString &status, const QString &reason = QString())
{
    QJsonObject object{{"status", status}};
    if (!reason.isEmpty())
        object.insert("reason", reason);
    return object;
}

const QDateTime kTime = QDateTime(QDate(2026, 3, 1), QTime(9, 30, 17, 345), Qt::UTC);

} // namespace

void TestDashboardRequestLog::requestText_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("text");

    QTest::newRow("drive") << QByteArray(R"({"op": "drive", "a": 0.5, "b": -0.25})")
                           << "drive A 0.5, B -0.25";
    // The component goes in front with a colon, and numbers that came as strings are shown as they
    // came, so "-0" keeps its sign.
    QTest::newRow("drive of a component, as strings")
        << QByteArray(R"({"op": "drive", "component": "gorvyMotorControl", "a": "0", "b": "-0"})")
        << "gorvyMotorControl: drive A 0, B -0";
    // 1e40 is too large for a 32-bit float but is still shown: the text tells what was asked for,
    // whether or not it could be done.
    QTest::newRow("drive out of range")
        << QByteArray(R"({"op": "drive", "a": 1e40, "b": 0})") << "drive A 1e+40, B 0";
    QTest::newRow("write") << QByteArray(R"({"op": "write", "component": "gorvyMotorControl",
                                            "object": "inControlA", "value": 0.1})")
                           << "write gorvyMotorControl.inControlA 0.1";
    QTest::newRow("read by id, meta") << QByteArray(R"({"op": "read", "component": 1256558628,
                                                       "object": "outControl", "meta": 5})")
                                      << "read 1256558628.outControl meta 5";
    QTest::newRow("describe") << QByteArray(R"({"op": "describe"})") << "describe";
    // The commands are joined with "; " in their order, and the batch's deadline does not appear.
    QTest::newRow("batch") << QByteArray(R"({"ops": [{"op": "ping"},
        {"op": "read", "component": "c", "object": "o"}], "deadline": "2026-03-01T09:30:17Z"})")
                           << "ping; read c.o";

    QJsonArray many;
    for (int i = 0; i < 64; ++i)
        many.append(QJsonObject{{"op", "read"}, {"component", "c"}, {"object", QString(200, 'o')}});
    // One read takes 207 characters, 7 for "read c." and 200 for the name. The expected text is
    // cut from this first read alone, so kRequestLogTextChars may be at most 208 for the row to
    // hold.
    const QString cut = QStringLiteral("read c.") + QString(200, 'o');
    // The ellipsis is one character and counts towards the limit, hence the - 1.
    QTest::newRow("long batch, cut")
        << QJsonDocument(QJsonObject{{"ops", many}}).toJson()
        << cut.left(web::dashboard::kRequestLogTextChars - 1) + QChar(0x2026);
}

void TestDashboardRequestLog::requestText()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, text);
    QCOMPARE(DashboardRequestLog::requestText(json(request)), text);
}

void TestDashboardRequestLog::keepsTheLastEntries()
{
    DashboardRequestLog log;
    // Seven more than the log keeps, so the seven oldest have to go.
    const int added = web::dashboard::kRequestLogEntries + 7;
    for (int i = 1; i <= added; ++i)
        log.add(quint64(i), kTime, QStringLiteral("robot-%1").arg(i), json(R"({"op": "ping"})"),
                reply("ok"), QStringLiteral("127.0.0.1"));
    QCOMPARE(log.size(), web::dashboard::kRequestLogEntries);
    const QJsonArray entries = log.entries();
    QCOMPARE(entries.size(), web::dashboard::kRequestLogEntries);
    // With ids from 1 on and seven dropped, the oldest entry left has id 8, which is what the
    // formula gives for any limit.
    QCOMPARE(entries.first().toObject().value("id").toInt(), added - entries.size() + 1);
    const QJsonObject last = entries.last().toObject();
    // Compares the whole object, so a member added to the entries has to be added here too.
    // "reason" is an empty string although the reply had none.
    QCOMPARE(last, (QJsonObject{{"id", added},
                                {"time", "2026-03-01T09:30:17.345Z"},
                                {"robot", QStringLiteral("robot-%1").arg(added)},
                                {"request", "ping"},
                                {"status", "ok"},
                                {"reason", ""},
                                {"origin", "127.0.0.1"}}));
}

void TestDashboardRequestLog::entryTextsAreBounded()
{
    // Whatever a request, a robot's reply or a peer holds, an entry stays small.
    DashboardRequestLog log;
    const QString huge(20000, QChar('x'));
    const QJsonObject request{
        {"op", "write"}, {"component", huge}, {"object", huge}, {"value", huge}};
    const QJsonObject entry = log.add(1, kTime, huge, request, reply(huge, huge), huge);
    // The sizes must equal the limits, not just stay below them: a text is cut no shorter than
    // needed, with the ellipsis included.
    QCOMPARE(entry.value("robot").toString().size(), web::dashboard::kMaxNameChars);
    QCOMPARE(entry.value("request").toString().size(), web::dashboard::kRequestLogTextChars);
    QCOMPARE(entry.value("status").toString().size(), web::dashboard::kRequestLogStatusChars);
    QCOMPARE(entry.value("reason").toString().size(), web::dashboard::kRequestLogReasonChars);
    QCOMPARE(entry.value("origin").toString().size(), web::dashboard::kRequestLogOriginChars);
    // Counts bytes of compact JSON, where each ellipsis takes three in UTF-8, so the entry is
    // somewhat larger than its characters suggest. Raising one of the limits may break this check.
    constexpr int kEntryBytes = 1024;
    QVERIFY(QJsonDocument(entry).toJson(QJsonDocument::Compact).size() < kEntryBytes);
    QVERIFY(entry.value("reason").toString().endsWith(QChar(0x2026)));
}

QTEST_GUILESS_MAIN(TestDashboardRequestLog)
#include "tst_dashboardrequestlog.moc"
