// The history's queue of records waiting for the database: values dropped
// past its bound, statuses and commands taken past it up to a larger bound
// and dropped past that, each counted, and what was taken kept in order.
#include "history/recordqueue.h"

#include <QtTest>

using history::CommandRecord;
using history::Record;
using history::RecordQueue;
using history::StatusRecord;
using history::ValueRecord;

namespace {

// A record of `kind` (0 value, 1 status, 2 command) at time `ms`.
Record recordOf(int kind, qint64 ms)
{
    const QString robot = QStringLiteral("r");
    if (kind == 0)
        return ValueRecord{robot, QStringLiteral("c"), QStringLiteral("o"), ms, 1.0, QString()};
    if (kind == 1)
        return StatusRecord{robot, QStringLiteral("online"), ms};
    return CommandRecord{robot, ms, QStringLiteral("o"), QStringLiteral("{}"), QStringLiteral("ok"),
                         QString()};
}

} // namespace

class TestRecordQueue : public QObject
{
    Q_OBJECT

private slots:
    void bounds_data();
    void bounds();
};

void TestRecordQueue::bounds_data()
{
    QTest::addColumn<int>("kind"); // 0 value, 1 status, 2 command
    QTest::addColumn<int>("taken");

    constexpr int bound = 8;
    QTest::newRow("values") << 0 << bound;
    QTest::newRow("statuses") << 1 << bound * RecordQueue::kOtherRecordsFactor;
    QTest::newRow("commands") << 2 << bound * RecordQueue::kOtherRecordsFactor;
}

void TestRecordQueue::bounds()
{
    QFETCH(int, kind);
    QFETCH(int, taken);

    constexpr int bound = 8;
    constexpr int pushed = bound * RecordQueue::kOtherRecordsFactor * 2;
    RecordQueue queue(bound);
    for (int i = 0; i < pushed; ++i) {
        int size = 0;
        QCOMPARE(queue.push(recordOf(kind, i), &size), i < taken);
        QCOMPARE(size, qMin(i + 1, taken));
    }
    QCOMPARE(queue.size(), taken);
    QCOMPARE(kind == 0 ? queue.dropped() : queue.droppedOthers(), qint64(pushed - taken));
    QCOMPARE(kind == 0 ? queue.droppedOthers() : queue.dropped(), qint64(0));
    // The first ones are kept, in order.
    const QVector<Record> front = queue.front(2);
    QCOMPARE(front.size(), 2);
    auto timeOf = [](const Record &r) {
        return std::visit([](const auto &x) { return qint64(x.timeMs); }, r);
    };
    QCOMPARE(timeOf(front.at(0)), qint64(0));
    QCOMPARE(timeOf(front.at(1)), qint64(1));
}

QTEST_GUILESS_MAIN(TestRecordQueue)
#include "tst_recordqueue.moc"
