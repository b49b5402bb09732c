// The mutex reserve with the heap really exhausted: the allocator is
// interposed (heap_hooks.c) so that every malloc answers null for a while.
// Each test starts from a reserve that no earlier test left in use.

#include <gtest/gtest.h>

#include <Port_ThrMutex.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "FaultInjection.h"
#include "Reexecute.h"
#include "Port_ThrMutexImp.h"
#include "heap_hooks.h"

namespace {

constexpr int kSlots = MutexCache::eSlotCount;

// Mutex objects live here, not on the heap, so that constructing them while
// the heap is exhausted allocates nothing but their records.
struct MutexStorage {
    alignas(Port_ThrMutex) unsigned char mBytes[kSlots + 1][sizeof(Port_ThrMutex)];
    Port_ThrMutex* at(int i) { return reinterpret_cast<Port_ThrMutex*>(mBytes[i]); }
};

MutexStorage gStorage;

// The record of the mutex constructed last: its native object is the
// record's first field, and the hooks saw its address.
void* LastRecord()
{
    static_assert(offsetof(Port_ThrMutexImp, mMutex) == 0, "the native mutex is the record's first field");
    return kyr_fault_last_mutex_init();
}

void* Slot(int i)
{
    return &MutexCache::mArray[i];
}

bool InReserve(const void* p)
{
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= reinterpret_cast<std::uintptr_t>(Slot(0)) && a < reinterpret_cast<std::uintptr_t>(Slot(kSlots));
}

// Every slot free, linked in order: a reserve as the module built it.
bool ReserveIsFresh()
{
    if (MutexCache::mpHead != Slot(0))
        return false;
    for (int i = 0; i < kSlots; ++i) {
        void* link;
        std::memcpy(&link, Slot(i), sizeof link);
        if (link != (i + 1 < kSlots ? Slot(i + 1) : nullptr))
            return false;
    }
    return true;
}

}  // namespace

TEST(MutexReserve, HooksAreLive)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    const long refused = kyr_heap_refused();
    {
        ScopedHeapExhaustion exhausted;
        void* p = std::malloc(16);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_GT(kyr_heap_refused(), refused);
}

// With the heap exhausted, 256 mutexes come from the reserve in slot order,
// each one usable; a destroyed reserve record is the next one handed out.
TEST(MutexReserve, HandsOutEverySlotInOrderThenReusesTheLastFreed)
{
    ASSERT_TRUE(ReserveIsFresh());
    void* records[kSlots];
    int lockStatus[kSlots];
    long refusedByLocking = 0;
    void* reused;
    void* reusedAgain;
    {
        ScopedHeapExhaustion exhausted;
        for (int i = 0; i < kSlots; ++i) {
            new (gStorage.at(i)) Port_ThrMutex;
            records[i] = LastRecord();
            // Locking and unlocking never ask the heap for anything.
            const long refused = kyr_heap_refused();
            lockStatus[i] = gStorage.at(i)->lock() | gStorage.at(i)->unlock() | gStorage.at(i)->trylock()
                            | gStorage.at(i)->unlock();
            refusedByLocking += kyr_heap_refused() - refused;
        }
        gStorage.at(100)->~Port_ThrMutex();
        new (gStorage.at(100)) Port_ThrMutex;
        reused = LastRecord();

        gStorage.at(7)->~Port_ThrMutex();
        gStorage.at(200)->~Port_ThrMutex();
        new (gStorage.at(200)) Port_ThrMutex;  // takes slot 200, freed last
        reusedAgain = LastRecord();
        new (gStorage.at(7)) Port_ThrMutex;
    }
    for (int i = 0; i < kSlots; ++i) {
        ASSERT_EQ(records[i], Slot(i)) << "mutex " << i;
        ASSERT_EQ(lockStatus[i], Port_ThrStatus::eOk) << "mutex " << i;
    }
    EXPECT_EQ(refusedByLocking, 0);
    EXPECT_EQ(MutexCache::mpHead, nullptr);
    EXPECT_EQ(reused, Slot(100));
    EXPECT_EQ(reusedAgain, Slot(200));

    // Reserve records go back to the reserve, never to the heap's free.
    for (int i = kSlots - 1; i >= 0; --i) {
        gStorage.at(i)->~Port_ThrMutex();
        EXPECT_EQ(MutexCache::mpHead, Slot(i));
        EXPECT_FALSE(InReserve(kyr_heap_last_freed()));
    }
    EXPECT_TRUE(ReserveIsFresh()) << "freed in reverse order, the list is rebuilt as it started";
}

