// Reader-writer lock construction failures leave nothing allocated: the
// allocator is interposed (heap_hooks.c) to count live blocks and to exhaust
// the heap, and condition creation is failed for real.

#include <gtest/gtest.h>

#include <Port_ThrReaderWriterLock.h>

#include <cerrno>
#include <new>

#include "FaultInjection.h"
#include "heap_hooks.h"

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::ScopedFault;
using Lock = Port_ThrReaderWriterLock;

// The first or the second condition fails: eConditionCreate leaves the
// constructor, and what was built before (the mutex, the first condition)
// has been destroyed and freed.
TEST(ReaderWriterLockHeap, AFailedConditionThrowsAndLeavesNothingAllocated)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    for (long skip : {0L, 1L}) {
        SCOPED_TRACE(skip == 0 ? "first condition" : "second condition");
        const long live = kyr_heap_live();
        const long mutexDestroys = Calls(Fault::eMutexDestroy);
        const long condDestroys = Calls(Fault::eCondDestroy);
        bool thrown = false;
        {
            ScopedFault fault(Fault::eCondInit, EAGAIN, skip, 1);
            try {
                Lock lock;
            } catch (Port_ThrException::Exception e) {
                thrown = e == Port_ThrException::eConditionCreate;
            }
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(kyr_heap_live(), live);
        EXPECT_EQ(Calls(Fault::eMutexDestroy), mutexDestroys + 1);
        EXPECT_EQ(Calls(Fault::eCondDestroy), condDestroys + skip);
    }
}

TEST(ReaderWriterLockHeap, AnExhaustedHeapThrowsBadAllocAndLeavesNothingAllocated)
{
    const long live = kyr_heap_live();
    bool badAlloc = false;
    {
        ScopedHeapExhaustion exhausted;
        try {
            Lock lock(Lock::eReaderPrecedence);
        } catch (const std::bad_alloc&) {
            badAlloc = true;
        }
    }
    EXPECT_TRUE(badAlloc);
    EXPECT_EQ(kyr_heap_live(), live);

    // A lock that was built, and used, is released whole; locking allocates
    // nothing.
    Lock* lock = new Lock;
    const long built = kyr_heap_live();
    ASSERT_EQ(lock->readLock(), Port_ThrStatus::eOk);
    ASSERT_EQ(lock->readUnlock(), Port_ThrStatus::eOk);
    ASSERT_EQ(lock->writeLock(), Port_ThrStatus::eOk);
    ASSERT_EQ(lock->writeUnlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(kyr_heap_live(), built);
    delete lock;
    EXPECT_EQ(kyr_heap_live(), live);
}
