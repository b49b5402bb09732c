// Condition construction failures leave nothing allocated: the allocator is
// interposed (heap_hooks.c) to count live blocks and to exhaust the heap.

#include <gtest/gtest.h>

#include <Port_ThrCondition.h>
#include <Port_ThrMutex.h>

#include <cerrno>
#include <new>

#include "FaultInjection.h"
#include "heap_hooks.h"

using kyr_test::Fault;
using kyr_test::ScopedFault;

TEST(ConditionHeap, FailedNativeCreationLeavesNothingAllocated)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Port_ThrMutex mutex;
    const long live = kyr_heap_live();
    bool thrown = false;
    {
        ScopedFault fault(Fault::eCondInit, EAGAIN);
        try {
            Port_ThrCondition condition(&mutex);
        } catch (Port_ThrException::Exception e) {
            thrown = e == Port_ThrException::eConditionCreate;
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(kyr_test::Injected(Fault::eCondInit), 1);
    EXPECT_EQ(kyr_heap_live(), live);
}

TEST(ConditionHeap, ExhaustedHeapThrowsBadAllocAndLeavesNothingAllocated)
{
    Port_ThrMutex mutex;
    const long live = kyr_heap_live();
    bool badAlloc = false;
    {
        ScopedHeapExhaustion exhausted;
        try {
            Port_ThrCondition condition(&mutex);
        } catch (const std::bad_alloc&) {
            badAlloc = true;
        }
    }
    EXPECT_TRUE(badAlloc);
    EXPECT_EQ(kyr_heap_live(), live);

    // And a condition that was built is released whole.
    delete new Port_ThrCondition(&mutex);
    EXPECT_EQ(kyr_heap_live(), live);
}
