#include "commandschedule.h"

#include "motor/motorframe.h"
#include "testsupport/testbytes.h"
#include "zutools/zuwire.h"

#include <cstring>

namespace loadtest {

namespace {

// Exponents of the generated floats: normal numbers from about 1e-8 to 1e8,
// so that no value is zero, infinite or NaN.
constexpr quint32 kLowestExponent = 100;
constexpr quint32 kExponentSpan = 55;
constexpr quint32 kMantissaAndSign = 0x807FFFFFu;
constexpr int kExponentShift = 23;

const QString kInputA = QStringLiteral("inControlA");
const QString kInputB = QStringLiteral("inControlB");
const QString kOutput = QStringLiteral("outControl");

using zutest::floatBytes;

} // namespace

CommandSchedule::CommandSchedule(quint32 seed)
    : m_random(seed == 0 ? 1u : seed)
{
}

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
