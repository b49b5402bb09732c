// The thread object for callables, options and moves: a callable of any kind
// runs once in its own thread and is destroyed there exactly once however
// the thread ends (or by the constructor when no thread starts); a start
// function and its argument still choose the constructor they always did;
// the stack size and the name reach the running thread; and an object moved
// from holds no thread.

#include <gtest/gtest.h>

#include <Port_ThrThread.h>
#include <Port_ThrThreadID.h>

#include <limits.h>
#include <pthread.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "FaultInjection.h"
#include "TestSupport.h"
#include "ThreadSupport.h"

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::JoinedNatively;
using kyr_test::ScopedFault;
using kyr_test::Self;
using kyr_test::Signal;

// 1 when the library was built with a platform unit that names threads
// (Linux, Windows), and the bytes of a name it keeps; the portable unit
// accepts a name and does not apply it.
#if !defined(KYR_TEST_PLATFORM_NAMES_THREADS) || !defined(KYR_TEST_PLATFORM_NAME_LIMIT)
#error "tests/thread.cmake defines KYR_TEST_PLATFORM_NAMES_THREADS and KYR_TEST_PLATFORM_NAME_LIMIT"
#endif

// The sanitizers' thread start raises a small stack to a floor of its own,
// so a size below that floor reads back larger.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerRaisesSmallStacks = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitizerRaisesSmallStacks = true;
#else
constexpr bool kSanitizerRaisesSmallStacks = false;
#endif
#else
constexpr bool kSanitizerRaisesSmallStacks = false;
#endif

namespace {

int gMarker;

// ---- what the types allow ---------------------------------------------------

void* Record(void*);
struct NullaryObject {
    void operator()() {}
};

static_assert(sizeof(Port_ThrThread) == 2 * sizeof(void*), "a virtual table pointer and mpImp, nothing more");
static_assert(!std::is_copy_constructible<Port_ThrThread>::value, "no copy");
static_assert(!std::is_copy_assignable<Port_ThrThread>::value, "no copy");
static_assert(std::is_nothrow_move_constructible<Port_ThrThread>::value, "moves never throw");
static_assert(std::is_nothrow_move_assignable<Port_ThrThread>::value, "moves never throw");
// A start function alone takes an argument: it is no callable of none.
static_assert(!std::is_constructible<Port_ThrThread, void* (*)(void*)>::value, "a start function needs its argument");
static_assert(!std::is_constructible<Port_ThrThread, int>::value, "not callable");
static_assert(std::is_constructible<Port_ThrThread, NullaryObject>::value, "a function object");
static_assert(!std::is_convertible<NullaryObject, Port_ThrThread>::value, "the callable constructor is explicit");
static_assert(!std::is_constructible<Port_ThrThread, Port_ThrThread::Options>::value, "options alone start nothing");
static_assert(std::is_aggregate<Port_ThrThread::Options>::value, "options stay an aggregate");

// ---- a callable that tells what became of it ----------------------------------

// Where a callable ran and where it was destroyed. A Probe travels inside the
// callable through a unique_ptr, so that however often the callable is moved,
// exactly one Probe is destroyed, with the callable that holds it last.
struct Tally {
    std::atomic<int> runs{0};
    std::atomic<int> destroyed{0};
    pthread_t ranOn{};
    pthread_t destroyedOn{};
    Signal gone;  // set by the Probe's destructor
};

struct Probe {
    Tally* tally;
    ~Probe()
    {
        tally->destroyedOn = pthread_self();
        ++tally->destroyed;
        tally->gone.Set();
    }
};

// Runs, says so and returns what the described trampoline discards.
struct Job {
    std::unique_ptr<Probe> probe;
    void* operator()()
    {
        probe->tally->ranOn = pthread_self();
        ++probe->tally->runs;
        return &gMarker;
    }
};

Job MakeJob(Tally& tally)
{
    return Job{std::unique_ptr<Probe>(new Probe{&tally})};
}

struct Seen {
    int calls = 0;
    void* argument = &gMarker;  // anything but what a row passes
};
Seen gSeen;

void* Record(void* argument)
{
    ++gSeen.calls;
    gSeen.argument = argument;
    return &gMarker;
}

}  // namespace

// ---- callables ------------------------------------------------------------------

