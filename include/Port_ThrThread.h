#ifndef PORT_THRTHREAD_H
#define PORT_THRTHREAD_H

// Starts a native thread running a callable, or function(argument), and
// lets the caller join it, wait for its end, detach, cancel or compare it.
// The object records the last lifecycle request made through it, so join()
// never waits for a detached or cancelled thread (waitForEnd() does). A
// thread ends when its function returns (exit value null), when it calls
// exit(value), or when it is cancelled; cancellation and exit unwind its
// stack, running the destructors of the objects on it, in either
// cancellation mode: the platform's, or the library's own (the only one on
// Windows), which acts at the library's cancellation points alone.
//
// The object may be destroyed while its thread runs: the thread keeps
// running. A thread that was neither joined nor detached through the object
// is detached by the destructor, so its native resources are not leaked.
//
// An object can be moved, not copied; the object moved from then holds no
// thread (see "Without a thread" below). Moving an object, or destroying it,
// while another thread uses it is a caller error.

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <type_traits>
#include <utility>

#include "Port_ThrDuration.h"
#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"
#include "Port_ThrThreadID.h"

class Port_ThrThreadImp;

class KYR_PORTABILITY_API Port_ThrThread {
public:
    // How a thread is started, beyond what it runs. An aggregate from C++14
    // on: Options{1 << 20, "worker"}, or designated initialisers in C++20.
    struct Options {
        // Bytes of stack; 0: the platform's default. Rounded up to a whole
        // number of pages and raised to the platform's minimum; a size the
        // platform cannot provide makes the constructor throw eThreadCreate.
        std::size_t mStackSize = 0;
        // The thread's name; null or empty: none. The new thread names itself
        // before its function runs, so the function, a debugger and the
        // system's thread list see the name from the start. Cut to what the
        // platform keeps (15 bytes on Linux, 63 on Windows), never inside a
        // UTF-8 sequence. Copied: it need not outlive the constructor. On the
        // portable POSIX path, which has no interface for it, and on Windows
        // before 10 (version 1607), it is accepted and not applied.
        const char* mpName = nullptr;
    };

private:
    // Declared ahead of the constructors that select on them: callables of
    // no argument, other than the object itself and its options.
    template <class Callable, class = void>
    struct IsNullary : std::false_type {
    };
    template <class Callable>
    struct IsNullary<Callable, decltype(static_cast<void>(std::declval<Callable&>()()))> : std::true_type {
    };
    template <class Callable, class Decayed = typename std::decay<Callable>::type>
    struct IsEntry
        : std::integral_constant<bool, !std::is_base_of<Port_ThrThread, Decayed>::value
                                           && !std::is_same<Options, Decayed>::value && IsNullary<Decayed>::value> {
    };

public:
    // A thread's identity as a value, for the calling thread
    // (getCurrentIdentity()) and for an object's thread (getIdentity()),
    // obtained without allocating: its operating-system thread number, the
    // one asString() prints (the kernel's thread id on Linux, the Windows
    // thread id on Windows, the number the library assigns on the portable
    // POSIX path). Unique among threads that run or have not been reaped;
    // like std::thread::id, it may name a new thread once one has ended. The
    // default value names no thread and orders before every thread's.
    // Compared, ordered, hashed (std::hash) and printed (operator<<, in
    // decimal) as that number; copied freely.
    class Identity {
    public:
        Identity() noexcept : mNumber(0) {}

        // The thread number; 0 for no thread.
        unsigned int number() const noexcept { return mNumber; }

        friend bool operator==(Identity a, Identity b) noexcept { return a.mNumber == b.mNumber; }
        friend bool operator!=(Identity a, Identity b) noexcept { return a.mNumber != b.mNumber; }
        friend bool operator<(Identity a, Identity b) noexcept { return a.mNumber < b.mNumber; }
        friend bool operator<=(Identity a, Identity b) noexcept { return a.mNumber <= b.mNumber; }
        friend bool operator>(Identity a, Identity b) noexcept { return a.mNumber > b.mNumber; }
        friend bool operator>=(Identity a, Identity b) noexcept { return a.mNumber >= b.mNumber; }

    private:
        friend class Port_ThrThread;
        explicit Identity(unsigned int number) noexcept : mNumber(number) {}

        unsigned int mNumber;
    };

    // Holds no thread, as an object moved from (see "Without a thread"
    // below); a thread can be moved into it. Never throws.
    Port_ThrThread() noexcept : mpImp(nullptr) {}

    // Starts the thread. Throws Port_ThrException::eThreadCreate when the
    // native creation fails, std::bad_alloc when memory runs out; nothing
    // stays allocated either way.
    Port_ThrThread(void* (*function)(void*), void* argument);
    Port_ThrThread(const Options& options, void* (*function)(void*), void* argument);

