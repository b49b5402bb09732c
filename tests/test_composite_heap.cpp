// Construction failures of the barrier and the recursive lock leave nothing
// allocated: the allocator is interposed (heap_hooks.c) to count live blocks
// and to exhaust the heap, and native creation is failed by the fault hooks.

#include <gtest/gtest.h>

#include <Port_ThrBarrier.h>
#include <Port_ThrRecursiveLock.h>

#include <cerrno>
#include <new>

#include "FaultInjection.h"
#include "heap_hooks.h"

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::ScopedFault;

namespace {

enum class Thrown { eNothing, eConditionCreate, eBadBarrierCount, eBadAlloc, eOther };

// Builds and destroys one object; reports what the constructor threw.
// Nothing in here allocates besides the constructor, so it may run with the
// heap exhausted.
template <class Make>
Thrown Construct(Make make)
{
    try {
        make();
        return Thrown::eNothing;
    } catch (Port_ThrException::Exception e) {
        if (e == Port_ThrException::eConditionCreate)
            return Thrown::eConditionCreate;
        if (e == Port_ThrException::eBadBarrierCount)
            return Thrown::eBadBarrierCount;
        return Thrown::eOther;
    } catch (const std::bad_alloc&) {
        return Thrown::eBadAlloc;
    }
}

void MakeBarrier() { delete new Port_ThrBarrier(2); }
void MakeRecursiveLock() { delete new Port_ThrRecursiveLock; }

struct Failure {
    const char* name;
    void (*make)();
    bool exhaustHeap;  // else the native condition creation fails
    Thrown expected;
    long mutexDestroys;  // native mutex destroys on the way out
};

}  // namespace

// Each failure leaves the live block count where it was. When the condition
// fails, the mutex built before it is destroyed natively as well; with the
// heap exhausted the record itself cannot be had, so no mutex was made.
TEST(CompositeHeap, FailedConstructionLeavesNothingAllocated)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    const Failure failures[] = {
        {"barrier, condition creation fails", MakeBarrier, false, Thrown::eConditionCreate, 1},
        {"barrier, heap exhausted", MakeBarrier, true, Thrown::eBadAlloc, 0},
        {"recursive lock, condition creation fails", MakeRecursiveLock, false, Thrown::eConditionCreate, 1},
        {"recursive lock, heap exhausted", MakeRecursiveLock, true, Thrown::eBadAlloc, 0},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        const long live = kyr_heap_live();
        const long destroys = Calls(Fault::eMutexDestroy);
        const long condInits = kyr_test::Injected(Fault::eCondInit);
        Thrown thrown;
        if (f.exhaustHeap) {
            ScopedHeapExhaustion exhausted;
            thrown = Construct(f.make);
        } else {
            ScopedFault fault(Fault::eCondInit, ENOMEM);
            thrown = Construct(f.make);
        }
        EXPECT_EQ(thrown, f.expected);
        EXPECT_EQ(kyr_heap_live(), live);
        EXPECT_EQ(Calls(Fault::eMutexDestroy), destroys + f.mutexDestroys);
        if (!f.exhaustHeap) {
            EXPECT_EQ(kyr_test::Injected(Fault::eCondInit), condInits + 1);
        }
    }
}

// A refused count is refused before anything is allocated or initialised.
TEST(CompositeHeap, BadBarrierCountAllocatesNothing)
{
    const long live = kyr_heap_live();
    const long inits = Calls(Fault::eMutexInit);
    EXPECT_EQ(Construct([] { Port_ThrBarrier barrier(1); }), Thrown::eBadBarrierCount);
    EXPECT_EQ(kyr_heap_live(), live);
    EXPECT_EQ(Calls(Fault::eMutexInit), inits);
}

// Built objects are released whole.
TEST(CompositeHeap, DestructionReleasesEverything)
{
    const long live = kyr_heap_live();
    EXPECT_EQ(Construct(MakeBarrier), Thrown::eNothing);
    EXPECT_EQ(Construct(MakeRecursiveLock), Thrown::eNothing);
    EXPECT_EQ(kyr_heap_live(), live);
}
