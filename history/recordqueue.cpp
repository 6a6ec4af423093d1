/*
 * Keeps the waiting records in order behind one mutex: push() adds at the back, the writer copies
 * a batch with front() and removes it with popFront() once it is dealt with.
 */
#include "history/recordqueue.h"

#include <QMutexLocker>

namespace history {

bool RecordQueue::push(Record record, int *sizeAfter)
{
    QMutexLocker lock(&m_mutex);
    const bool value = std::holds_alternative<ValueRecord>(record);
    // All kinds count towards one length: with m_maxRecords at 100, a value is refused once 100
    // records wait, a status or command once 400 do. The 64-bit product cannot overflow.
    const qint64 waiting = qint64(m_records.size());
    const bool full = value ? waiting >= m_maxRecords
                            : waiting >= qint64(m_maxRecords) * kOtherRecordsFactor;
    if (full) {
        ++(value ? m_dropped : m_droppedOthers);
        if (sizeAfter)
            *sizeAfter = int(m_records.size());
        return false;
    }
    m_records.push_back(std::move(record));
    if (sizeAfter)
        *sizeAfter = int(m_records.size());
    return true;
}

QVector<Record> RecordQueue::front(int count) const
{
    QMutexLocker lock(&m_mutex);
    QVector<Record> taken;
    const int n = qMin(count, int(m_records.size()));
    taken.reserve(n);
    for (int i = 0; i < n; ++i)
        taken.append(m_records[size_t(i)]);
    return taken;
}

void RecordQueue::popFront(int count)
{
    QMutexLocker lock(&m_mutex);
    const int n = qMin(count, int(m_records.size()));
    m_records.erase(m_records.begin(), m_records.begin() + n);
}

int RecordQueue::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_records.size());
}

} // namespace history
