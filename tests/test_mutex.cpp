// The mutex and the scoped guard: statuses with real native failures, and
// the guard's exactly-once release.

#include <gtest/gtest.h>

#include <Port_ThrError.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>

#include <cerrno>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "FaultInjection.h"

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::ScopedFault;

namespace {

// Runs `f` on another thread and returns its result; the mutex under test
// is held by the calling thread meanwhile.
template <class F>
int OnOtherThread(F f)
{
    return std::async(std::launch::async, f).get();
}

// trylock from another thread, releasing again what it took: eOk when the
// mutex was free, eBusy while this thread holds it.
int TryFromOtherThread(Port_ThrMutex& mutex)
{
    return OnOtherThread([&] {
        const int status = mutex.trylock();
        if (status == Port_ThrStatus::eOk)
            mutex.unlock();
        return status;
    });
}

}  // namespace

TEST(FaultHooks, AreLiveForTheLibrary)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    const long before = Calls(Fault::eMutexLock);
    Port_ThrMutex mutex;
    ASSERT_EQ(mutex.lock(), Port_ThrStatus::eOk);
    ASSERT_EQ(mutex.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(Calls(Fault::eMutexLock), before + 1);
}

TEST(Mutex, LockTrylockUnlockSucceedWithExactlyZero)
{
    Port_ThrMutex mutex;
    EXPECT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.unlock(), 0);
    EXPECT_EQ(mutex.trylock(), 0);
    EXPECT_EQ(mutex.unlock(), 0);
}

TEST(Mutex, TrylockOnAMutexHeldByAnotherThreadIsBusy)
{
    Port_ThrMutex mutex;
    ASSERT_EQ(mutex.lock(), Port_ThrStatus::eOk);
    EXPECT_EQ(TryFromOtherThread(mutex), Port_ThrStatus::eBusy);
    ASSERT_EQ(mutex.unlock(), Port_ThrStatus::eOk);
    EXPECT_EQ(TryFromOtherThread(mutex), Port_ThrStatus::eOk);
}

TEST(Mutex, LockExcludesOtherThreads)
{
    Port_ThrMutex mutex;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            ASSERT_EQ(mutex.lock(), Port_ThrStatus::eOk);
            ++counter;
            ASSERT_EQ(mutex.unlock(), Port_ThrStatus::eOk);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
}

// A mutex whose native initialisation failed answers 3 from everything,
// reaches the native library for none of it, and is not natively destroyed.
TEST(Mutex, FailedInitialisationMakesEveryOperationInvalid)
{
    Port_ThrMutex* mutex;
    {
        ScopedFault fault(Fault::eMutexInit, EAGAIN);
        mutex = new Port_ThrMutex;
    }
    const long locks = Calls(Fault::eMutexLock);
    const long trylocks = Calls(Fault::eMutexTrylock);
    const long unlocks = Calls(Fault::eMutexUnlock);
    EXPECT_EQ(mutex->lock(), Port_ThrStatus::eMutexInvalid);
    EXPECT_EQ(mutex->trylock(), Port_ThrStatus::eMutexInvalid);
    EXPECT_EQ(mutex->unlock(), Port_ThrStatus::eMutexInvalid);
    EXPECT_EQ(Calls(Fault::eMutexLock), locks);
    EXPECT_EQ(Calls(Fault::eMutexTrylock), trylocks);
    EXPECT_EQ(Calls(Fault::eMutexUnlock), unlocks);

    const long destroys = Calls(Fault::eMutexDestroy);
    delete mutex;
    EXPECT_EQ(Calls(Fault::eMutexDestroy), destroys);

    // The same count does move for a valid mutex, so the check above sees
    // the library's destroy calls.
    delete new Port_ThrMutex;
    EXPECT_EQ(Calls(Fault::eMutexDestroy), destroys + 1);
}

struct NativeFailureCase {
    const char* name;
    Fault fault;
    int native;
    int (Port_ThrMutex::*operation)();
    int expected;
};

