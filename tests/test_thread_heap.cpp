// Construction of the thread family's objects under allocation failure:
// std::bad_alloc passes to the caller and nothing stays allocated. The
// allocator is interposed twice: heap_hooks.c counts live blocks and can
// exhaust the heap, and this file's operator new can fail one chosen
// allocation of the calling thread, so that every allocation a constructor
// makes is failed in turn.

#include <gtest/gtest.h>

#include <Port_ThrThread.h>
#include <Port_ThrThreadDataHelper.h>
#include <Port_ThrThreadID.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "FaultInjection.h"
#include "heap_hooks.h"

using kyr_test::Fault;
using kyr_test::ScopedFault;

namespace {

// The operator new calls of one thread, counted while armed; the n-th
// (1-based) throws.
std::atomic<long> gFailAt{0};
std::atomic<long> gSeen{0};
std::atomic<pthread_t> gArmedThread{};

bool ArmedHere()
{
    return gFailAt.load(std::memory_order_relaxed) != 0 && pthread_equal(gArmedThread.load(), pthread_self());
}

class ScopedFailNthNew {
public:
    explicit ScopedFailNthNew(long n)
    {
        gSeen.store(0);
        gArmedThread.store(pthread_self());
        gFailAt.store(n);
    }
    ~ScopedFailNthNew() { gFailAt.store(0); }
    ScopedFailNthNew(const ScopedFailNthNew&) = delete;
    ScopedFailNthNew& operator=(const ScopedFailNthNew&) = delete;
};

}  // namespace

// Not inlined, as the deletes below: at -O3 the compiler would otherwise
// see malloc() meet operator delete and warn about the mismatch it created.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    if (ArmedHere() && gSeen.fetch_add(1) + 1 == gFailAt.load())
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

void* Nothing(void*)
{
    return nullptr;
}

void Discard(void*) {}

// Each row builds one object the way a caller would and releases it whole.
// `started` is a thread that was started and joined beforehand.
struct Row {
    const char* name;
    void (*build)(Port_ThrThread& started);
};

const Row kRows[] = {
    {"thread",
     [](Port_ThrThread&) {
         Port_ThrThread thread(Nothing, nullptr);
         thread.join();
     }},
    {"thread's identifier", [](Port_ThrThread& started) { started.getID(); }},
    {"calling thread's identifier", [](Port_ThrThread&) { Port_ThrThreadID::getID(); }},
    {"data slot", [](Port_ThrThread&) { Port_ThrThreadDataHelper slot; }},
    {"data slot with routine", [](Port_ThrThread&) { Port_ThrThreadDataHelper slot(Discard); }},
};

// Also warms up: the first thread of a process may leave native per-thread
// blocks cached for the next, which must not count as a leak.
struct Started {
    Port_ThrThread thread{Nothing, nullptr};
    Started() { thread.join(); }
};

}  // namespace

TEST(ThreadHeap, EveryFailedAllocationPassesBadAllocAndLeavesNothingAllocated)
{
    Started started;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        long failures = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(n);
            const long live = kyr_heap_live();
            bool badAlloc = false;
            {
                ScopedFailNthNew fail(n);
                try {
                    row.build(started.thread);
                } catch (const std::bad_alloc&) {
                    badAlloc = true;
                }
            }
            EXPECT_EQ(kyr_heap_live(), live);
            if (!badAlloc)
                break;
            ++failures;
            ASSERT_LT(n, 10) << "allocations never run out";
        }
        EXPECT_GE(failures, 1);
    }
}

TEST(ThreadHeap, ExhaustedHeapPassesBadAllocAndLeavesNothingAllocated)
{
    Started started;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const long live = kyr_heap_live();
        bool badAlloc = false;
        {
            ScopedHeapExhaustion exhausted;
            try {
                row.build(started.thread);
            } catch (const std::bad_alloc&) {
                badAlloc = true;
            }
        }
        EXPECT_TRUE(badAlloc);
        EXPECT_EQ(kyr_heap_live(), live);
    }
}

