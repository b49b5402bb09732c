// Fault sweep: for a representative workload of each class, fail the k-th
// native call the library makes, for every k up to the number of calls the
// workload makes, and check that each failure surfaces as a documented
// status or thrown value, and that nothing crashes or hangs. Run in the
// AddressSanitizer build, LeakSanitizer shows that nothing leaks either.
//
// Each workload records every result it sees against the results its
// operation may document; a result outside that set is a failure.

#include <gtest/gtest.h>

#include <Port_ThrBarrier.h>
#include <Port_ThrCondition.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>
#include <Port_ThrReaderWriterLock.h>
#include <Port_ThrRecursiveLock.h>
#include <Port_ThrThread.h>
#include <Port_ThrThreadDataHelper.h>
#include <Port_ThrThreadID.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "TestSupport.h"

namespace {

using S = Port_ThrStatus;
using E = Port_ThrException;

// What one run of a workload saw: a line per result that its operation does
// not document. Thread-safe: workloads record from several threads.
class Outcome {
public:
    void Check(const char* step, int result, std::initializer_list<int> allowed)
    {
        for (int a : allowed)
            if (a == result)
                return;
        std::ostringstream line;
        line << step << " returned " << result;
        std::lock_guard<std::mutex> hold(mLock);
        mViolations.push_back(line.str());
    }
    void Thrown(const char* step, int value, std::initializer_list<int> allowed)
    {
        std::string name = std::string(step) + " threw";
        Check(name.c_str(), value, allowed);
    }
    std::vector<std::string> Violations()
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mViolations;
    }

private:
    std::mutex mLock;
    std::vector<std::string> mViolations;
};

// Runs `workload` once to count its native calls, then once per k with the
// k-th call failing. Workloads with threads make a varying number of calls,
// so the sweep goes a little past the count; runs whose k-th call never came
// are fine. Returns the number of faults injected.
long Sweep(const char* name, const std::function<void(Outcome&)>& workload)
{
    const kyr_test::Watchdog watchdog(std::string("fault sweep of ") + name, std::chrono::seconds(90));
    long calls;
    {
        Outcome clean;
        kyr_test::ScopedSweep counting(LONG_MAX);
        workload(clean);
        calls = counting.calls();
        const auto violations = clean.Violations();
        EXPECT_TRUE(violations.empty()) << name << " without a fault: " << violations.front();
    }
    EXPECT_GT(calls, 0) << name << ": the hooks saw no native call";
    long injected = 0;
    for (long k = 1; k <= calls + 4; ++k) {
        Outcome outcome;
        int fired;
        {
            kyr_test::ScopedSweep sweep(k);
            workload(outcome);
            fired = sweep.fired();
        }
        if (fired >= 0)
            ++injected;
        for (const std::string& v : outcome.Violations())
            ADD_FAILURE() << name << ", native call " << k << " failed (fault " << fired << "): " << v;
    }
    std::printf("KYR-FIGURES sweep %s: native-calls=%ld faults-injected=%ld\n", name, calls, injected);
    return injected;
}

// A mutex step may see its own status or the invalid mutex's. A lock that
// failed holds nothing, so it is not unlocked.
void MutexWorkload(Outcome& o)
{
    Port_ThrMutex mutex;
    const int locked = mutex.lock();
    o.Check("lock", locked, {S::eOk, S::eMutexInvalid, S::eMutexFailed});
    if (locked != S::eMutexFailed)
        o.Check("unlock", mutex.unlock(), {S::eOk, S::eMutexInvalid, S::eMutexFailed});
    const int tried = mutex.trylock();
    o.Check("trylock", tried, {S::eOk, S::eMutexInvalid, S::eBusy});
    if (tried == S::eOk)
        o.Check("unlock after trylock", mutex.unlock(), {S::eOk, S::eMutexFailed});
    try {
        Port_ThrGuard<Port_ThrMutex> guard(&mutex);
    } catch (E::Exception e) {
        o.Thrown("guard", e, {E::eGuardLock});
    }
}

