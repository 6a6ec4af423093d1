#pragma once

#include "zutools/kmrpacket.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace loadtest {

// The requests of a load run and the Reply each must get, by scenario:
//  - Motor: cycles of three, write "inControlA", write "inControlB", read
//    "outControl", over values from a seeded generator, so that every frame
//    read back is known in advance. Consecutive values always differ (the
//    motor component only rebuilds its frame when both inputs changed), and
//    their bit patterns cover the bytes the frame must stuff.
//  - ReadBurst: one write of a long text (printable ASCII, `textBytes` long)
//    into Text4 of "outControl", then, once it is answered, reads of it
//    back to back: each small request asks for the whole text, so a burst of
//    them asks the module for far more bytes than it was sent.
//  - MetaNumbers: writes of one byte into "outControl" under meta numbers
//    that select nothing, each number new (from kFirstUnusedMeta on).
// Every Reply must carry status 0 and result 1. Request ids run from 1 on.
class CommandSchedule
{
public:
    // The motor component of the module, as the module's description names it.
    static constexpr quint32 kMotorComponentId = 0x4AE59024u;
    static constexpr int kRequestsPerCycle = 3;
    static constexpr qint32 kTextMeta = 8;        // Text4
    static constexpr qint32 kFirstUnusedMeta = 32; // above every meta value and mark bit

    enum Scenario {
        Motor,
        ReadBurst,
        MetaNumbers,
    };

    struct Step
    {
        quint32 requestId = 0;
        KMRPacket request;
        QByteArray expectedData; // the frame or text for a read, empty for the writes
        bool afterAnswers = false; // sent only once every earlier request is answered
    };

    explicit CommandSchedule(quint32 seed = 1, Scenario scenario = Motor, int textBytes = 0);

    // The scenario of its name (motor, read-burst, meta-numbers); false for another.
    static bool scenarioByName(const QString &name, Scenario *scenario);

    // The next request of the sequence and what its Reply must carry: status
    // 0, result 1 and this data.
    Step next();

    quint32 lastRequestId() const { return m_requestId; }

private:
    float nextValue(float previous);
    Step nextMotorStep(Step step);

    Scenario m_scenario;
    QByteArray m_text; // ReadBurst: the text written and read back
    quint32 m_random;
    quint32 m_requestId = 0;
    float m_a = 0.0f;
    float m_b = 0.0f;
};

} // namespace loadtest
