// Pieces the tests share: a watchdog that turns a hang into a failure with a
// reason, bounded polls, the stress duration and seed a soak script can set,
// the known platform faults a test may report, and a one-way signal that
// every race detector can follow.
#ifndef KYR_TEST_SUPPORT_H
#define KYR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <pthread.h>

#include "FaultInjection.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>

// GNU's join that gives up, for the tests' own plain threads: the thread's
// Windows handle is signalled once the thread has ended, and only then is
// it joined. (winpthreads' own try-join, _pthread_tryjoin, was seen to
// answer 0 for a thread still running.)
inline int pthread_timedjoin_np(pthread_t thread, void** value, const timespec* deadline)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ms = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000
                         + (deadline->tv_nsec - now.tv_nsec + 999999) / 1000000;
    const HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread));
    if (handle == nullptr)
        return ESRCH;
    if (WaitForSingleObject(handle, ms > 0 ? static_cast<DWORD>(ms) : 0) != WAIT_OBJECT_0)
        return ETIMEDOUT;
    return pthread_join(thread, value);
}
#endif

namespace kyr_test {

// How long a handshake may take before the poll gives up.
constexpr std::chrono::seconds kHandshake(20);

// Ends the process with a message naming what hung when it outlives its
// limit. Threads left blocked in a lock or a barrier can be neither joined
// nor released, so failing the run is the only alternative to hanging it
// until CTest's timeout.
class Watchdog {
public:
    // Watches the running test.
    explicit Watchdog(std::chrono::duration<double> limit = std::chrono::seconds(60))
        : Watchdog(CurrentTestName(), limit)
    {
    }

    Watchdog(std::string what, std::chrono::duration<double> limit)
        : mThread([state = mpState.get(), what = std::move(what), limit] {
              const auto deadline =
                  std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
              std::unique_lock<std::mutex> hold(state->mMutex);
              if (!state->mDone.wait_until(hold, deadline, [state] { return state->mFinished; })) {
                  std::fprintf(stderr, "watchdog: %s still running after %g s: hung\n", what.c_str(), limit.count());
                  std::fflush(stderr);
                  std::_Exit(EXIT_FAILURE);
              }
          })
    {
    }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(mpState->mMutex);
            mpState->mFinished = true;
            mpState->mDone.notify_one();
        }
        mThread.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    static std::string CurrentTestName()
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "the test";
    }

    // On the heap: DRD forgets a native object when its memory is freed,
    // not when a stack frame is reused for another kind of object.
    struct State {
        std::mutex mMutex;
        std::condition_variable mDone;
        bool mFinished = false;
    };
    std::unique_ptr<State> mpState{new State};
    std::thread mThread;  // after mpState, which it uses
};

// Polls, bounded, until pred() holds; false when it never did.
template <class Pred>
bool Eventually(Pred pred, std::chrono::steady_clock::duration bound = kHandshake)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits, bounded, until the library has entered `n` more native condition
// waits than `before`. The library makes that call holding the mutex it
// waits on, so whatever another thread does under that mutex afterwards
// happens while the waiter waits.
inline bool AwaitWaits(long before, long n)
{
    return Eventually([&] { return Calls(Fault::eCondWait) >= before + n; });
}

// Waits, bounded, until at least `n` of the library's native condition
// waits are in progress. Each waiter makes that call holding the mutex it
// waits on, so whatever another thread does under that mutex afterwards
// happens while the waiter waits. Unlike AwaitWaits, a waiter counts once
// whichever native wait it makes and however many its wait is made of (a
// thread of the library's that can be cancelled in the library's own
// cancellation mode waits in timed slices), save for the instant between
// two slices.
inline bool AwaitWaitsInProgress(long n)
{
    return Eventually([n] { return kyr_fault_waits_in_progress() >= n; });
}