TEST(ThreadCallable, EveryKindOfCallableRunsOnceInItsOwnThread)
{
    struct Row {
        const char* name;
        void (*run)(std::atomic<int>& runs, pthread_t& ranOn);
    };
    const Row rows[] = {
        {"lambda with captures",
         [](std::atomic<int>& runs, pthread_t& ranOn) {
             const std::string text = "captured by value";
             Port_ThrThread thread([&runs, &ranOn, text] {
                 EXPECT_EQ(text, "captured by value");
                 ranOn = pthread_self();
                 ++runs;
             });
             EXPECT_EQ(thread.join(), nullptr);
         }},
        {"move-only capture",
         [](std::atomic<int>& runs, pthread_t& ranOn) {
             std::unique_ptr<int> owned(new int(42));
             Port_ThrThread thread([&runs, &ranOn, p = std::move(owned)] {
                 EXPECT_EQ(*p, 42);
                 ranOn = pthread_self();
                 ++runs;
             });
             EXPECT_TRUE(owned == nullptr);  // NOLINT(bugprone-use-after-move): moved into the thread's storage
             EXPECT_EQ(thread.join(), nullptr);
         }},
        {"function object, an lvalue, copied",
         [](std::atomic<int>& runs, pthread_t& ranOn) {
             struct Counter {
                 std::atomic<int>* runs;
                 pthread_t* ranOn;
                 void operator()() const
                 {
                     *ranOn = pthread_self();
                     ++*runs;
                 }
             };
             const Counter counter{&runs, &ranOn};
             Port_ThrThread thread(counter);
             EXPECT_EQ(thread.join(), nullptr);
         }},
        {"std::function",
         [](std::atomic<int>& runs, pthread_t& ranOn) {
             std::function<void()> function = [&runs, &ranOn] {
                 ranOn = pthread_self();
                 ++runs;
             };
             Port_ThrThread thread(function);
             EXPECT_EQ(thread.join(), nullptr);
             EXPECT_TRUE(static_cast<bool>(function));  // an lvalue is copied, not emptied
         }},
        {"plain function of no argument",
         [](std::atomic<int>& runs, pthread_t& ranOn) {
             static std::atomic<int>* sRuns;
             static pthread_t* sRanOn;
             sRuns = &runs;
             sRanOn = &ranOn;
             struct Plain {
                 static void Run()
                 {
                     *sRanOn = pthread_self();
                     ++*sRuns;
                 }
             };
             Port_ThrThread thread(Plain::Run);
             EXPECT_EQ(thread.join(), nullptr);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> runs{0};
        pthread_t ranOn = pthread_self();
        row.run(runs, ranOn);
        EXPECT_EQ(runs.load(), 1);
        EXPECT_FALSE(pthread_equal(ranOn, pthread_self()));
    }
}

// However the thread ends, the callable is destroyed once, in the thread,
// and (where there is a join to wait for the end) before the join returns.
TEST(ThreadCallable, TheCallableIsDestroyedOnceInItsThreadHoweverTheThreadEnds)
{
    enum class End { eReturn, eExit, eCancel };
    struct Row {
        const char* name;
        End end;
        void* joined;
    };
    const Row rows[] = {
        {"returns (its result is discarded)", End::eReturn, nullptr},
        {"exit(value)", End::eExit, &gMarker},
        {"cancelled", End::eCancel, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tally tally;
        Self self;
        Signal ready;
        {
            Job job = MakeJob(tally);
            const End end = row.end;
            Port_ThrThread thread([job = std::move(job), end, &self, &ready]() mutable {
                job();
                if (end == End::eExit)
                    self.Get()->exit(&gMarker);
                if (end == End::eCancel) {
                    ready.Set();
                    for (;;)
                        Port_ThrThread::testCancel();
                }
            });
            self.Publish(&thread);
            if (row.end == End::eCancel) {
                ASSERT_TRUE(ready.Wait());
                thread.cancel();
                ASSERT_TRUE(tally.gone.Wait());
                EXPECT_EQ(thread.join(), nullptr);  // cancelled: no wait
            } else {
                EXPECT_EQ(thread.join(), row.joined);
                EXPECT_EQ(tally.destroyed.load(), 1) << "not destroyed before the join returned";
            }
        }
        EXPECT_EQ(tally.runs.load(), 1);
        EXPECT_EQ(tally.destroyed.load(), 1);
        EXPECT_TRUE(pthread_equal(tally.destroyedOn, tally.ranOn));
    }
}

// The thread runs on after its object is gone, and destroys its callable at
// its own end.
TEST(ThreadCallable, TheCallableOutlivesItsObject)
{
    Tally tally;
    Signal release;
    {
        Port_ThrThread thread([job = MakeJob(tally), &release]() mutable {
            release.Wait();
            job();
        });
    }
    EXPECT_EQ(tally.destroyed.load(), 0);
    release.Set();
    ASSERT_TRUE(tally.gone.Wait());
    EXPECT_EQ(tally.runs.load(), 1);
    EXPECT_TRUE(pthread_equal(tally.destroyedOn, tally.ranOn));
}

// When no thread starts, the constructor destroys the callable, in the
// creating thread, before eThreadCreate leaves it.
TEST(ThreadCallable, FailedCreationDestroysTheCallableBeforeThrowing)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    struct Row {
        const char* name;
        bool failCreate;  // the native creation fails; otherwise the stack cannot be had
        std::size_t stackSize;
    };
    const Row rows[] = {
        {"native creation fails", true, 0},
        // Rounding up to whole pages overflows.
        {"a stack no rounding can give", false, SIZE_MAX},
        // The native creation cannot map it: a megabyte short of the whole
        // address space, whatever the word size (half of a 32-bit space
        // can be had).
        {"a stack larger than the address space allows", false, SIZE_MAX - (std::size_t(1) << 20)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tally tally;
        int thrown = -1;
        int destroyedWhenThrown = -1;
        const long injected = kyr_test::Injected(Fault::eThreadCreate);
        try {
            std::unique_ptr<ScopedFault> fault;
            if (row.failCreate)
                fault.reset(new ScopedFault(Fault::eThreadCreate, EAGAIN));
            Port_ThrThread::Options options;
            options.mStackSize = row.stackSize;
            Port_ThrThread thread(options, MakeJob(tally));
            ADD_FAILURE() << "constructed";
        } catch (Port_ThrException::Exception e) {
            thrown = e;
            destroyedWhenThrown = tally.destroyed.load();
        }
        EXPECT_EQ(thrown, Port_ThrException::eThreadCreate);
        EXPECT_EQ(kyr_test::Injected(Fault::eThreadCreate), injected + (row.failCreate ? 1 : 0));
        EXPECT_EQ(destroyedWhenThrown, 1);
        EXPECT_EQ(tally.runs.load(), 0);
        EXPECT_TRUE(pthread_equal(tally.destroyedOn, pthread_self()));
    }
}

// The calls that always chose the start-function constructor still do: the
// function gets exactly the argument, and its result is discarded.
TEST(ThreadCallable, AStartFunctionAndItsArgumentChooseTheDescribedConstructor)
{
    int x = 0;
    struct Row {
        const char* name;
        void* (*build)(int* x);  // builds, joins, returns what join returned
        void* argument;
    };
    const Row rows[] = {
        {"(f, nullptr)", [](int*) { return Port_ThrThread(Record, nullptr).join(); }, nullptr},
        {"(f, 0)", [](int*) { return Port_ThrThread(Record, 0).join(); }, nullptr},
        {"(f, &x)", [](int* p) { return Port_ThrThread(Record, p).join(); }, &x},
        {"(&f, p)",
         [](int* p) {
             void* argument = p;
             return Port_ThrThread(&Record, argument).join();
         },
         &x},
        {"(options, f, &x)",
         [](int* p) {
             Port_ThrThread::Options options;
             return Port_ThrThread(options, Record, p).join();
         },
         &x},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        gSeen = Seen();
        EXPECT_EQ(row.build(&x), nullptr);
        EXPECT_EQ(gSeen.calls, 1);
        EXPECT_EQ(gSeen.argument, row.argument);
    }
}

// ---- options ----------------------------------------------------------------------

namespace {

#if defined(_WIN32)
std::size_t PageSize()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}
#else
std::size_t PageSize()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
#endif

// The library's floor where the platform has none of its own.
#ifndef PTHREAD_STACK_MIN
#define PTHREAD_STACK_MIN 16384
#endif

std::size_t ExpectedStack(std::size_t asked)
{
    const std::size_t page = PageSize();
    const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    const std::size_t bytes = asked < minimum ? minimum : asked;
    return (bytes + page - 1) / page * page;
}

// The calling thread's stack size as the C library reports it; 0 where it
// cannot tell.
std::size_t OwnStackSize()
{
#if defined(__GLIBC__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
#else
    return 0;
#endif
}

#if defined(_WIN32)
// Windows: a thread's name is its description, read through its id. A
// thread has none until it is given one; it inherits nothing.
long OwnThreadId()
{
    return static_cast<long>(GetCurrentThreadId());
}

std::string ThreadName(long tid)
{
    typedef HRESULT(WINAPI * GetDescription)(HANDLE, PWSTR*);
    const HMODULE kernel = GetModuleHandleW(L"kernelbase.dll");
    const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetThreadDescription") : nullptr;
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid));
    if (found == nullptr || thread == nullptr) {
        if (thread != nullptr)
            CloseHandle(thread);
        return "(unreadable)";
    }
    PWSTR wide = nullptr;
    const HRESULT result = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(found))(thread, &wide);
    CloseHandle(thread);
    if (FAILED(result))
        return "(unreadable)";
    char text[256] = {};
    const int written = WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr);
    LocalFree(wide);
    return written > 0 ? text : "(unreadable)";
}
#else
// Linux: the kernel's name of the task, which a new thread inherits from its
// creator.
long OwnThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