// Any non-zero native answer is translated by one rule per operation; the
// reason is not passed on.
TEST(Mutex, NativeFailuresAreTranslated)
{
    const NativeFailureCase cases[] = {
        {"lock EINVAL", Fault::eMutexLock, EINVAL, &Port_ThrMutex::lock, Port_ThrStatus::eMutexFailed},
        {"lock EDEADLK", Fault::eMutexLock, EDEADLK, &Port_ThrMutex::lock, Port_ThrStatus::eMutexFailed},
        {"unlock EPERM", Fault::eMutexUnlock, EPERM, &Port_ThrMutex::unlock, Port_ThrStatus::eMutexFailed},
        {"trylock EBUSY", Fault::eMutexTrylock, EBUSY, &Port_ThrMutex::trylock, Port_ThrStatus::eBusy},
        {"trylock EINVAL", Fault::eMutexTrylock, EINVAL, &Port_ThrMutex::trylock, Port_ThrStatus::eBusy},
    };
    for (const NativeFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Port_ThrMutex mutex;
        {
            ScopedFault fault(c.fault, c.native);
            EXPECT_EQ((mutex.*c.operation)(), c.expected);
        }
        EXPECT_EQ(mutex.trylock(), Port_ThrStatus::eOk) << "the failed call must not have taken the mutex";
        EXPECT_EQ(mutex.unlock(), Port_ThrStatus::eOk);
    }
}

TEST(Guard, HoldsTheMutexForItsScope)
{
    Port_ThrMutex mutex;
    {
        Port_ThrGuard<Port_ThrMutex> guard(&mutex);
        EXPECT_EQ(OnOtherThread([&] { return mutex.trylock(); }), Port_ThrStatus::eBusy);
    }
    EXPECT_EQ(mutex.trylock(), Port_ThrStatus::eOk);
    EXPECT_EQ(mutex.unlock(), Port_ThrStatus::eOk);
}

TEST(Guard, UnlocksExactlyOnceWhenAnExceptionLeavesItsScope)
{
    Port_ThrMutex mutex;
    const long unlocks = Calls(Fault::eMutexUnlock);
    EXPECT_THROW(
        {
            Port_ThrGuard<Port_ThrMutex> guard(&mutex);
            throw std::runtime_error("leaving the scope");
        },
        std::runtime_error);
    EXPECT_EQ(Calls(Fault::eMutexUnlock), unlocks + 1);
    EXPECT_EQ(TryFromOtherThread(mutex), Port_ThrStatus::eOk);
}

TEST(Guard, OnAnInvalidMutexThrowsGuardLock)
{
    Port_ThrMutex* mutex;
    {
        ScopedFault fault(Fault::eMutexInit, ENOMEM);
        mutex = new Port_ThrMutex;
    }
    try {
        Port_ThrGuard<Port_ThrMutex> guard(mutex);
        ADD_FAILURE() << "the guard was constructed without its lock";
    } catch (Port_ThrException::Exception e) {
        EXPECT_EQ(e, Port_ThrException::eGuardLock);
        EXPECT_EQ(static_cast<int>(e), 8);
    }
    delete mutex;
}

// A lock that fails throws before the guard exists, so no unlock follows.
TEST(Guard, FailedLockThrowsAndNeverUnlocks)
{
    Port_ThrMutex mutex;
    const long unlocks = Calls(Fault::eMutexUnlock);
    {
        ScopedFault fault(Fault::eMutexLock, EINVAL);
        EXPECT_THROW(Port_ThrGuard<Port_ThrMutex> guard(&mutex), Port_ThrException::Exception);
    }
    EXPECT_EQ(Calls(Fault::eMutexUnlock), unlocks);
}

