// The thread object: exit values, the lifecycle requests and what join makes
// of them, the destructor's detach, cancellation and exit unwinding the
// thread's stack, identifiers of started threads, and every native failure
// for real.

#include <gtest/gtest.h>

#include <Port_ThrCondition.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>
#include <Port_ThrThread.h>
#include <Port_ThrThreadDataHelper.h>
#include <Port_ThrThreadID.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "FaultInjection.h"
#include "TestSupport.h"
#include "ThreadSupport.h"
#include "Port_ThrThreadIDImp.h"

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::FaultOptions;
using kyr_test::JoinedNatively;
using kyr_test::ScopedFault;
using kyr_test::Self;

// Valgrind's DRD never sees a condition wait end when the waiter is
// cancelled, and takes the condition for waited upon ever after: the cases
// that cancel a waiter run in every other build.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
static bool UnderValgrind()
{
    return RUNNING_ON_VALGRIND != 0;
}
#else
static bool UnderValgrind()
{
    return false;
}
#endif

namespace {

using kyr_test::Signal;

// A thread parked until released, with cancellation off so that a cancel
// request stays pending. The destructor releases the thread and waits until
// it no longer touches the object, also when a test fails early.
struct Parked {
    Signal release;
    Signal done;

    static void* Run(void* p)
    {
        Port_ThrThread::disableCancelState();
        Parked* self = static_cast<Parked*>(p);
        self->release.Wait();
        self->done.Set();  // the last access
        return nullptr;
    }

    bool Finish()
    {
        release.Set();
        return done.Wait();
    }

    ~Parked() { Finish(); }
};

std::string Print(Port_ThrThreadID& id)
{
    char buffer[16] = {};
    EXPECT_EQ(id.asString(buffer, sizeof buffer), Port_ThrStatus::eOk);
    return buffer;
}

int gMarker;

}  // namespace

TEST(ThreadFaults, HooksFireForTheLibrarysThreadCalls)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    const long creates = Calls(Fault::eThreadCreate);
    const long joins = Calls(Fault::eJoin);
    Port_ThrThread thread(
        +[](void*) -> void* { return nullptr; }, nullptr);
    thread.join();
    EXPECT_EQ(Calls(Fault::eThreadCreate), creates + 1);
    EXPECT_EQ(Calls(Fault::eJoin), joins + 1);
}

TEST(Thread, AReturningFunctionYieldsNullToJoin)
{
    Port_ThrThread thread(
        +[](void*) -> void* { return &gMarker; }, nullptr);
    EXPECT_EQ(thread.join(), nullptr);
}

TEST(Thread, ExitEndsTheThreadWithItsValue)
{
    struct Scene {
        Self self;
        bool pastExit = false;
    } scene;
    Port_ThrThread thread(
        +[](void* p) -> void* {
            Scene* s = static_cast<Scene*>(p);
            s->self.Get()->exit(&gMarker);
            s->pastExit = true;
            return nullptr;
        },
        &scene);
    scene.self.Publish(&thread);
    EXPECT_EQ(thread.join(), &gMarker);
    EXPECT_FALSE(scene.pastExit);
}

// Called through another thread's object, exit still ends the caller, and
// that object is not thereby kept from waiting for its own thread.
TEST(Thread, ExitEndsTheCallerWhicheverThreadTheObjectRepresents)
{
    Parked parked;
    Port_ThrThread other(Parked::Run, &parked);
    Port_ThrThread caller(
        +[](void* o) -> void* { static_cast<Port_ThrThread*>(o)->exit(&gMarker); }, &other);
    EXPECT_EQ(caller.join(), &gMarker);
    EXPECT_FALSE(parked.done.IsSet());
    ASSERT_TRUE(parked.Finish());
    EXPECT_EQ(other.join(), nullptr);
}

