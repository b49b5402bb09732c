// The idioms the headers promise, as an application writes them: compiled
// (syntax only) by check_idioms.sh under each standard and standard library
// it supports beyond C++11. Nothing here runs; a declaration that stopped
// compiling, or an overload that became ambiguous, fails the check.

#include <Port_ThrCondition.h>
#include <Port_ThrError.h>
#include <Port_ThrMutex.h>
#include <Port_ThrReaderWriterLock.h>
#include <Port_ThrRecursiveLock.h>
#include <Port_ThrStatus.h>
#include <Port_ThrThread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

void work();

// A thread from a lambda.
void ThreadFromALambda()
{
    Port_ThrThread t([&] { work(); });
    t.join();
}

// The Lockable mutex and recursive lock under the standard's wrappers and
// algorithms, alone, together and with std::mutex.
void LockableLocks(Port_ThrMutex& a, Port_ThrMutex& b, Port_ThrRecursiveLock& r, std::mutex& s)
{
    {
        std::scoped_lock lock(a, b);
    }
    {
        std::scoped_lock lock(r);
    }
    {
        std::scoped_lock lock(a, r, s);
    }
    {
        std::lock_guard<Port_ThrMutex> lock(a);
        std::lock_guard<Port_ThrRecursiveLock> again(r);
    }
    {
        std::unique_lock<Port_ThrMutex> lock(a, std::try_to_lock);
        std::unique_lock<Port_ThrRecursiveLock> recursive(r, std::try_to_lock);
        if (lock.owns_lock() && recursive.owns_lock())
            work();
    }
    std::lock(a, b, r, s);
    a.unlock();
    b.unlock();
    r.unlock();
    s.unlock();
    if (std::try_lock(a, r, s) == -1) {
        a.unlock();
        r.unlock();
        s.unlock();
    }
    const bool took = a.try_lock() && r.try_lock() && r.trylock() == Port_ThrStatus::eOk;
    static_cast<void>(took);
}

// The reader-writer lock: shared on the lock itself, exclusive through its
// view.
void ReaderWriterLock(Port_ThrReaderWriterLock& rw, Port_ThrMutex& a)
{
    {
        std::shared_lock<Port_ThrReaderWriterLock> read(rw);
    }
    {
        std::lock_guard<Port_ThrReaderWriterLock::Exclusive> write(rw.exclusive());
    }
    {
        std::unique_lock<Port_ThrReaderWriterLock::Exclusive> write(rw.exclusive(), std::try_to_lock);
    }
    {
        std::scoped_lock write(rw.exclusive(), a);
    }
}

// Statuses and thrown values as error codes and texts.
void ErrorCodes(int status)
{
    std::error_code ec = Port_ThrStatus::eBusy;
    if (ec == Port_ThrStatus::eBusy && ec == std::errc::device_or_resource_busy)
        ec = Port_ThrException::eGuardLock;
    const std::error_code timedOut = make_error_code(Port_ThrStatus::eTimedOut);
    std::printf("%s %s %s %s\n", ec.message().c_str(), timedOut.category().name(), Port_ThrStatusText(status),
                Port_ThrExceptionText(status));
    try {
        Port_ThrThrowStatus(status, "ErrorCodes");
    } catch (const std::system_error& e) {
        if (e.code() == Port_ThrStatus::eMutexInvalid && &e.code().category() == &Port_ThrStatusCategory())
            std::printf("%s\n", e.what());
    }
    const std::error_category& thrown = Port_ThrExceptionCategory();
    static_cast<void>(thrown);
}

// Timed and predicate waits: any duration, and the described integer
// timeouts unchanged beside them.
void ConditionWaits(Port_ThrCondition& cond, const bool& ready)
{
    cond.lock();
    cond.timedWait(std::chrono::milliseconds(5));
    cond.timedWait(std::chrono::duration<double>(0.25));
    cond.timedWait(std::chrono::hours::max());
    cond.timedWait(100);
    cond.timedWait(0u);
    cond.wait();
    cond.wait([&] { return ready; });
    if (!cond.timedWait(std::chrono::seconds(1), [&] { return ready; }))
        work();
    cond.unlock();
}

// The standard's condition over the library's locks.
void StandardCondition(Port_ThrMutex& a, Port_ThrRecursiveLock& r, const bool& ready)
{
    std::condition_variable_any cv;
    {
        std::unique_lock<Port_ThrMutex> lock(a);
        cv.wait(lock, [&] { return ready; });
        cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    std::unique_lock<Port_ThrRecursiveLock> lock(r);
    cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1), [&] { return ready; });
    cv.notify_all();
}