    // Starts a thread running callable(), any callable that takes no
    // argument: a lambda (captures may be move-only, which takes C++14's
    // init-capture), a function object, a std::function. The callable is moved (an rvalue) or copied (an lvalue)
    // into storage the new thread owns, and destroyed exactly once in that
    // thread however it ends: by returning, by exit(value) or by
    // cancellation, which unwinds it; always before a join of the thread
    // returns. What it returns is discarded: join() returns null, or the
    // value given to exit(). An exception that escapes it ends the process.
    // Throws eThreadCreate when the thread cannot be created and
    // std::bad_alloc when memory runs out; the stored callable is destroyed
    // before the exception leaves, and nothing stays allocated. Never chosen
    // for a start function and its argument.
    template <class Callable, class = typename std::enable_if<IsEntry<Callable>::value>::type>
    explicit Port_ThrThread(Callable&& callable)
        : Port_ThrThread(static_cast<const Options*>(nullptr), &CallableEntry<typename std::decay<Callable>::type>,
                         new typename std::decay<Callable>::type(std::forward<Callable>(callable)),
                         &CallableDestroy<typename std::decay<Callable>::type>)
    {
    }
    template <class Callable, class = typename std::enable_if<IsEntry<Callable>::value>::type>
    Port_ThrThread(const Options& options, Callable&& callable)
        : Port_ThrThread(&options, &CallableEntry<typename std::decay<Callable>::type>,
                         new typename std::decay<Callable>::type(std::forward<Callable>(callable)),
                         &CallableDestroy<typename std::decay<Callable>::type>)
    {
    }

    // Takes over other's thread; other then holds none.
    Port_ThrThread(Port_ThrThread&& other) noexcept;

    // Treats this object's own thread as the destructor does (detached if
    // nobody joined or detached it), then takes over other's; other then
    // holds none. Moving an object onto itself changes nothing.
    Port_ThrThread& operator=(Port_ThrThread&& other) noexcept;

    // Never joins, waits for or cancels the thread. Does nothing for an
    // object without a thread. On Windows, a thread that has not begun to
    // run yet is let start before it is detached (winpthreads may lose one
    // detached earlier); that wait is for its start only.
    virtual ~Port_ThrThread();

    // Waits for the thread to end and returns its exit value; returns null at
    // once after detach() or cancel() through this object, whichever thread
    // calls it, the object's own thread included. Throws eGuardLock,
    // eJoinNotJoinable, eJoinNoThread (also for a second join after a
    // successful one) or eJoinFailed (the object's own thread joining it
    // while it is neither detached nor cancelled, at once and without a
    // native join; or a failure while waiting for the thread's end). A
    // cancellation point, also when the thread has ended already; a
    // cancelled or failed join leaves the thread joinable. Do not call
    // detach() while another thread waits here.
    void* join();

    // Waits until the object's thread has ended: its function returned, it
    // called exit() or it unwound from a cancellation, its callable
    // destroyed. Unlike join(), also after cancel() or detach(), and without
    // reaping the thread: join() and detach() work afterwards as before.
    // Returns at once for an object without a thread. A cancellation point.
    // Throws eJoinFailed when called by the object's own thread, which would
    // wait for itself. The idiom for a thread that uses what its creator
    // owns: cancel(), waitForEnd(), then free what it used; join() after
    // cancel() returns at once and does not wait.
    void waitForEnd();

    // The same, for at most `timeout` (rounded up to whole nanoseconds);
    // true when the thread has ended, false when the timeout came first.
    template <class Rep, class Period>
    bool waitForEnd(const std::chrono::duration<Rep, Period>& timeout)
    {
        return waitForEndNanoseconds(Port_ThrDuration::nanoseconds(timeout));
    }

    // Returns eOk, eNotDetachable (not joinable: detached already) or
    // eDetachFailed; the object counts as detached whatever the result.
    // Throws eGuardLock. On Windows it lets a thread that has not begun to
    // run yet start first, as the destructor does.
    int detach();

    // Ends the calling thread, whichever thread the object represents, with
    // `value` as its exit value. Does not return; throws eGuardLock. In the
    // library's cancellation mode a thread the library did not start (the
    // main thread, say) ends natively, which on Windows unwinds nothing.
    [[noreturn]] void exit(void* value);

    // Requests cancellation of the object's thread; it takes effect at the
    // thread's next cancellation point (in the library's cancellation mode
    // only at the library's own, within 100 ms when the request meets the
    // thread entering a wait). Once the thread has ended (joined, or ended
    // while detached) nothing is sent: its native handle may name another
    // thread by then. The object counts as cancelled either way. join()
    // then returns at once without waiting; waitForEnd() waits. Throws
    // eGuardLock.
    void cancel();