// A heap record goes back to the heap and never touches the reserve.
TEST(MutexReserve, HeapRecordsGoBackToTheHeap)
{
    ASSERT_TRUE(ReserveIsFresh());
    const long live = kyr_heap_live();
    Port_ThrMutex* mutex = new (gStorage.at(0)) Port_ThrMutex;
    void* record = LastRecord();
    EXPECT_FALSE(InReserve(record));
    EXPECT_EQ(kyr_heap_live(), live + 1);
    mutex->~Port_ThrMutex();
    EXPECT_EQ(kyr_heap_last_freed(), record);
    EXPECT_EQ(kyr_heap_live(), live);
    EXPECT_TRUE(ReserveIsFresh());
}

// Records taken while the heap was exhausted and freed after it recovered
// still go back to the reserve; new records come from the heap again.
TEST(MutexReserve, OriginDecidesWhereARecordReturns)
{
    ASSERT_TRUE(ReserveIsFresh());
    Port_ThrMutex* reserved;
    {
        ScopedHeapExhaustion exhausted;
        reserved = new (gStorage.at(0)) Port_ThrMutex;
    }
    void* reservedRecord = LastRecord();
    Port_ThrMutex* heaped = new (gStorage.at(1)) Port_ThrMutex;
    void* heapRecord = LastRecord();
    EXPECT_EQ(reservedRecord, Slot(0));
    EXPECT_FALSE(InReserve(heapRecord));
    EXPECT_EQ(MutexCache::mpHead, Slot(1));

    heaped->~Port_ThrMutex();
    EXPECT_EQ(MutexCache::mpHead, Slot(1));
    reserved->~Port_ThrMutex();
    EXPECT_TRUE(ReserveIsFresh());
}

// With the heap and all 256 slots exhausted, the next mutex aborts the
// process: there is no status and no exception to give. The child starts
// from a reserve no test left in use in either style: a re-executed one
// from a fresh process, a forked one from this process, whose reserve is
// fresh (checked first).
// How abort() ends a process: by SIGABRT, or on Windows with the C run
// time's exit status 3.
#if defined(_WIN32)
testing::ExitedWithCode Aborted()
{
    return testing::ExitedWithCode(3);
}
#else
testing::KilledBySignal Aborted()
{
    return testing::KilledBySignal(SIGABRT);
}
#endif

TEST(MutexReserveDeathTest, TheMutexAfterTheLastSlotAborts)
{
    ASSERT_TRUE(ReserveIsFresh());
    if (kyr_test::CanReexecute()) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    } else {
        std::printf("this process cannot start its own executable again: the death test forks without it\n");
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    EXPECT_EXIT(
        {
            kyr_heap_exhaust(1);
            for (int i = 0; i < kSlots; ++i)
                new (gStorage.at(i)) Port_ThrMutex;
            std::fputs("reserve used up\n", stderr);
            new (gStorage.at(kSlots)) Port_ThrMutex;
            kyr_heap_exhaust(0);
            std::fputs("the mutex after the last slot was created\n", stderr);
            std::_Exit(0);
        },
        Aborted(), "reserve used up");
    EXPECT_TRUE(ReserveIsFresh()) << "the death test ran in a child process";
}
