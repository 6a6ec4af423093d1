/*
 * Produces a repeatable sequence of encoded requests, each paired with the data its answer must
 * bring back. next() numbers a step and builds it, leaving the Motor scenario to nextMotorStep(),
 * which remembers the two floats last written so that the read after them can be predicted.
 * Generator state, request counter and remembered floats all advance from call to call, so steps
 * must be sent in the order they are produced. The same seed, scenario and text length give the
 * same sequence again.
 */
#include "commandschedule.h"

#include "motor/motorframe.h"
#include "tests/support/testbytes.h"
#include "zutools/zuwire.h"

#include <cstring>
#include <utility>

namespace loadtest {

namespace {

// Exponents of the generated floats: normal numbers from about 1e-8 to 1e8,
// so that no value is zero, infinite or NaN.
constexpr quint32 kLowestExponent = 100;
// Biased exponents run from 100 to 154, that is 2^-27 to 2^27, clear of the reserved fields 0 and
// 255.
constexpr quint32 kExponentSpan = 55;
constexpr quint32 kMantissaAndSign = 0x807FFFFFu;
constexpr int kExponentShift = 23;

// ReadBurst text: the printable ASCII characters over and over, so that the
// bytes read back are the bytes written.
constexpr int kFirstPrintable = 0x21;
constexpr int kPrintableSpan = 0x7E - kFirstPrintable + 1;
// MetaNumbers: distinct numbers from kFirstUnusedMeta up to the largest qint32.
constexpr quint32 kUnusedMetaSpan = quint32(0x7FFFFFFF) - quint32(CommandSchedule::kFirstUnusedMeta) + 1;

const QString kInputA = QStringLiteral("inControlA");
const QString kInputB = QStringLiteral("inControlB");
const QString kOutput = QStringLiteral("outControl");

using zutest::floatBytes;

} // namespace

// A zero seed becomes 1, because xorshift maps zero to zero and would repeat one value for ever.
CommandSchedule::CommandSchedule(quint32 seed, Scenario scenario, int textBytes)
    : m_scenario(scenario)
    , m_random(seed == 0 ? 1u : seed)
{
    if (scenario == ReadBurst) {
        m_text.resize(textBytes);
        for (int i = 0; i < textBytes; ++i)
            m_text[i] = char(kFirstPrintable + i % kPrintableSpan);
    }
}

bool CommandSchedule::scenarioByName(const QString &name, Scenario *scenario)
{
    const struct
    {
        const char *name;
        Scenario scenario;
    } names[] = {{"motor", Motor}, {"read-burst", ReadBurst}, {"meta-numbers", MetaNumbers}};
    for (const auto &entry : names) {
        if (name == QLatin1String(entry.name)) {
            *scenario = entry.scenario;
            return true;
        }
    }
    return false;
}

// The top eight bits choose the exponent: 200 gives 100 + 200 % 55 = 135, a magnitude from 256 up
// to 512.
float CommandSchedule::nextValue(float previous)
{
    // xorshift32
    m_random ^= m_random << 13;
    m_random ^= m_random >> 17;
    m_random ^= m_random << 5;
    quint32 bits = (m_random & kMantissaAndSign)
        | ((kLowestExponent + (m_random >> 24) % kExponentSpan) << kExponentShift);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    if (std::memcmp(&value, &previous, sizeof(value)) == 0) {
        // Flipping the lowest mantissa bit makes the value differ while the exponent stays in
        // range.
        bits ^= 1u;
        std::memcpy(&value, &bits, sizeof(value));
    }
    return value;
}

CommandSchedule::Step CommandSchedule::next()
{
    using namespace zu::wire;
    Step step;
    step.requestId = ++m_requestId;
    switch (m_scenario) {
    case Motor:
        return nextMotorStep(std::move(step));
    case ReadBurst:
        if (step.requestId == 1) {
            step.request = encodeWrite(
                WriteMessage{step.requestId, kMotorComponentId, kOutput, kTextMeta, m_text});
        } else {
            step.request =
                encodeRead(ReadMessage{step.requestId, kMotorComponentId, kOutput, kTextMeta});
            step.expectedData = m_text;
            step.afterAnswers = step.requestId == 2; // the burst starts once the text is in
        }
        return step;
    case MetaNumbers:
        // Request 1 uses meta 32, request 2 uses 33; the modulo wraps before the number leaves
        // qint32. The payload is the id's low byte.
        step.request = encodeWrite(
            WriteMessage{step.requestId, kMotorComponentId, kOutput,
                         qint32(kFirstUnusedMeta + (step.requestId - 1) % kUnusedMetaSpan),
                         QByteArray(1, char(step.requestId))});
        return step;
    }
    return step;
}

CommandSchedule::Step CommandSchedule::nextMotorStep(Step step)
{
    using namespace zu::wire;
    // next() has already raised the id, so ids 1, 2, 3 select cases 0, 1, 2 and id 4 writes A
    // again.
    switch ((m_requestId - 1) % kRequestsPerCycle) {
    case 0:
        m_a = nextValue(m_a);
        step.request = encodeWrite(WriteMessage{step.requestId, kMotorComponentId, kInputA, 0, floatBytes(m_a)});
        break;
    case 1:
        m_b = nextValue(m_b);
        step.request = encodeWrite(WriteMessage{step.requestId, kMotorComponentId, kInputB, 0, floatBytes(m_b)});
        break;
    default:
        step.request = encodeRead(ReadMessage{step.requestId, kMotorComponentId, kOutput, 0});
        step.expectedData = motor::encodeFrame(m_a, m_b);
        break;
    }
    return step;
}

} // namespace loadtest
