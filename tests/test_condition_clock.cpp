// Timed waits where a condition cannot be bound to the monotonic clock: the
// library waits against real-time deadlines and re-checks the monotonic
// clock, so a wall clock stepped forward cannot end a wait early. Built only
// into libraries that use that fallback.

#include <gtest/gtest.h>

#include <Port_ThrCondition.h>
#include <Port_ThrMutex.h>

#include <cerrno>
#include <chrono>

#include "FaultInjection.h"

using kyr_test::Fault;
using kyr_test::ScopedFault;

// Each native timed wait answering ETIMEDOUT at once is what a wall clock
// stepped forward past every deadline looks like to the library.
TEST(ConditionClock, AWallClockSteppedForwardDoesNotEndAWaitEarly)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Port_ThrMutex mutex;
    Port_ThrCondition condition(&mutex);
    const unsigned int kTimeoutMs = 300;
    const long kSteps = 25;
    ASSERT_EQ(condition.lock(), Port_ThrStatus::eOk);
    const auto start = std::chrono::steady_clock::now();
    int status;
    {
        ScopedFault fault(Fault::eCondTimedWait, ETIMEDOUT, 0, kSteps);
        status = condition.timedWait(kTimeoutMs);
        EXPECT_EQ(kyr_test::Injected(Fault::eCondTimedWait), kSteps) << "the wait gave up before the clock said so";
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(condition.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(status, Port_ThrStatus::eTimedOut);
    EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_LT(waited, std::chrono::milliseconds(kTimeoutMs + 2000));
}