// The guard's status contract: any non-zero lock() result means no lock.
TEST(Guard, WorksWithAnyLockReturningZeroOnSuccess)
{
    struct CountingLock {
        int result = 0;
        int locks = 0;
        int unlocks = 0;
        int lock()
        {
            ++locks;
            return result;
        }
        int unlock()
        {
            ++unlocks;
            return 0;
        }
    };
    CountingLock good;
    {
        Port_ThrGuard<CountingLock> guard(&good);
    }
    EXPECT_EQ(good.locks, 1);
    EXPECT_EQ(good.unlocks, 1);

    CountingLock bad;
    bad.result = Port_ThrStatus::eBusy;
    EXPECT_THROW(Port_ThrGuard<CountingLock> guard(&bad), Port_ThrException::Exception);
    EXPECT_EQ(bad.unlocks, 0);
}

// Both result sets keep their numbers: they are part of the interface.
TEST(ResultValues, KeepTheirNumbers)
{
    const struct {
        int value;
        int expected;
    } statuses[] = {
        {Port_ThrStatus::eOk, 0},           {Port_ThrStatus::eDetachFailed, 1},
        {Port_ThrStatus::eMutexInvalid, 3}, {Port_ThrStatus::eConditionFailed, 5},
        {Port_ThrStatus::eBadBuffer, 6},    {Port_ThrStatus::eNotDetachable, 9},
        {Port_ThrStatus::eBusy, 11},        {Port_ThrStatus::eTimedOut, 12},
        {Port_ThrStatus::eNotOwner, 15},    {Port_ThrStatus::eMutexFailed, 16},
    };
    for (const auto& s : statuses)
        EXPECT_EQ(s.value, s.expected);

    const struct {
        Port_ThrException::Exception value;
        int expected;
    } exceptions[] = {
        {Port_ThrException::eBadBarrierCount, 0}, {Port_ThrException::eConditionCreate, 1},
        {Port_ThrException::eThreadCreate, 2},    {Port_ThrException::eJoinNoThread, 4},
        {Port_ThrException::eJoinNotJoinable, 5}, {Port_ThrException::eKeyCreate, 6},
        {Port_ThrException::eGuardLock, 8},       {Port_ThrException::eKeySet, 9},
        {Port_ThrException::eJoinFailed, 10},
    };
    for (const auto& e : exceptions)
        EXPECT_EQ(static_cast<int>(e.value), e.expected);
    static_assert(sizeof(Port_ThrException::Exception) == 4, "thrown as a 32-bit enumeration value");
}

// try_lock, for the standard's wrappers: true only when it took the mutex,
// false while another thread holds it, and the mutex is really held or free
// accordingly.
TEST(MutexTryLock, TakesAFreeMutexAndRefusesAHeldOne)
{
    Port_ThrMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_EQ(TryFromOtherThread(mutex), Port_ThrStatus::eBusy) << "try_lock answered true without the mutex";
    EXPECT_FALSE(OnOtherThread([&] {
        const bool took = mutex.try_lock();
        if (took)
            mutex.unlock();
        return took;
    }));
    ASSERT_EQ(mutex.unlock(), Port_ThrStatus::eOk);
    EXPECT_TRUE(OnOtherThread([&] {
        const bool took = mutex.try_lock();
        if (took)
            mutex.unlock();
        return took;
    }));
    EXPECT_EQ(TryFromOtherThread(mutex), Port_ThrStatus::eOk) << "left held";
}

// A mutex that failed to initialise cannot be taken: try_lock throws the
// status rather than answering either way.
TEST(MutexTryLock, ThrowsTheStatusOfAMutexThatFailedToInitialise)
{
    std::unique_ptr<Port_ThrMutex> mutex;
    {
        ScopedFault fault(Fault::eMutexInit, EAGAIN);
        mutex.reset(new Port_ThrMutex);
    }
    try {
        mutex->try_lock();
        ADD_FAILURE() << "try_lock did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), Port_ThrStatus::eMutexInvalid);
        EXPECT_EQ(e.code().value(), 3);
        EXPECT_STREQ(e.code().category().name(), "KYR_Portability");
        EXPECT_NE(std::string(e.what()).find("Port_ThrMutex::try_lock"), std::string::npos) << e.what();
    }
}