std::string ThreadName(long tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return "(unreadable)";
    char buffer[64] = {};
    const bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
    std::fclose(file);
    std::string name = read ? buffer : "(unreadable)";
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}
#endif

// The calling thread's name as the system has it.
std::string OwnKernelName()
{
    return ThreadName(OwnThreadId());
}

// The first `n` letters of a name that never repeats a letter within the
// longest limit.
std::string Letters(std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += static_cast<char>("abcdefghijklmnopqrstuvwxyz"[i % 26]);
    return text;
}

}  // namespace

TEST(ThreadOptions, OptionsAreAnAggregate)
{
    const Port_ThrThread::Options braced{1 << 20, "worker"};
    EXPECT_EQ(braced.mStackSize, 1u << 20);
    EXPECT_STREQ(braced.mpName, "worker");
    const Port_ThrThread::Options defaults;
    EXPECT_EQ(defaults.mStackSize, 0u);
    EXPECT_EQ(defaults.mpName, nullptr);
#if __cplusplus >= 202002L
    const Port_ThrThread::Options designated{.mpName = "named"};
    EXPECT_EQ(designated.mStackSize, 0u);
    EXPECT_STREQ(designated.mpName, "named");
#endif
}

// The thread reads its stack size back: raised to the minimum, rounded up
// to whole pages, or the platform's default for 0; for both constructors.
// glibc hands a new thread a cached stack of an ended one when that is at
// most four times as large as asked, and reports the cached size: the sizes
// here are far below the default (the only stacks cached before) or above
// it.
TEST(ThreadOptions, TheRunningThreadHasTheStackSizeAskedFor)
{
    if (OwnStackSize() == 0)
        GTEST_SKIP() << "the C library cannot report a thread's stack size";
    std::size_t defaultSize = 0;
    Port_ThrThread([&defaultSize] { defaultSize = OwnStackSize(); }).join();
    ASSERT_GT(defaultSize, 0u);
    struct Row {
        const char* name;
        std::size_t asked;
        std::size_t expected;
    };
    const Row rows[] = {
        {"0: the default", 0, defaultSize},
        {"below the minimum", 1, ExpectedStack(1)},
        {"not a whole number of pages", (1u << 20) + 1, ExpectedStack((1u << 20) + 1)},
        {"whole pages, above the default", 2 * defaultSize, 2 * defaultSize},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool raised = kSanitizerRaisesSmallStacks && row.expected < defaultSize;
        Port_ThrThread::Options options;
        options.mStackSize = row.asked;
        std::size_t seen = 0;
        Port_ThrThread(options, [&seen] { seen = OwnStackSize(); }).join();
        if (raised)
            EXPECT_GE(seen, row.expected);
        else
            EXPECT_EQ(seen, row.expected);
        static std::size_t sSeen;
        sSeen = 0;
        Port_ThrThread(
            options,
            +[](void*) -> void* {
                sSeen = OwnStackSize();
                return nullptr;
            },
            nullptr)
            .join();
        if (raised)
            EXPECT_GE(sSeen, row.expected);
        else
            EXPECT_EQ(sSeen, row.expected);
    }
}