    // The identifier of the object's thread; an empty handle for an object
    // without a thread. Throws std::bad_alloc.
    std::unique_ptr<Port_ThrThreadID> getID();

    // True when both objects started the same native thread; false when
    // either holds none.
    bool equal(const Port_ThrThread& other) const;
    bool operator==(const Port_ThrThread& other) const;
    bool operator!=(const Port_ThrThread& other) const { return !equal(other); }

    // The identity of the object's thread; no thread's for an object without
    // one. Right after construction it may wait briefly for the new thread
    // to learn its number, as asString() does. Never allocates, never throws.
    Identity getIdentity() const noexcept;

    // The calling thread's identity, any thread's, the library's or not.
    static Identity getCurrentIdentity() noexcept;

    // The object's native thread handle, for platform calls the library does
    // not wrap (priorities, affinity, names): pthread_t native =
    // thread.nativeHandle<pthread_t>(); the caller includes <pthread.h>
    // itself. A value-initialised Handle for an object without a thread, or
    // for a Handle whose size is not the native handle's. The handle names
    // the thread until it has been joined, or has ended while detached;
    // calls that end or detach the thread through it leave the object's
    // record wrong, so do not make them.
    template <class Handle>
    Handle nativeHandle() const
    {
        Handle handle = Handle();
        copyNativeHandle(&handle, sizeof handle);
        return handle;
    }

    // A cancellation point for the calling thread.
    static void testCancel();

    // Deferred cancellation, switched on for the calling thread; a request
    // that arrived while it was off takes effect at the next cancellation
    // point.
    static void enableCancelState();

    // Switches cancellation off for the calling thread; requests wait.
    static void disableCancelState();

    // Sleeps the calling thread for at least `milliseconds`, measured on the
    // monotonic clock; never returns early, whatever the wall clock does or
    // a signal interrupts. A cancellation point: a cancelled sleeper unwinds
    // at once (in the library's own cancellation mode, within its bound).
    static void sleep(unsigned int milliseconds);

    // The same for any duration, rounded up to whole nanoseconds; zero or
    // less sleeps not at all but is still a cancellation point. The
    // platform's timer decides how much longer than asked a sleep lasts.
    template <class Rep, class Period>
    static void sleep(const std::chrono::duration<Rep, Period>& duration)
    {
        sleepNanoseconds(Port_ThrDuration::nanoseconds(duration));
    }

    // Lets another ready thread run; a cancellation point.
    static void yield();

    // Without a thread (default-constructed or moved from): join() throws
    // eJoinNoThread, waitForEnd() returns at once, detach() returns
    // eNotDetachable, cancel() does nothing, exit(value) ends the calling
    // thread all the same, getID() returns an empty handle, getIdentity()
    // no thread's identity, nativeHandle() a value-initialised handle, and
    // equal() is false, also against another object without a thread;
    // destroying the object does nothing.

private:
    Port_ThrThread(const Port_ThrThread&) = delete;
    Port_ThrThread& operator=(const Port_ThrThread&) = delete;

    // The entry of the callable constructors: starts a thread that runs
    // entry(callable) and, however it ends, destroy(callable). Owns callable
    // from the call on: destroys it before any exception leaves. `options`
    // may be null.
    Port_ThrThread(const Options* options, void* (*entry)(void*), void* callable, void (*destroy)(void*));

    // Copies the native handle into `out` when it has `size` bytes; false,
    // and nothing copied, otherwise or without a thread.
    bool copyNativeHandle(void* out, std::size_t size) const noexcept;

    // The duration overloads' work, in the library.
    static void sleepNanoseconds(unsigned long long nanoseconds);
    bool waitForEndNanoseconds(unsigned long long nanoseconds);

    // Runs in the new thread. Not noexcept: a cancellation or exit() unwinds
    // through it, and a noexcept frame would end the process instead.
    template <class Callable>
    static void* CallableEntry(void* callable)
    {
        (*static_cast<Callable*>(callable))();
        return nullptr;
    }
    template <class Callable>
    static void CallableDestroy(void* callable) noexcept
    {
        delete static_cast<Callable*>(callable);
    }

    Port_ThrThreadImp* mpImp;
};

// Writes the identity's thread number in decimal.
KYR_PORTABILITY_API std::ostream& operator<<(std::ostream& out, Port_ThrThread::Identity identity);

namespace std {
// Identities as keys of std::unordered_map and std::unordered_set. The
// primary template is declared by the standard memory header, which this
// header includes.
template <>
struct hash<Port_ThrThread::Identity> {
    // The identity's thread number.
    std::size_t operator()(Port_ThrThread::Identity identity) const noexcept
    {
        return static_cast<std::size_t>(identity.number());
    }
};
}  // namespace std

#endif  // PORT_THRTHREAD_H