TEST(Thread, JoinReturnsNullAtOnceAfterDetachOrCancel)
{
    struct Row {
        const char* name;
        void (*request)(Port_ThrThread&);
    };
    const Row rows[] = {
        {"detach", [](Port_ThrThread& t) { EXPECT_EQ(t.detach(), Port_ThrStatus::eOk); }},
        {"cancel", [](Port_ThrThread& t) { t.cancel(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parked parked;
        Port_ThrThread thread(Parked::Run, &parked);
        row.request(thread);
        const long joins = Calls(Fault::eJoin);
        EXPECT_EQ(thread.join(), nullptr);
        EXPECT_EQ(Calls(Fault::eJoin), joins);  // never waited
        EXPECT_FALSE(parked.done.IsSet());      // and the thread still runs
        EXPECT_TRUE(parked.Finish());
    }
}

// The native handle must not reach the native library once it was given
// up: it may name another thread by then.
TEST(Thread, DetachIsRefusedOnceTheHandleWasGivenUp)
{
    Parked parked;
    Port_ThrThread detached(Parked::Run, &parked);
    EXPECT_EQ(detached.detach(), Port_ThrStatus::eOk);
    EXPECT_EQ(detached.detach(), Port_ThrStatus::eNotDetachable);  // still running

    Port_ThrThread joined(
        +[](void*) -> void* { return nullptr; }, nullptr);
    joined.join();
    const long detaches = Calls(Fault::eDetach);
    EXPECT_EQ(joined.detach(), Port_ThrStatus::eNotDetachable);
    EXPECT_EQ(Calls(Fault::eDetach), detaches);
    EXPECT_TRUE(parked.Finish());
}

TEST(Thread, ASecondJoinThrowsNoThread)
{
    Port_ThrThread thread(
        +[](void*) -> void* { return nullptr; }, nullptr);
    EXPECT_EQ(thread.join(), nullptr);
    const long joins = Calls(Fault::eJoin);
    try {
        thread.join();
        ADD_FAILURE() << "the second join returned";
    } catch (Port_ThrException::Exception e) {
        EXPECT_EQ(e, Port_ThrException::eJoinNoThread);
    }
    EXPECT_EQ(Calls(Fault::eJoin), joins);
}

// POSIX leaves a thread's native join of itself undefined (it may
// deadlock): the object refuses it without one, and stays as it was, whether
// or not another thread's join is waiting meanwhile.
TEST(Thread, AThreadJoiningItselfGetsJoinFailedWithoutANativeJoinAndStaysJoinable)
{
    struct Scene {
        Self self;
        bool afterAnotherJoin = false;
        long waitsBefore = 0;
        bool anotherJoinSeen = false;
        int caught = -1;
        long nativeJoins = -1;
        Signal tried;
    };
    struct Row {
        const char* name;
        bool afterAnotherJoin;  // the main thread's join waits for the end first
    };
    const Row rows[] = {
        {"alone", false},
        {"while another thread's join waits", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        scene.afterAnotherJoin = row.afterAnotherJoin;
        scene.waitsBefore = Calls(Fault::eCondTimedWait);
        Port_ThrThread thread(
            +[](void* p) -> void* {
                Scene* s = static_cast<Scene*>(p);
                Port_ThrThread* own = s->self.Get();
                if (s->afterAnotherJoin)
                    s->anotherJoinSeen =
                        kyr_test::Eventually([&] { return Calls(Fault::eCondTimedWait) > s->waitsBefore; });
                const long joins = Calls(Fault::eJoin);
                try {
                    own->join();
                } catch (Port_ThrException::Exception e) {
                    s->caught = e;
                }
                s->nativeJoins = Calls(Fault::eJoin) - joins;
                s->tried.Set();
                return nullptr;
            },
            &scene);
        scene.self.Publish(&thread);
        if (row.afterAnotherJoin) {
            EXPECT_TRUE(JoinedNatively(thread));
            EXPECT_TRUE(scene.anotherJoinSeen);
            EXPECT_TRUE(scene.tried.IsSet());
        } else {
            // Joined only once the thread has tried: a join already waiting
            // is the other row.
            ASSERT_TRUE(scene.tried.Wait());
            EXPECT_TRUE(JoinedNatively(thread));  // the refusal left the handle alone
        }
        EXPECT_EQ(scene.caught, Port_ThrException::eJoinFailed);
        EXPECT_EQ(scene.nativeJoins, 0);
    }
}

// After detach() or cancel() through the object a join never waits, and
// the object's own thread is no exception: its join of itself returns null
// at once, without a native join, instead of eJoinFailed. The thread runs
// with cancellation off, so that the request of the cancel row stays
// pending and the thread is still running when it joins itself.
// 1. The thread starts and waits for the request.
// 2. This thread detaches or cancels through the object.
// 3. The thread joins itself: null, nothing thrown, no native join.
TEST(Thread, AThreadJoiningItselfAfterDetachOrCancelGetsNullAtOnce)
{
    struct Scene {
        Self self;
        Signal requested;
        Signal tried;
        void* value = &gMarker;
        int caught = -1;
        long nativeJoins = -1;
    };
    struct Row {
        const char* name;
        void (*request)(Port_ThrThread&);
    };
    const Row rows[] = {
        {"detached", [](Port_ThrThread& t) { EXPECT_EQ(t.detach(), Port_ThrStatus::eOk); }},
        {"cancelled", [](Port_ThrThread& t) { t.cancel(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        Port_ThrThread thread(
            +[](void* p) -> void* {
                Port_ThrThread::disableCancelState();
                Scene* s = static_cast<Scene*>(p);
                Port_ThrThread* own = s->self.Get();
                if (own == nullptr || !s->requested.Wait()) {
                    s->tried.Set();
                    return nullptr;
                }
                const long joins = Calls(Fault::eJoin);
                try {
                    s->value = own->join();
                } catch (Port_ThrException::Exception e) {
                    s->caught = e;
                }
                s->nativeJoins = Calls(Fault::eJoin) - joins;
                s->tried.Set();  // the last access
                return nullptr;
            },
            &scene);
        scene.self.Publish(&thread);
        row.request(thread);
        scene.requested.Set();
        ASSERT_TRUE(scene.tried.Wait()) << "the thread's join of itself did not return";
        EXPECT_EQ(scene.value, nullptr);
        EXPECT_EQ(scene.caught, -1) << "thrown: " << scene.caught;
        EXPECT_EQ(scene.nativeJoins, 0);
        // The object's own join is null at once too, for the other row's
        // thread; the detached one has ended or ends on its own.
        EXPECT_EQ(thread.join(), nullptr);
    }
}

// The destructor detaches exactly the threads nobody joined or detached
// through the object, and never waits for them.
TEST(Thread, DestructorDetachesOnlyAHandleStillHeld)
{
    struct Row {
        const char* name;
        void (*before)(Port_ThrThread&, Parked&);
        long detachesByDestructor;
    };
    const Row rows[] = {
        {"never joined or detached", [](Port_ThrThread&, Parked&) {}, 1},
        {"cancelled", [](Port_ThrThread& t, Parked&) { t.cancel(); }, 1},
        {"detached", [](Port_ThrThread& t, Parked&) { EXPECT_EQ(t.detach(), 0); }, 0},
        {"joined",
         [](Port_ThrThread& t, Parked& p) {
             ASSERT_TRUE(p.Finish());
             EXPECT_EQ(t.join(), nullptr);
         },
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parked parked;
        long detaches;
        {
            Port_ThrThread thread(Parked::Run, &parked);
            row.before(thread, parked);
            detaches = Calls(Fault::eDetach);
        }
        EXPECT_EQ(Calls(Fault::eDetach), detaches + row.detachesByDestructor);
        EXPECT_TRUE(parked.Finish());
    }
}

// The start record belongs to the new thread: threads that start after
// their object is gone still run their function with their argument.
TEST(Thread, DestroyingTheObjectRightAfterConstructionLeavesTheThreadRunning)
{
    constexpr int kThreads = 64;
    Parked parked[kThreads];
    for (Parked& p : parked)
        Port_ThrThread{Parked::Run, &p};
    for (Parked& p : parked) {
        EXPECT_FALSE(p.done.IsSet());
        EXPECT_TRUE(p.Finish());
    }
}

TEST(Thread, EqualComparesTheThreads)
{
    Parked a, b;
    Port_ThrThread first(Parked::Run, &a);
    Port_ThrThread second(Parked::Run, &b);
    EXPECT_TRUE(first.equal(first));
    EXPECT_TRUE(first == first);
    EXPECT_FALSE(first.equal(second));
    EXPECT_FALSE(first == second);
    ASSERT_TRUE(a.Finish() && b.Finish());
    first.join();
    second.join();
}

// ---- ending a thread by unwinding --------------------------------------------

namespace {

// A thread that takes a guard with objects before and after it on its
// stack, says it is ready and blocks in `Block`, which only cancellation or
// exit leaves.
struct Unwinding {
    Port_ThrMutex mutex;
    Port_ThrCondition condition{&mutex};
    Self self;
    Signal ready;
    int destroyed = 0;
    Signal outermostGone;  // set by the last destructor to run
    bool pastTheBlock = false;
    Parked joined;  // the thread the join row waits for
    Port_ThrThread* joinedThread = nullptr;
    void (*block)(Unwinding&) = nullptr;

    struct Counted {
        int* count;
        ~Counted() { ++*count; }
    };
    struct Outermost {
        Signal* gone;
        ~Outermost() { gone->Set(); }
    };

    static void* Run(void* p)
    {
        Unwinding& u = *static_cast<Unwinding*>(p);
        Outermost outermost{&u.outermostGone};
        Counted before{&u.destroyed};
        Port_ThrGuard<Port_ThrMutex> guard(&u.mutex);
        Counted after{&u.destroyed};
        u.ready.Set();
        u.block(u);
        u.pastTheBlock = true;
        return nullptr;
    }
};

}  // namespace

TEST(ThreadUnwinding, CancellationAndExitReleaseTheGuardAndDestroyTheStack)
{
    struct Row {
        const char* name;
        void (*block)(Unwinding&);
        bool cancel;
        void* exitValue;
        bool detectorCannotFollow;
    };
    const Row rows[] = {
        {"cancelled in a condition wait",
         [](Unwinding& u) {
             for (;;)
                 u.condition.wait();
         },
         true, nullptr, UnderValgrind()},
        // The joiner is cancelled while it waits for the thread's end, before
        // any native join.
        {"cancelled in a join", [](Unwinding& u) { u.joinedThread->join(); }, true, nullptr, UnderValgrind()},
        {"cancelled at testCancel",
         [](Unwinding&) {
             for (;;)
                 Port_ThrThread::testCancel();
         },
         true, nullptr, false},
        {"exit", [](Unwinding& u) { u.self.Get()->exit(&gMarker); }, false, &gMarker, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.detectorCannotFollow)
            continue;
        Unwinding u;
        u.block = row.block;
        Port_ThrThread joined(Parked::Run, &u.joined);
        u.joinedThread = &joined;
        Port_ThrThread thread(Unwinding::Run, &u);
        u.self.Publish(&thread);
        ASSERT_TRUE(u.ready.Wait());
        if (row.cancel) {
            thread.cancel();
            ASSERT_TRUE(u.outermostGone.Wait());
        } else {
            EXPECT_EQ(thread.join(), row.exitValue);
            EXPECT_TRUE(u.outermostGone.IsSet());
        }
        EXPECT_EQ(u.destroyed, 2);
        EXPECT_FALSE(u.pastTheBlock);
        ASSERT_EQ(u.mutex.trylock(), Port_ThrStatus::eOk);  // the guard let go
        u.mutex.unlock();
        // A join cut short by cancellation leaves its thread joinable.
        ASSERT_TRUE(u.joined.Finish());
        EXPECT_TRUE(JoinedNatively(joined));
    }
}

// 1. The thread switches cancellation off and says so.
// 2. The creator cancels it.
// 3. The thread passes a cancellation point unharmed, switches cancellation
//    back on, and the pending request ends it at the next one.
TEST(ThreadUnwinding, ARequestMadeWhileDisabledTakesEffectOnceEnabled)
{
    struct Scene {
        Signal disabled;
        Signal cancelSent;
        bool survivedWhileDisabled = false;
        bool pastEnabledTest = false;
        Signal gone;
    } scene;
    Port_ThrThread thread(
        +[](void* p) -> void* {
            Scene* s = static_cast<Scene*>(p);
            struct Gone {
                Signal* gone;
                ~Gone() { gone->Set(); }
            } gone{&s->gone};
            Port_ThrThread::disableCancelState();
            s->disabled.Set();
            s->cancelSent.Wait();
            Port_ThrThread::testCancel();
            s->survivedWhileDisabled = true;
            Port_ThrThread::enableCancelState();
            Port_ThrThread::testCancel();
            s->pastEnabledTest = true;
            return nullptr;
        },
        &scene);
    ASSERT_TRUE(scene.disabled.Wait());
    thread.cancel();
    scene.cancelSent.Set();
    ASSERT_TRUE(scene.gone.Wait());
    EXPECT_TRUE(scene.survivedWhileDisabled);
    EXPECT_FALSE(scene.pastEnabledTest);
}

// ---- identifiers of started threads ------------------------------------------

// The creator's identifier of a thread, taken and printed right after the
// constructor returns (often before the thread has run at all), matches the
// one the thread takes for itself.
TEST(ThreadIdentifier, MatchesTheThreadsOwnRightAfterConstruction)
{
    struct Scene {
        std::unique_ptr<Port_ThrThreadID> own;
        std::string ownText;
        Signal ready;
        Parked parked;
    };
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        Scene scene;
        Port_ThrThread thread(
            +[](void* p) -> void* {
                Scene* s = static_cast<Scene*>(p);
                s->own = Port_ThrThreadID::getID();
                s->ownText = Print(*s->own);
                s->ready.Set();
                return Parked::Run(&s->parked);
            },
            &scene);
        std::unique_ptr<Port_ThrThreadID> id = thread.getID();
        const std::string text = Print(*id);
        ASSERT_TRUE(scene.ready.Wait());
        EXPECT_EQ(text, scene.ownText);
        // Compared while the thread runs: a handle may be reused once it ends.
        EXPECT_TRUE(*id == *scene.own);
        EXPECT_TRUE(scene.own->equal(*id));
        EXPECT_FALSE(*id == *Port_ThrThreadID::getID());
        ASSERT_TRUE(scene.parked.Finish());
        thread.join();
    }
}

// The identifier shares the thread's number with it, not with the object.
TEST(ThreadIdentifier, OutlivesItsThreadAndItsObject)
{
    std::unique_ptr<Port_ThrThreadID> id;
    std::string text;
    {
        Port_ThrThread thread(
            +[](void*) -> void* { return nullptr; }, nullptr);
        id = thread.getID();
        thread.join();
        text = Print(*thread.getID());
    }
    EXPECT_EQ(Print(*id), text);
    Port_ThrThreadIDImp copy(dynamic_cast<Port_ThrThreadIDImp&>(*id));
    id.reset();
    EXPECT_EQ(Print(copy), text);
}

// ---- native failures ----------------------------------------------------------

TEST(ThreadFaults, FailedCreationThrowsThreadCreate)
{
    const long detaches = Calls(Fault::eDetach);
    const long injected = kyr_test::Injected(Fault::eThreadCreate);
    try {
        ScopedFault fault(Fault::eThreadCreate, EAGAIN);
        Port_ThrThread thread(
            +[](void*) -> void* { return nullptr; }, nullptr);
        ADD_FAILURE() << "constructed";
    } catch (Port_ThrException::Exception e) {
        EXPECT_EQ(e, Port_ThrException::eThreadCreate);
    }
    EXPECT_EQ(kyr_test::Injected(Fault::eThreadCreate), injected + 1);
    EXPECT_EQ(Calls(Fault::eDetach), detaches);  // no thread, nothing to detach
}

// A failed join leaves the thread joinable: the next join succeeds.
TEST(ThreadFaults, JoinFailuresAreThrownTranslated)
{
    struct Row {
        int native;
        Port_ThrException::Exception thrown;
    };
    const Row rows[] = {
        {EINVAL, Port_ThrException::eJoinNotJoinable},
        {ESRCH, Port_ThrException::eJoinNoThread},
        {EPERM, Port_ThrException::eJoinFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.native);
        Parked parked;
        Port_ThrThread thread(Parked::Run, &parked);
        // The native join comes once the thread has ended.
        ASSERT_TRUE(parked.Finish());
        try {
            ScopedFault fault(Fault::eJoin, row.native, 0, 1);
            thread.join();
            ADD_FAILURE() << "joined";
        } catch (Port_ThrException::Exception e) {
            EXPECT_EQ(e, row.thrown);
        }
        EXPECT_TRUE(JoinedNatively(thread));
    }
}

// The real detach runs and its answer is replaced; the object counts as
// detached whatever the answer, so join does not wait and the destructor
// does not detach again.
TEST(ThreadFaults, DetachFailuresAreReturnedAndTheObjectCountsAsDetached)
{
    struct Row {
        int native;
        int status;
    };
    const Row rows[] = {
        {EINVAL, Port_ThrStatus::eNotDetachable},
        {ESRCH, Port_ThrStatus::eDetachFailed},
        {ENOMEM, Port_ThrStatus::eDetachFailed},
    };
    FaultOptions through;
    through.count = 1;
    through.callThrough = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.native);
        Parked parked;
        long detaches;
        {
            Port_ThrThread thread(Parked::Run, &parked);
            {
                ScopedFault fault(Fault::eDetach, row.native, through);
                EXPECT_EQ(thread.detach(), row.status);
            }
            EXPECT_EQ(thread.join(), nullptr);
            EXPECT_FALSE(parked.done.IsSet());
            detaches = Calls(Fault::eDetach);
        }
        EXPECT_EQ(Calls(Fault::eDetach), detaches);
        EXPECT_TRUE(parked.Finish());
    }
}

// In the library mode no native request is sent, so there is no answer.
TEST(ThreadFaults, CancelIgnoresTheNativeAnswer)
{
    Parked parked;
    Port_ThrThread thread(Parked::Run, &parked);
    const long injected = kyr_test::Injected(Fault::eCancel);
    {
        ScopedFault fault(Fault::eCancel, ESRCH);
        EXPECT_NO_THROW(thread.cancel());
    }
    EXPECT_EQ(kyr_test::Injected(Fault::eCancel), injected + kyr_test::kNativeRequestsPerCancel);
    EXPECT_EQ(thread.join(), nullptr);  // counts as cancelled all the same
}

// With the object's mutex failing to lock, each request throws eGuardLock
// before it does anything: no native call, no change of state.
TEST(ThreadFaults, AnObjectThatCannotLockThrowsGuardLockAndDoesNothing)
{
    struct Row {
        const char* name;
        void (*request)(Port_ThrThread&);
        Fault untouched;
    };
    const Row rows[] = {
        {"join", [](Port_ThrThread& t) { t.join(); }, Fault::eJoin},
        {"detach", [](Port_ThrThread& t) { t.detach(); }, Fault::eDetach},
        {"cancel", [](Port_ThrThread& t) { t.cancel(); }, Fault::eCancel},
    };
    FaultOptions once;
    once.count = 1;
    once.thisThreadOnly = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parked parked;
        Port_ThrThread thread(Parked::Run, &parked);
        const long before = Calls(row.untouched);
        try {
            ScopedFault fault(Fault::eMutexLock, EINVAL, once);
            row.request(thread);
            ADD_FAILURE() << "returned";
        } catch (Port_ThrException::Exception e) {
            EXPECT_EQ(e, Port_ThrException::eGuardLock);
        }
        EXPECT_EQ(Calls(row.untouched), before);
        ASSERT_TRUE(parked.Finish());
        EXPECT_TRUE(JoinedNatively(thread));  // neither detached nor cancelled
    }

    // exit: the thread that fails to end carries on and returns normally.
    struct Scene {
        Self self;
        int caught = -1;
    } scene;
    Port_ThrThread thread(
        +[](void* p) -> void* {
            Scene* s = static_cast<Scene*>(p);
            FaultOptions mine;
            mine.count = 1;
            mine.thisThreadOnly = true;
            try {
                ScopedFault fault(Fault::eMutexLock, EINVAL, mine);
                s->self.Get()->exit(&gMarker);
            } catch (Port_ThrException::Exception e) {
                s->caught = e;
            }
            return nullptr;
        },
        &scene);
    scene.self.Publish(&thread);
    EXPECT_EQ(thread.join(), nullptr);
    EXPECT_EQ(scene.caught, Port_ThrException::eGuardLock);
}

// A join whose lock fails when it settles its claim on the handle still
// settles it, without the lock; that store must be no data race with a
// request that reads the handle under the lock (ThreadSanitizer reported it
// in the tsan build).
// 1. The target thread ends.
// 2. A joiner arms the failure of its own third library lock (the join's
//    guard and the end lock come first, the claim's settlement third) and
//    joins the target: the native join succeeds, the settlement's lock fails.
// 3. The main thread, with no handshake with the joiner (it only polls the
//    hooks' own counter, which race detectors do not see), cancels the
//    target, reading the handle under the lock.
// 4. The claim was settled as joined: detach() refuses the handle without a
//    native call.
TEST(ThreadFaults, AJoinSettlesItsClaimWithoutARaceWhenTheLockFails)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    Port_ThrThread target(
        +[](void*) -> void* { return nullptr; }, nullptr);
    struct Scene {
        Port_ThrThread* target;
        void* joined = &gMarker;
        int thrown = -1;
    } scene{&target};
    const long injected = kyr_test::Injected(Fault::eMutexLock);
    Port_ThrThread joiner(
        +[](void* p) -> void* {
            Scene* s = static_cast<Scene*>(p);
            FaultOptions options;
            options.skip = 2;
            options.count = 1;
            options.thisThreadOnly = true;
            ScopedFault fault(Fault::eMutexLock, EINVAL, options);
            try {
                s->joined = s->target->join();
            } catch (Port_ThrException::Exception e) {
                s->thrown = e;
            }
            return nullptr;
        },
        &scene);
    const bool failed = kyr_test::Eventually([&] { return kyr_test::Injected(Fault::eMutexLock) > injected; });
    target.cancel();
    EXPECT_EQ(joiner.join(), nullptr);
    ASSERT_TRUE(failed);
    EXPECT_EQ(kyr_test::Injected(Fault::eMutexLock), injected + 1);
    EXPECT_EQ(scene.thrown, -1);
    EXPECT_EQ(scene.joined, nullptr);
    const long detaches = Calls(Fault::eDetach);
    EXPECT_EQ(target.detach(), Port_ThrStatus::eNotDetachable);
    EXPECT_EQ(Calls(Fault::eDetach), detaches);
}

// ---- the end signal: join and cancel after the thread has ended ---------------

// 1. A detached thread returns and ends.
// 2. New threads are started until one gets the same native handle (glibc
//    hands out the ended thread's at once); each waits in a cancellable wait.
// 3. cancel() on the first object must leave that thread alone: the handle
//    no longer names the object's thread.
TEST(ThreadEnd, CancelAfterADetachedThreadEndedLeavesAThreadReusingItsHandleAlone)
{
    struct Waiter {
        Port_ThrMutex mutex;
        Port_ThrCondition condition{&mutex};
        bool release = false;
        bool finished = false;  // set only by a waiter that was not cancelled
        static void* Run(void* p)
        {
            Waiter* w = static_cast<Waiter*>(p);
            Port_ThrGuard<Port_ThrMutex> guard(&w->mutex);
            while (!w->release)
                w->condition.timedWait(10000);  // a cancellation point
            w->finished = true;
            return nullptr;
        }
    };
    Signal ended;
    Port_ThrThread first(
        +[](void* p) -> void* {
            static_cast<Signal*>(p)->Set();
            return nullptr;
        },
        &ended);
    ASSERT_EQ(first.detach(), Port_ThrStatus::eOk);
    ASSERT_TRUE(ended.Wait());

    bool reused = false;
    for (int attempt = 0; attempt < 100 && !reused; ++attempt) {
        Waiter waiter;
        Port_ThrThread second(Waiter::Run, &waiter);
        reused = first.equal(second);
        const long cancels = Calls(Fault::eCancel);
        if (reused)
            first.cancel();
        {
            Port_ThrGuard<Port_ThrMutex> guard(&waiter.mutex);
            waiter.release = true;
            waiter.condition.broadcast();
        }
        EXPECT_EQ(second.join(), nullptr);
        EXPECT_TRUE(waiter.finished) << "attempt " << attempt << ": the new thread was cancelled";
        EXPECT_EQ(Calls(Fault::eCancel), cancels) << "a request went to an ended thread's handle";
        if (!reused)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RecordProperty("handle_reused", reused ? 1 : 0);
    EXPECT_EQ(first.join(), nullptr);  // cancelled, so no wait
}

// A join is a cancellation point also when its thread has ended already:
// the pending request is acted on before anything blocks, and the thread
// stays joinable.
TEST(ThreadEnd, AJoinOfAnEndedThreadActsOnAPendingCancellation)
{
    Port_ThrThread target(
        +[](void*) -> void* { return nullptr; }, nullptr);
    struct Scene {
        Port_ThrThread* target;
        Signal disabled;
        Signal cancelSent;
        bool joined = false;
        Signal gone;
    } scene{&target, {}, {}, false, {}};
    Port_ThrThread joiner(
        +[](void* p) -> void* {
            Scene* s = static_cast<Scene*>(p);
            struct Gone {
                Signal* gone;
                ~Gone() { gone->Set(); }
            } gone{&s->gone};
            Port_ThrThread::disableCancelState();
            s->disabled.Set();
            s->cancelSent.Wait();
            Port_ThrThread::enableCancelState();
            s->target->join();
            s->joined = true;
            return nullptr;
        },
        &scene);
    ASSERT_TRUE(scene.disabled.Wait());
    joiner.cancel();
    scene.cancelSent.Set();
    ASSERT_TRUE(scene.gone.Wait());
    EXPECT_FALSE(scene.joined);
    EXPECT_TRUE(JoinedNatively(target));
}

// Every native call join makes before the native join can fail; each failure
// is eJoinFailed, makes no native join, and leaves the thread joinable.
TEST(ThreadEnd, FailuresWhileWaitingForTheEndThrowJoinFailedAndLeaveTheThreadJoinable)
{
    struct Row {
        const char* name;
        Fault fault;
        int native;
        long skip;  // the joining thread's calls let through first
    };
    const Row rows[] = {
        // The object's lock is the first, the end lock the second.
        {"end lock", Fault::eMutexLock, EINVAL, 1},
        {"wait for the end", Fault::eCondTimedWait, EINVAL, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parked parked;
        Port_ThrThread thread(Parked::Run, &parked);
        const long joins = Calls(Fault::eJoin);
        try {
            FaultOptions options;
            options.skip = row.skip;
            options.count = 1;
            options.thisThreadOnly = true;
            ScopedFault fault(row.fault, row.native, options);
            thread.join();
            ADD_FAILURE() << "joined";
        } catch (Port_ThrException::Exception e) {
            EXPECT_EQ(e, Port_ThrException::eJoinFailed);
        }
        EXPECT_EQ(Calls(Fault::eJoin), joins);
        ASSERT_TRUE(parked.Finish());
        EXPECT_TRUE(JoinedNatively(thread));
    }
}

namespace {

#if defined(_WIN32)
// Whether the thread with id `tid` has ended: its exit code is set, joined
// or not, while a handle keeps it listed.
bool TaskGone(long tid)
{
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid));
    if (thread == nullptr)
        return true;
    DWORD code = STILL_ACTIVE;
    const bool ended = GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
    CloseHandle(thread);
    return ended;
}

long KernelThreadId()
{
    return static_cast<long>(GetCurrentThreadId());
}
#else
// Whether the thread with kernel id `tid` has left the kernel: a thread that
// has ended, joined or not, is gone from the process's task list.
bool TaskGone(long tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld", tid);
    return access(path, F_OK) != 0;
}

long KernelThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}
#endif

bool WaitUntilGone(long tid)
{
    for (int i = 0; i < 2000 && !TaskGone(tid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return TaskGone(tid);
}

}  // namespace

// A thread that cannot announce its end (its thread-specific store failed)
// is still joined natively. cancel() reaches it while it
// runs, detached or not, and sends nothing once it has ended.
TEST(ThreadEnd, AThreadThatCannotAnnounceItsEndIsJoinedAndCancelledOnlyWhileItRuns)
{
    {
        Signal started;
        ScopedFault fault(Fault::eSetSpecific, ENOMEM);
        Port_ThrThread thread(
            +[](void* p) -> void* {
                static_cast<Signal*>(p)->Set();
                Port_ThrThread::testCancel();
                return nullptr;
            },
            &started);
        ASSERT_TRUE(started.Wait());
        EXPECT_GE(kyr_test::Injected(Fault::eSetSpecific), 1);
        EXPECT_TRUE(JoinedNatively(thread));
    }
    struct Scene {
        Signal started;
        long tid = 0;
        Parked parked;
    } scene;
    {
        ScopedFault fault(Fault::eSetSpecific, ENOMEM);
        Port_ThrThread thread(
            +[](void* p) -> void* {
                Scene* s = static_cast<Scene*>(p);
                s->tid = KernelThreadId();
                s->started.Set();
                return Parked::Run(&s->parked);
            },
            &scene);
        ASSERT_TRUE(scene.started.Wait());  // past its start: no end signal
        ASSERT_EQ(thread.detach(), Port_ThrStatus::eOk);
        const long cancels = Calls(Fault::eCancel);
        thread.cancel();  // pending: the thread runs with cancellation off
        EXPECT_EQ(Calls(Fault::eCancel), cancels + kyr_test::kNativeRequestsPerCancel);
        ASSERT_TRUE(scene.parked.Finish());
        ASSERT_TRUE(WaitUntilGone(scene.tid));
        thread.cancel();
        EXPECT_EQ(Calls(Fault::eCancel), cancels + kyr_test::kNativeRequestsPerCancel)
            << "a request went to an ended thread's handle";
    }
}

// A thread whose thread-specific store and then its end lock fail notes that
// it has no end signal without that lock, while a joiner may already read
// the note under it: the two must be no data race (ThreadSanitizer reported
// one in the tsan build). The joiner then waits in the native join.
// 1. With every store and every library lock failing, a thread starts: its
//    store of the start record fails, then its end lock, and it notes that
//    it has no end signal.
// 2. Its own store in a data slot fails too. The main thread learns from the
//    hooks' count of stores, which race detectors do not see, that the
//    thread is past its note, and lets stores and locks work again. The
//    thread waits to be released.
// 3. A joiner, with nothing ordering it after the note, joins the thread:
//    it reads the note and waits in the native join.
// 4. The thread is released and ends; the join returns null.
TEST(ThreadEnd, AJoinReadsTheEndSignalWithoutARaceWhenTheStoreAndTheEndLockFailed)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    struct Scene {
        Port_ThrThreadDataHelper slot;
        Parked parked;
        Port_ThrThread* target = nullptr;
        void* joined = &gMarker;
        int thrown = -1;
    } scene;
    const long stores = Calls(Fault::eSetSpecific);
    const long locksFailed = kyr_test::Injected(Fault::eMutexLock);
    std::unique_ptr<Port_ThrThread> target;
    {
        ScopedFault store(Fault::eSetSpecific, ENOMEM);
        ScopedFault lock(Fault::eMutexLock, EINVAL);
        target.reset(new Port_ThrThread(
            +[](void* p) -> void* {
                Scene* s = static_cast<Scene*>(p);
                try {
                    s->slot.setData(s);
                } catch (Port_ThrException::Exception) {
                }
                return Parked::Run(&s->parked);
            },
            &scene));
        ASSERT_TRUE(kyr_test::Eventually([&] { return Calls(Fault::eSetSpecific) >= stores + 2; }));
    }
    EXPECT_GE(kyr_test::Injected(Fault::eMutexLock), locksFailed + 1);  // the end lock
    const long joins = Calls(Fault::eJoin);
    scene.target = target.get();
    Port_ThrThread joiner(
        +[](void* p) -> void* {
            Scene* s = static_cast<Scene*>(p);
            try {
                s->joined = s->target->join();
            } catch (Port_ThrException::Exception e) {
                s->thrown = e;
            }
            return nullptr;
        },
        &scene);
    EXPECT_TRUE(kyr_test::Eventually([&] { return Calls(Fault::eJoin) > joins; })) << "no native join";
    EXPECT_FALSE(scene.parked.done.IsSet());
    ASSERT_TRUE(scene.parked.Finish());
    EXPECT_EQ(joiner.join(), nullptr);
    EXPECT_EQ(scene.thrown, -1);
    EXPECT_EQ(scene.joined, nullptr);
    try {
        target->join();
        ADD_FAILURE() << "joined twice";
    } catch (Port_ThrException::Exception e) {
        EXPECT_EQ(e, Port_ThrException::eJoinNoThread);
    }
}

// A request on its way holds the thread back from ending, so its handle
// cannot pass to another thread meanwhile: also when the end lock fails, and
// also for a thread without an end signal whose join reaps it as soon as it
// ends. The hooks run the scene inside the library's native cancel: the
// thread is let go and must still be there when the request is sent. In the
// library mode no request uses the handle and none is sent natively: the
// scene never runs, and the thread ends all the same.
TEST(ThreadEnd, TheThreadCannotFinishEndingWhileARequestIsOnItsWay)
{
    struct Scene {
        Signal started;
        Signal go;
        long tid = 0;
        bool failEndLock = false;
        std::atomic<int> sending{0};
        std::atomic<bool> goneWhileSending{false};

        static void* Run(void* p)
        {
            Scene* s = static_cast<Scene*>(p);
            Port_ThrThread::disableCancelState();
            s->tid = KernelThreadId();
            s->started.Set();
            s->go.Wait();
            // The only library lock this thread takes after its function is
            // the end lock.
            if (s->failEndLock)
                kyr_fault_arm(KYR_FAULT_MUTEX_LOCK, EINVAL, 0, 1, 0, 1);
            return nullptr;
        }

        static void WhileSending(void* p)
        {
            Scene* s = static_cast<Scene*>(p);
            ++s->sending;
            s->go.Set();
            for (int i = 0; i < 60 && !TaskGone(s->tid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (TaskGone(s->tid))
                s->goneWhileSending = true;
        }
    };
    struct Row {
        const char* name;
        bool failEndLock;
        bool noEndSignal;  // and joined by another thread meanwhile
    };
    const Row rows[] = {
        {"detached, its end lock failing", true, false},
        {"without an end signal, a join waiting", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        scene.failEndLock = row.failEndLock;
        std::unique_ptr<Port_ThrThread> thread;
        {
            std::unique_ptr<ScopedFault> store;
            if (row.noEndSignal)
                store.reset(new ScopedFault(Fault::eSetSpecific, ENOMEM));
            thread.reset(new Port_ThrThread(Scene::Run, &scene));
            ASSERT_TRUE(scene.started.Wait());
        }
        std::unique_ptr<Port_ThrThread> joiner;
        if (row.noEndSignal) {
            joiner.reset(new Port_ThrThread(
                +[](void* target) -> void* { return static_cast<Port_ThrThread*>(target)->join(); }, thread.get()));
        } else {
            ASSERT_EQ(thread->detach(), Port_ThrStatus::eOk);
        }
        kyr_fault_observe_cancel(Scene::WhileSending, &scene);
        thread->cancel();
        kyr_fault_observe_cancel(nullptr, nullptr);
        EXPECT_EQ(scene.sending.load(), kyr_test::kNativeRequestsPerCancel);
        if (kyr_test::kLibraryCancellation)
            scene.go.Set();
        EXPECT_FALSE(scene.goneWhileSending.load()) << "the thread ended while the request was on its way";
        EXPECT_TRUE(WaitUntilGone(scene.tid));
        if (joiner) {
            EXPECT_EQ(joiner->join(), nullptr);
        }
        kyr_fault_disarm(KYR_FAULT_MUTEX_LOCK);
    }
}