// The name is the thread's from its function's first instruction, as the
// system reports it; cut to the platform's limit (15 bytes on Linux, 63 on
// Windows), never inside a UTF-8 sequence. The caller's string is
// overwritten as soon as the constructor returns: the thread has a copy.
// Without a name, the thread keeps what it started with (on Linux the name
// it inherited from its creator, on Windows none), and so does every thread
// on the portable path.
TEST(ThreadOptions, TheThreadBearsItsNameFromTheStart)
{
    const std::string inherited = OwnKernelName();
    ASSERT_NE(inherited, "(unreadable)");
    const std::size_t limit = KYR_TEST_PLATFORM_NAME_LIMIT;
    struct Row {
        const char* name;
        std::string given;
        bool none;  // no name given
        std::string applied;
    };
    const Row rows[] = {
        {"short", "worker", false, "worker"},
        {"the limit, kept whole", Letters(limit), false, Letters(limit)},
        {"one byte more, cut to the limit", Letters(limit + 1), false, Letters(limit)},
        // U+00E9 is 2 bytes, the second one past the limit.
        {"a 2-byte character across the cut", Letters(limit - 1) + "\xC3\xA9", false, Letters(limit - 1)},
        // U+00E9 as the last 2 bytes within the limit: kept.
        {"a 2-byte character ending at the cut", Letters(limit - 2) + "\xC3\xA9xyz", false,
         Letters(limit - 2) + "\xC3\xA9"},
        // U+20AC is 3 bytes, the last one past the limit.
        {"a 3-byte character across the cut", Letters(limit - 2) + "\xE2\x82\xAC", false, Letters(limit - 2)},
        // U+1F600 is 4 bytes, the last one past the limit.
        {"a 4-byte character across the cut", Letters(limit - 3) + "\xF0\x9F\x98\x80", false, Letters(limit - 3)},
        {"empty: none", "", false, ""},
        {"null: none", "", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char given[80] = {};
        std::snprintf(given, sizeof given, "%s", row.given.c_str());
        Port_ThrThread::Options options;
        options.mpName = row.none ? nullptr : given;
        std::string atStart;
        Signal started;
        Signal checked;
        long tid = 0;
        Port_ThrThread thread(options, [&] {
            atStart = OwnKernelName();
            tid = OwnThreadId();
            started.Set();
            checked.Wait();
        });
        std::memset(given, 'X', sizeof given - 1);
        ASSERT_TRUE(started.Wait());
        const std::string whileRunning = ThreadName(tid);
        checked.Set();
        thread.join();
        const std::string expected = KYR_TEST_PLATFORM_NAMES_THREADS && !row.applied.empty() ? row.applied : inherited;
        EXPECT_EQ(atStart, expected);
        EXPECT_EQ(whileRunning, expected);
    }
}

// ---- moves ------------------------------------------------------------------------

// Everything a moved-from object does, without touching any native thread;
// the object moved to joins the thread.
TEST(ThreadMove, AnObjectMovedFromHoldsNoThread)
{
    Tally tally;
    Signal release;
    Port_ThrThread from([job = MakeJob(tally), &release]() mutable {
        release.Wait();
        job();
    });
    std::unique_ptr<Port_ThrThreadID> id = from.getID();
    Port_ThrThread to(std::move(from));

    const long joins = Calls(Fault::eJoin);
    const long detaches = Calls(Fault::eDetach);
    const long cancels = Calls(Fault::eCancel);
    int thrown = -1;
    try {
        from.join();
    } catch (Port_ThrException::Exception e) {
        thrown = e;
    }
    EXPECT_EQ(thrown, Port_ThrException::eJoinNoThread);
    EXPECT_EQ(from.detach(), Port_ThrStatus::eNotDetachable);
    EXPECT_NO_THROW(from.cancel());
    // NOLINTBEGIN(bugprone-use-after-move): what a moved-from object does
    EXPECT_TRUE(from.getID() == nullptr);
    EXPECT_FALSE(from.equal(to));
    EXPECT_FALSE(to.equal(from));
    EXPECT_FALSE(from.equal(from));
    EXPECT_FALSE(from == to);
    EXPECT_TRUE(to.equal(to));
    ASSERT_NE(to.getID(), nullptr);
    EXPECT_TRUE(*to.getID() == *id);
    {
        Port_ThrThread gone(std::move(from));  // moved from twice: still none
        EXPECT_TRUE(gone.getID() == nullptr);
    }
    // NOLINTEND(bugprone-use-after-move)
    EXPECT_EQ(Calls(Fault::eJoin), joins);
    EXPECT_EQ(Calls(Fault::eDetach), detaches);
    EXPECT_EQ(Calls(Fault::eCancel), cancels);

    release.Set();
    EXPECT_TRUE(JoinedNatively(to));
    EXPECT_EQ(tally.runs.load(), 1);
    EXPECT_EQ(tally.destroyed.load(), 1);
}

// A moved-from object's exit() still ends the calling thread.
TEST(ThreadMove, ExitThroughAnObjectMovedFromEndsTheCaller)
{
    struct Scene {
        Port_ThrThread* moved;
        bool pastExit = false;
    };
    Port_ThrThread from([] {});
    Port_ThrThread to(std::move(from));
    to.join();
    Scene scene{&from};  // NOLINT(bugprone-use-after-move): the object moved from
    Port_ThrThread thread(
        +[](void* p) -> void* {
            Scene* s = static_cast<Scene*>(p);
            s->moved->exit(&gMarker);
            s->pastExit = true;
            return nullptr;
        },
        &scene);
    EXPECT_EQ(thread.join(), &gMarker);
    EXPECT_FALSE(scene.pastExit);
}

// The target's own thread is treated as by the destructor: detached when
// nobody joined or detached it, left alone otherwise; then it takes over
// the source's.
TEST(ThreadMove, AssignmentGivesUpTheTargetsThreadLikeTheDestructor)
{
    struct Row {
        const char* name;
        void (*before)(Port_ThrThread& target, Signal& release);
        long detaches;
    };
    const Row rows[] = {
        {"never joined or detached", [](Port_ThrThread&, Signal&) {}, 1},
        {"detached", [](Port_ThrThread& t, Signal&) { EXPECT_EQ(t.detach(), Port_ThrStatus::eOk); }, 0},
        {"joined",
         [](Port_ThrThread& t, Signal& release) {
             release.Set();
             t.join();
         },
         0},
        {"without a thread",
         [](Port_ThrThread& t, Signal& release) {
             Port_ThrThread taken(std::move(t));
             release.Set();
             taken.join();
         },
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Signal releaseTarget;
        Signal targetDone;
        Signal releaseSource;
        Port_ThrThread target([&releaseTarget, &targetDone] {
            releaseTarget.Wait();
            targetDone.Set();  // the last access
        });
        Port_ThrThread source([&releaseSource] { releaseSource.Wait(); });
        const std::unique_ptr<Port_ThrThreadID> sourceId = source.getID();
        row.before(target, releaseTarget);
        const long detaches = Calls(Fault::eDetach);
        target = std::move(source);
        EXPECT_EQ(Calls(Fault::eDetach), detaches + row.detaches);
        EXPECT_TRUE(source.getID() == nullptr);  // NOLINT(bugprone-use-after-move)
        ASSERT_NE(target.getID(), nullptr);
        EXPECT_TRUE(*target.getID() == *sourceId);
        releaseSource.Set();
        EXPECT_TRUE(JoinedNatively(target));
        releaseTarget.Set();
        EXPECT_TRUE(targetDone.Wait());  // a detached thread is waited for here
    }

    // Onto itself: nothing changes.
    Port_ThrThread self([] {});
    Port_ThrThread& alias = self;
    const long detaches = Calls(Fault::eDetach);
    self = std::move(alias);
    EXPECT_EQ(Calls(Fault::eDetach), detaches);
    EXPECT_TRUE(JoinedNatively(self));
}

// Workers in a vector that reallocates as it grows: each thread object is
// moved, every thread runs once and is joined through the vector.
TEST(ThreadMove, AVectorOfWorkers)
{
    constexpr int kWorkers = 16;
    std::atomic<int> ran[kWorkers] = {};
    std::vector<Port_ThrThread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&ran, i] { ++ran[i]; });
    ASSERT_EQ(workers.size(), static_cast<std::size_t>(kWorkers));
    for (Port_ThrThread& worker : workers)
        EXPECT_TRUE(JoinedNatively(worker));
    for (int i = 0; i < kWorkers; ++i)
        EXPECT_EQ(ran[i].load(), 1) << "worker " << i;
    const long detaches = Calls(Fault::eDetach);
    workers.clear();
    EXPECT_EQ(Calls(Fault::eDetach), detaches);  // all joined: nothing to detach
}