void ConditionWorkload(Outcome& o)
{
    Port_ThrMutex mutex;
    try {
        Port_ThrCondition condition(&mutex);
        const int locked = condition.lock();
        o.Check("lock", locked, {S::eOk, S::eMutexInvalid, S::eMutexFailed});
        if (locked == S::eOk) {
            o.Check("timedWait", condition.timedWait(0), {S::eTimedOut, S::eOk, S::eConditionFailed});
            o.Check("unlock", condition.unlock(), {S::eOk, S::eMutexFailed});
        }
        o.Check("signal", condition.signal(), {S::eOk, S::eConditionFailed});
        o.Check("broadcast", condition.broadcast(), {S::eOk, S::eConditionFailed});
    } catch (E::Exception e) {
        o.Thrown("constructor", e, {E::eConditionCreate});
    }
}

// Two participants meet once. A participant whose lock failed has not
// arrived: it tries again, as a caller must (unless the mutex is invalid, in
// which case nobody ever waits). One whose wait failed was counted, so the
// cycle still completes when the other arrives.
void BarrierWorkload(Outcome& o)
{
    try {
        Port_ThrBarrier barrier(2);
        auto participant = [&] {
            int status;
            do {
                status = barrier.wait();
                o.Check("wait", status, {S::eOk, S::eMutexInvalid, S::eMutexFailed, S::eConditionFailed});
            } while (status == S::eMutexFailed);
        };
        std::thread other(participant);
        participant();
        other.join();
    } catch (E::Exception e) {
        o.Thrown("constructor", e, {E::eConditionCreate});
    }
}

void RecursiveLockWorkload(Outcome& o)
{
    try {
        Port_ThrRecursiveLock lock;
        std::atomic<bool> started{false};
        o.Check("lock", lock.lock(), {S::eOk, S::eConditionFailed});
        o.Check("nested lock", lock.lock(), {S::eOk, S::eConditionFailed});
        std::thread other([&] {
            started.store(true);
            o.Check("contended lock", lock.lock(), {S::eOk, S::eConditionFailed});
            o.Check("contended unlock", lock.unlock(), {S::eOk});
        });
        while (!started.load())
            std::this_thread::yield();
        std::thread([&] { o.Check("foreign unlock", lock.unlock(), {S::eNotOwner}); }).join();
        o.Check("nested unlock", lock.unlock(), {S::eOk});
        o.Check("unlock", lock.unlock(), {S::eOk});
        other.join();
        o.Check("unlock while free", lock.unlock(), {S::eNotOwner});
    } catch (E::Exception e) {
        o.Thrown("constructor", e, {E::eConditionCreate});
    }
}

// Reader-writer lock: every operation, with a writer contending with a
// reader so that waits and wake-ups happen. A non-zero status from a lock or
// unlock does not say whether it took effect (a failed final unlock leaves
// the effect standing), so the caller asks the lock's counts, as an
// application would, before it releases or retries.
void ReaderWriterLockWorkload(Outcome& o, Port_ThrReaderWriterLock::Precedence precedence)
{
    const std::initializer_list<int> results = {S::eOk, S::eMutexInvalid, S::eMutexFailed, S::eConditionFailed};
    try {
        Port_ThrReaderWriterLock lock(precedence);
        const int read = lock.readLock();
        o.Check("readLock", read, results);
        const bool invalid = read == S::eMutexInvalid;
        std::atomic<bool> started{false};
        std::thread writer([&] {
            started.store(true);
            if (invalid)
                return;
            const int w = lock.writeLock();
            o.Check("writeLock", w, results);
            if (w != S::eOk && !lock.isWriterActive())
                return;
            while (lock.isWriterActive())
                o.Check("writeUnlock", lock.writeUnlock(), results);
        });
        while (!started.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!invalid) {
            while (lock.getActiveReaderCount() > 0)
                o.Check("readUnlock", lock.readUnlock(), results);
        }
        writer.join();
        const int tried = lock.readTrylock();
        o.Check("readTrylock", tried, {S::eOk, S::eBusy, S::eMutexInvalid, S::eMutexFailed});
        while (!invalid && lock.getActiveReaderCount() > 0)
            o.Check("readUnlock after try", lock.readUnlock(), results);
        const int wtried = lock.writeTrylock();
        o.Check("writeTrylock", wtried, {S::eOk, S::eBusy, S::eMutexInvalid, S::eMutexFailed});
        while (!invalid && lock.isWriterActive())
            o.Check("unlock", lock.unlock(), results);
    } catch (E::Exception e) {
        o.Thrown("constructor", e, {E::eConditionCreate});
    }
}

