#pragma once

#include "zutools/kmrpacket.h"

#include <QByteArray>
#include <QtGlobal>

namespace loadtest {

// The requests of a load run and the Reply each must get: cycles of three,
// write "inControlA", write "inControlB", read "outControl", over values
// from a seeded generator, so that every frame read back is known in
// advance. Consecutive values always differ (the motor component only
// rebuilds its frame when both inputs changed), and their bit patterns
// cover the bytes the frame must stuff. Request ids run from 1 on.
class CommandSchedule
{
public:
    // The motor component of the module, as the module's description names it.
    static constexpr quint32 kMotorComponentId = 0x4AE59024u;
    static constexpr int kRequestsPerCycle = 3;

    struct Step
    {
        quint32 requestId = 0;
        KMRPacket request;
        QByteArray expectedData; // the frame for the read, empty for the writes
    };

    explicit CommandSchedule(quint32 seed = 1);

    // The next request of the sequence and what its Reply must carry: status
    // 0, result 1 and this data.
    Step next();

    quint32 lastRequestId() const { return m_requestId; }

private:
    float nextValue(float previous);

    quint32 m_random;
    quint32 m_requestId = 0;
    float m_a = 0.0f;
    float m_b = 0.0f;
};

} // namespace loadtest