// The length of a stress run: KYR_STRESS_SECONDS when it is positive,
// `fallback` otherwise.
inline double StressSeconds(double fallback)
{
    const char* text = std::getenv("KYR_STRESS_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : fallback;
}

// The seed of a randomized run: KYR_STRESS_SEED when set, so that a failing
// run can be repeated, a random one otherwise.
inline unsigned StressSeed()
{
    const char* text = std::getenv("KYR_STRESS_SEED");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device()();
}

// Known faults of a platform, which the library cannot work around: a test
// that sees one, and only what the fault explains, reports it as skipped
// (GTEST_SKIP() << kyr_test::KnownPlatformFault(...)) instead of failing at
// random or hanging. Each has a reproducer without the library under
// tests/platform/, which the test command runs on every architecture.
//
// A thread cancelled in a native condition wait ended without its stack
// being unwound: no destructor or cleanup routine of any frame between the
// wait and the thread's start ran, the mutex the wait took back stays
// locked, and whoever waits for that mutex waits for good. Seen on 32-bit
// ARM under qemu-user, now and then (tests/platform/cancelled_wait_unwinds.cpp).
constexpr const char kCancelledWaitNotUnwound[] = "a cancelled condition waiter ended without unwinding its stack";

inline std::string KnownPlatformFault(const char* name, const std::string& seen)
{
    return std::string("known platform fault: ") + name + " (" + seen + ")";
}

// Ends the test where a cancelled waiter was found not unwound: skipped as
// kCancelledWaitNotUnwound, which only the platform's own unwinding can
// cause, or failed where the library unwinds its threads itself (the
// library mode), which no platform fault excuses. `seen` says where.
#if KYR_PORTABILITY_LIBRARY_CANCELLATION
#define KYR_CANCELLED_WAIT_NOT_UNWOUND(seen) \
    FAIL() << "a cancelled waiter ended without unwinding its stack (" << (seen) << ")"
#else
#define KYR_CANCELLED_WAIT_NOT_UNWOUND(seen) \
    GTEST_SKIP() << kyr_test::KnownPlatformFault(kyr_test::kCancelledWaitNotUnwound, (seen))
#endif

// Placed in a thread's outermost frame: records that the frame was left,
// whether by a return or by the unwinding of a cancellation. A thread that
// ended cancelled with its sentinel unset was not unwound.
class UnwindSentinel {
public:
    explicit UnwindSentinel(std::atomic<bool>& left) : mLeft(left) { mLeft.store(false); }
    ~UnwindSentinel() { mLeft.store(true); }
    UnwindSentinel(const UnwindSentinel&) = delete;
    UnwindSentinel& operator=(const UnwindSentinel&) = delete;

private:
    std::atomic<bool>& mLeft;
};

// Watches threads that may be cancelled, to tell whether the platform ended
// one without unwinding its stack (kCancelledWaitNotUnwound) where the test
// cannot join the thread itself. A watched thread calls enter() with its
// record first, before any cancellation point, and keeps an UnwindSentinel
// on the record's `unwound` in its outermost frame; its end is recorded by a
// thread-specific value's destructor, which the C library runs at the end
// of every thread, unwound or not.
class UnwindWatch {
public:
    struct Record {
        std::atomic<bool> unwound{false};    // the thread's frame was left
        std::atomic<bool> ended{false};      // the thread ended
        std::atomic<bool> cancelled{false};  // set by the test when it cancels the thread
        std::atomic<bool>* abandoned;        // the watch's mark
    };

    UnwindWatch() : mKeyOk(pthread_key_create(&mKey, &Ended) == 0) {}
    ~UnwindWatch()
    {
        if (mKeyOk)
            pthread_key_delete(mKey);
    }
    UnwindWatch(const UnwindWatch&) = delete;
    UnwindWatch& operator=(const UnwindWatch&) = delete;

    bool ok() const { return mKeyOk; }

    // A record for a thread about to start; it lives as long as the watch.
    Record* add()
    {
        std::lock_guard<std::mutex> hold(mMutex);
        mRecords.emplace_back();
        mRecords.back().abandoned = &mAbandoned;
        return &mRecords.back();
    }

    // Whether a watched thread has ended without being unwound so far: cheap
    // enough to ask at every step of a loop, which must stop at once then,
    // since the threads it goes on starting would get stuck too.
    bool SawAbandoned() const { return mAbandoned.load(); }

    // In the watched thread, first.
    void enter(Record* record) { pthread_setspecific(mKey, record); }

    // Waits, bounded, until every cancelled thread has ended or one of them
    // was ended without being unwound; true in the second case. A cancelled
    // thread that never ends at all is left to the test's own checks.
    bool Abandoned(std::chrono::steady_clock::duration bound = std::chrono::seconds(20))
    {
        bool abandoned = false;
        Eventually(
            [&] {
                std::lock_guard<std::mutex> hold(mMutex);
                bool settled = true;
                for (const Record& r : mRecords) {
                    const bool ended = r.ended.load();
                    abandoned = abandoned || (ended && !r.unwound.load());
                    settled = settled && (ended || !r.cancelled.load());
                }
                return settled || abandoned;
            },
            bound);
        return abandoned;
    }

    // Waits, bounded, until every watched thread has ended, so that none
    // writes to its record any more; false when one has not.
    bool AllEnded(std::chrono::steady_clock::duration bound = std::chrono::seconds(20))
    {
        return Eventually(
            [&] {
                std::lock_guard<std::mutex> hold(mMutex);
                for (const Record& r : mRecords) {
                    if (!r.ended.load())
                        return false;
                }
                return true;
            },
            bound);
    }

private:
    static void Ended(void* raw)
    {
        Record* record = static_cast<Record*>(raw);
        if (!record->unwound.load())
            record->abandoned->store(true);
        record->ended.store(true);
    }

    pthread_key_t mKey;
    bool mKeyOk;
    std::atomic<bool> mAbandoned{false};
    std::mutex mMutex;
    std::deque<Record> mRecords;  // a deque: records never move
};

// How a test's thread ended, recorded by the thread itself as its outermost
// frame is left: by returning from its body, or by the unwinding of a
// cancellation. A thread the platform ended without unwinding its stack
// (kCancelledWaitNotUnwound) leaves nothing. Kept under a mutex, which
// every race detector follows (DRD follows no atomic): reading the record
// after the thread's end orders everything the thread did in its body
// before the reader. Keep it on the heap: DRD forgets a native object when
// its memory is freed, not when a stack frame is reused.
class EndRecord {
public:
    // In the thread: runs `body` inside the recording frame.
    void Run(const std::function<void()>& body)
    {
        struct Outermost {
            EndRecord* mpRecord;
            bool mReturned;
            ~Outermost()
            {
                std::lock_guard<std::mutex> hold(mpRecord->mMutex);
                mpRecord->mLeft = true;
                mpRecord->mReturned = mReturned;
            }
        } outermost{this, false};
        body();
        outermost.mReturned = true;
    }

    // The outermost frame was left, by returning or by the unwinding.
    bool left() const
    {
        std::lock_guard<std::mutex> hold(mMutex);
        return mLeft;
    }

    // The body returned.
    bool returned() const
    {
        std::lock_guard<std::mutex> hold(mMutex);
        return mReturned;
    }

private:
    mutable std::mutex mMutex;
    bool mLeft = false;
    bool mReturned = false;
};

// A plain POSIX thread, which the library did not start, cancelled with
// pthread_cancel: for the tests of what the library promises for a native
// request in every cancellation mode, which on Linux unwinds the thread out
// of the library's waits. Those tests are on Windows' skip list, where
// winpthreads' native cancellation runs no C++ destructor; every other
// cancellation test goes through Port_ThrThread (kyr_test::Cancellable,
// whose interface this shares).
class PlainThread {
public:
    explicit PlainThread(std::function<void()> body) : mpStart(new Start{std::move(body), {}})
    {
        if (pthread_create(&mThread, nullptr, &PlainThread::Run, mpStart.get()) != 0) {
            std::fprintf(stderr, "PlainThread: pthread_create failed\n");
            std::abort();
        }
    }

    // A thread that outlived its object would go on using what the test lent
    // it: the process ends instead.
    ~PlainThread()
    {
        if (!awaitEnd()) {
            std::fprintf(stderr, "PlainThread: the thread did not end within the bound\n");
            std::abort();
        }
    }

    PlainThread(const PlainThread&) = delete;
    PlainThread& operator=(const PlainThread&) = delete;

    void cancel() { ASSERT_EQ(pthread_cancel(mThread), 0); }

    // Joins within the bound; true once joined.
    bool awaitEnd()
    {
        if (mJoined)
            return true;
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(kHandshake).count();
        void* result = nullptr;
        if (pthread_timedjoin_np(mThread, &result, &deadline) != 0)
            return false;
        mJoined = true;
        mCancelled = result == PTHREAD_CANCELED;
        return true;
    }

    // Once it has ended: its native exit value is the platform's cancelled
    // value, and whether its outermost frame was left.
    bool cancelled() const { return mCancelled; }
    bool unwound() const { return mpStart->end.left(); }

private:
    struct Start {
        std::function<void()> body;
        EndRecord end;
    };

    static void* Run(void* raw)
    {
        Start* start = static_cast<Start*>(raw);
        start->end.Run(start->body);
        return nullptr;
    }

    std::unique_ptr<Start> mpStart;
    pthread_t mThread{};
    bool mJoined = false;
    bool mCancelled = false;
};

// A one-way signal under a mutex, which every race detector can follow (an
// atomic flag hands data over just as well, but valgrind's DRD cannot see
// that). Waits are bounded; neither Set() nor IsSet() is a cancellation
// point.
class Signal {
public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(mpState->mMutex);
        mpState->mSet = true;
        mpState->mCondition.notify_all();
    }

    bool IsSet()
    {
        std::lock_guard<std::mutex> lock(mpState->mMutex);
        return mpState->mSet;
    }

    // A cancellation point: call it with cancellation off, or where nobody
    // cancels (the standard wait may not be unwound).
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mpState->mMutex);
        return mpState->mCondition.wait_for(lock, std::chrono::seconds(10), [&] { return mpState->mSet; });
    }

private:
    // On the heap: DRD forgets a native object when its memory is freed,
    // not when a stack frame is reused for another kind of object.
    // The standard condition is initialised statically, without a native
    // call; one wake-up of nobody makes DRD know it, so that destroying a
    // signal nobody used is not taken for destroying something else.
    struct State {
        State() { mCondition.notify_all(); }
        std::mutex mMutex;
        std::condition_variable mCondition;
        bool mSet = false;
    };
    std::unique_ptr<State> mpState{new State};
};

}  // namespace kyr_test

#endif  // KYR_TEST_SUPPORT_H