void* Return(void* arg)
{
    return arg;
}

// Spins at a cancellation point until cancelled, or until its run is over:
// a cancel whose native call was failed leaves it running otherwise.
std::atomic<std::intptr_t> gRun{0};

void* Spin(void* run)
{
    while (gRun.load() == reinterpret_cast<std::intptr_t>(run)) {
        Port_ThrThread::testCancel();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return nullptr;
}

// Threads: create, identify, join; create, detach; create, cancel, join.
void ThreadWorkload(Outcome& o)
{
    static int value;
    try {
        Port_ThrThread t(Return, &value);
        char text[16];
        o.Check("asString", t.getID()->asString(text, sizeof text), {S::eOk});
        try {
            void* result = t.join();
            o.Check("join result is null", result == nullptr ? 0 : 1, {0});
        } catch (E::Exception e) {
            o.Thrown("join", e, {E::eGuardLock, E::eJoinNoThread, E::eJoinNotJoinable, E::eJoinFailed});
        }
    } catch (E::Exception e) {
        o.Thrown("constructor", e, {E::eThreadCreate});
    }
    try {
        Port_ThrThread t(Return, nullptr);
        try {
            o.Check("detach", t.detach(), {S::eOk, S::eNotDetachable, S::eDetachFailed});
        } catch (E::Exception e) {
            o.Thrown("detach", e, {E::eGuardLock});
        }
    } catch (E::Exception e) {
        o.Thrown("constructor", e, {E::eThreadCreate});
    }
    try {
        Port_ThrThread t(Spin, reinterpret_cast<void*>(gRun.load()));
        try {
            t.cancel();
            o.Check("join after cancel", t.join() == nullptr ? 0 : 1, {0});
        } catch (E::Exception e) {
            o.Thrown("cancel or join", e, {E::eGuardLock, E::eJoinNoThread, E::eJoinNotJoinable, E::eJoinFailed});
        }
    } catch (E::Exception e) {
        o.Thrown("constructor", e, {E::eThreadCreate});
    }
    gRun.fetch_add(1);
}

void ThreadDataWorkload(Outcome& o)
{
    static int value;
    try {
        Port_ThrThreadDataHelper slot;
        try {
            slot.setData(&value);
            o.Check("getData after setData", slot.getData() == &value ? 0 : 1, {0});
        } catch (E::Exception e) {
            o.Thrown("setData", e, {E::eKeySet});
        }
    } catch (E::Exception e) {
        o.Thrown("constructor", e, {E::eKeyCreate});
    }
}

}  // namespace

TEST(FaultSweep, HooksAreLive)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
}

TEST(FaultSweep, Mutex)
{
    EXPECT_GT(Sweep("mutex", MutexWorkload), 0);
}

TEST(FaultSweep, Condition)
{
    EXPECT_GT(Sweep("condition", ConditionWorkload), 0);
}

TEST(FaultSweep, Barrier)
{
    EXPECT_GT(Sweep("barrier", BarrierWorkload), 0);
}

TEST(FaultSweep, RecursiveLock)
{
    EXPECT_GT(Sweep("recursive lock", RecursiveLockWorkload), 0);
}

TEST(FaultSweep, ReaderWriterLock)
{
    for (auto precedence : {Port_ThrReaderWriterLock::eReaderPrecedence, Port_ThrReaderWriterLock::eWriterPrecedence}) {
        SCOPED_TRACE(precedence);
        EXPECT_GT(Sweep(precedence == Port_ThrReaderWriterLock::eReaderPrecedence ? "rwlock reader precedence"
                                                                                   : "rwlock writer precedence",
                        [precedence](Outcome& o) { ReaderWriterLockWorkload(o, precedence); }),
                  0);
    }
}

TEST(FaultSweep, Thread)
{
    EXPECT_GT(Sweep("thread", ThreadWorkload), 0);
}

TEST(FaultSweep, ThreadData)
{
    EXPECT_GT(Sweep("thread data", ThreadDataWorkload), 0);
}