TEST(ThreadHeap, FailedNativeCreationLeavesNothingAllocated)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Started started;
    struct FaultRow {
        const Row& row;
        Fault fault;
        Port_ThrException::Exception thrown;
    };
    const FaultRow rows[] = {
        {kRows[0], Fault::eThreadCreate, Port_ThrException::eThreadCreate},
        // The record that tells a joiner that the thread has ended.
        {kRows[0], Fault::eMutexInit, Port_ThrException::eThreadCreate},
        {kRows[0], Fault::eCondInit, Port_ThrException::eThreadCreate},
        {kRows[3], Fault::eKeyCreate, Port_ThrException::eKeyCreate},
        {kRows[4], Fault::eKeyCreate, Port_ThrException::eKeyCreate},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.row.name);
        const long live = kyr_heap_live();
        int thrown = -1;
        {
            ScopedFault fault(row.fault, EAGAIN);
            try {
                row.row.build(started.thread);
            } catch (Port_ThrException::Exception e) {
                thrown = e;
            }
        }
        EXPECT_EQ(thrown, row.thrown);
        EXPECT_EQ(kyr_heap_live(), live);
    }
}

namespace {

// A callable that counts its own destruction: only the one it is moved into
// last holds the counter, so "once" means once whatever was moved.
struct Counted {
    int* destroyed;
    ~Counted() { ++*destroyed; }
};

struct Job {
    std::unique_ptr<Counted> counted;
    void operator()() const {}
};

}  // namespace

// Whichever allocation fails, and when the native creation fails, the
// callable is destroyed exactly once and nothing stays allocated. When its
// own storage cannot be had, the callable never leaves the caller's object
// (nothing was moved from it); once stored, the constructor destroys it
// before the exception reaches the caller.
TEST(ThreadHeap, ACallableIsDestroyedOnceWhenTheThreadCannotBeCreated)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Started started;
    struct Outcome {
        int thrown = 0;  // 1: bad_alloc, 2: eThreadCreate, 3: none
        int destroyedWhenThrown = -1;
        bool keptByCaller = false;
        int destroyed = 0;
    };
    // Builds and joins a thread from a callable holding a counter; `arm`
    // and `disarm` bracket the construction.
    auto attempt = [](void (*arm)(long), long n, void (*disarm)()) {
        Outcome out;
        const long live = kyr_heap_live();
        {
            Job job{std::unique_ptr<Counted>(new Counted{&out.destroyed})};
            arm(n);
            try {
                Port_ThrThread thread(std::move(job));
                thread.join();
                out.thrown = 3;
            } catch (const std::bad_alloc&) {
                out.thrown = 1;
            } catch (Port_ThrException::Exception e) {
                out.thrown = e == Port_ThrException::eThreadCreate ? 2 : -1;
            }
            disarm();
            out.destroyedWhenThrown = out.destroyed;
            out.keptByCaller = job.counted != nullptr;  // NOLINT(bugprone-use-after-move): what the failure left
        }
        EXPECT_EQ(out.destroyed, 1);
        EXPECT_EQ(kyr_heap_live(), live);
        return out;
    };

    static std::unique_ptr<ScopedFailNthNew> sFail;
    long failures = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE(n);
        const Outcome out = attempt([](long k) { sFail.reset(new ScopedFailNthNew(k)); }, n, [] { sFail.reset(); });
        if (out.thrown == 3)
            break;
        EXPECT_EQ(out.thrown, 1);
        // The first allocation is the callable's storage; every later one is
        // the library's, after the callable was moved in.
        EXPECT_EQ(out.keptByCaller, n == 1);
        EXPECT_EQ(out.destroyedWhenThrown, n == 1 ? 0 : 1);
        ++failures;
        ASSERT_LT(n, 10) << "allocations never run out";
    }
    EXPECT_GE(failures, 2);  // the callable's storage and at least one record

    {
        SCOPED_TRACE("exhausted heap");
        const Outcome out = attempt([](long) { kyr_heap_exhaust(1); }, 0, [] { kyr_heap_exhaust(0); });
        EXPECT_EQ(out.thrown, 1);
        EXPECT_TRUE(out.keptByCaller);
    }
    {
        SCOPED_TRACE("native creation fails");
        static std::unique_ptr<ScopedFault> sFault;
        const Outcome out = attempt([](long) { sFault.reset(new ScopedFault(Fault::eThreadCreate, EAGAIN)); }, 0,
                                    [] { sFault.reset(); });
        EXPECT_EQ(out.thrown, 2);
        EXPECT_FALSE(out.keptByCaller);
        EXPECT_EQ(out.destroyedWhenThrown, 1);
    }
}
