#pragma once

#include "history/historyrecords.h"

#include <QMutex>
#include <QVector>

#include <atomic>
#include <deque>
#include <variant>

namespace history {

using Record = std::variant<StatusRecord, CommandRecord, ValueRecord>;

// The records that wait to be written, shared by the caller's thread (which
// appends) and the store's writer thread (which takes from the front once
// they are stored). Bounded: past maxRecords a value is dropped and counted;
// statuses and commands are taken up to kOtherRecordsFactor times that (a
// database down for long, with a peer that flaps, must not exhaust memory),
// and dropped and counted past it. Thread-safe; owned by the store.
class RecordQueue
{
public:
    static constexpr int kOtherRecordsFactor = 4;

    explicit RecordQueue(int maxRecords) : m_maxRecords(maxRecords) {}

    // Appends the record; false when it was dropped for the bound.
    // `sizeAfter`: the records waiting then.
    bool push(Record record, int *sizeAfter = nullptr);
    // Copies of the first `count` records (fewer when fewer wait).
    QVector<Record> front(int count) const;
    // Removes the first `count` records (those written).
    void popFront(int count);
    int size() const;
    // Values dropped since the queue was made.
    qint64 dropped() const { return m_dropped.load(); }
    // Statuses and commands dropped since the queue was made (past the larger bound).
    qint64 droppedOthers() const { return m_droppedOthers.load(); }
    // Records the database refused although it answered (a text it cannot
    // store), taken out of the queue so that the rest goes on.
    void noteRejected() { ++m_rejected; }
    qint64 rejected() const { return m_rejected.load(); }
    // Attempts to reach the database that failed, since the queue was made.
    void noteFailedAttempt() { ++m_failedAttempts; }
    qint64 failedAttempts() const { return m_failedAttempts.load(); }

private:
    mutable QMutex m_mutex;
    std::deque<Record> m_records;
    const int m_maxRecords;
    std::atomic<qint64> m_dropped{0};
    std::atomic<qint64> m_droppedOthers{0};
    std::atomic<qint64> m_rejected{0};
    std::atomic<qint64> m_failedAttempts{0};
};

} // namespace history
