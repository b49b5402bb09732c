// The thread-specific data slot: per-thread values, the end-of-thread
// routine, and native failures for real.

#include <gtest/gtest.h>

#include <Port_ThrThreadDataHelper.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "FaultInjection.h"
#include "TestSupport.h"

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::ScopedFault;
namespace {

using kyr_test::Signal;

// What the end-of-thread routine saw.
std::atomic<int> gRoutineCalls{0};
std::atomic<void*> gRoutineValue{nullptr};

// Runs on the ending thread, hence the atomics. The value is stored before the count rises, so a
// reader that sees the new count also sees the value that belongs to it.
void Routine(void* value)
{
    gRoutineValue.store(value);
    gRoutineCalls.fetch_add(1);
}

// Only the addresses matter, as two distinct non-null pointers; the integers are never read or
// written.
int gFirst, gSecond;

}  // namespace

TEST(ThreadDataFaults, HooksFireForTheLibrarysKeys)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    const long creates = Calls(Fault::eKeyCreate);
    const long sets = Calls(Fault::eSetSpecific);
    Port_ThrThreadDataHelper slot;
    // The counts were read before the slot existed, so the differences cover its construction and
    // this one store, whatever ran earlier in the process.
    slot.setData(&gFirst);
    EXPECT_EQ(Calls(Fault::eKeyCreate), creates + 1);
    EXPECT_EQ(Calls(Fault::eSetSpecific), sets + 1);
}

TEST(ThreadData, EachThreadSeesOnlyItsOwnValue)
{
    Port_ThrThreadDataHelper slot;
    Port_ThrThreadDataHelper otherSlot;
    EXPECT_EQ(slot.getData(), nullptr);
    slot.setData(&gFirst);

    // Each result starts at a value the checks below reject, so a lambda that failed to assign one
    // could not pass by accident.
    void* seenBefore = &gFirst;
    void* seenAfter = nullptr;
    void* otherSlotSeen = &gFirst;
    std::thread other([&] {
        seenBefore = slot.getData();
        slot.setData(&gSecond);
        seenAfter = slot.getData();
        otherSlotSeen = otherSlot.getData();
    });
    // The join must come before the checks: the lambda writes plain locals, and only the join
    // orders those writes before the reads here.
    other.join();
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, &gSecond);
    EXPECT_EQ(otherSlotSeen, nullptr);  // slots are independent
    EXPECT_EQ(slot.getData(), &gFirst);
    EXPECT_EQ(otherSlot.getData(), nullptr);
}

// The routine runs once, in the ending thread and so before its join
// returns, for the value the thread last stored if that is not null.
TEST(ThreadData, EndOfThreadRoutineRunsOnceForANonNullValueOnly)
{
    struct Row {
        const char* name;
        // Stored in order by one thread, so the last entry decides the outcome: for "replaced",
        // &gFirst then &gSecond gives one call, with &gSecond.
        void* stores[2];
        int calls;
        void* value;
    };
    const Row rows[] = {
        {"non-null", {&gFirst, &gFirst}, 1, &gFirst},
        {"replaced", {&gFirst, &gSecond}, 1, &gSecond},
        {"null", {nullptr, nullptr}, 0, nullptr},
        {"reset to null", {&gFirst, nullptr}, 0, nullptr},
    };
    Port_ThrThreadDataHelper slot(Routine);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The slot and both records are shared by all rows, so a count left by the previous row
        // would add to this one.
        gRoutineCalls.store(0);
        gRoutineValue.store(nullptr);
        std::thread([&] {
            for (void* value : row.stores)
                slot.setData(value);
        }).join();
        EXPECT_EQ(gRoutineCalls.load(), row.calls);
        EXPECT_EQ(gRoutineValue.load(), row.value);
    }
}

// Deleting the slot while a thread holds a value does not pass the value to
// the routine, then or when the thread ends.
TEST(ThreadData, DeletingTheSlotCallsNoRoutine)
{
    gRoutineCalls.store(0);
    // On the heap so that it can be destroyed while the holder thread is still running.
    auto* slot = new Port_ThrThreadDataHelper(Routine);
    Signal stored, deleted;
    std::thread holder([&] {
        slot->setData(&gFirst);
        stored.Set();
        deleted.Wait();
    });
    ASSERT_TRUE(stored.Wait());
    delete slot;
    EXPECT_EQ(gRoutineCalls.load(), 0);
    // Released only after the delete, so the holder ends with the slot already gone; the second
    // count check covers that moment.
    deleted.Set();
    holder.join();
    EXPECT_EQ(gRoutineCalls.load(), 0);
}

TEST(ThreadDataFaults, FailedKeyCreationThrowsKeyCreate)
{
    struct Row {
        const char* name;
        void (*construct)();
    };
    const Row rows[] = {
        {"default", [] { Port_ThrThreadDataHelper slot; }},
        {"with routine", [] { Port_ThrThreadDataHelper slot(Routine); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const long injected = kyr_test::Injected(Fault::eKeyCreate);
        const long deletes = Calls(Fault::eKeyDelete);
        try {
            // Local to the try block, so unwinding destroys it before the handler and the checks
            // after it run.
            ScopedFault fault(Fault::eKeyCreate, EAGAIN);
            row.construct();
            ADD_FAILURE() << "constructed";
        } catch (Port_ThrException::Exception e) {
            EXPECT_EQ(e, Port_ThrException::eKeyCreate);
        }
        EXPECT_EQ(kyr_test::Injected(Fault::eKeyCreate), injected + 1);
        EXPECT_EQ(Calls(Fault::eKeyDelete), deletes);  // no key to delete
    }
}

TEST(ThreadDataFaults, FailedStoreThrowsKeySetAndKeepsTheOldValue)
{
    Port_ThrThreadDataHelper slot;
    // Stored before the fault is set up, so there is an old value for the failed store to leave in
    // place.
    slot.setData(&gFirst);
    try {
        ScopedFault fault(Fault::eSetSpecific, ENOMEM);
        slot.setData(&gSecond);
        ADD_FAILURE() << "stored";
    } catch (Port_ThrException::Exception e) {
        EXPECT_EQ(e, Port_ThrException::eKeySet);
    }
    EXPECT_EQ(slot.getData(), &gFirst);
}
