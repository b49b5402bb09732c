#ifndef PORT_THRCHECKED_H
#define PORT_THRCHECKED_H

// Internal: the checked build's records of who holds and waits on what, and
// the report of a caller error. Not installed.
//
// Built with KYR_PORTABILITY_CHECKED, the library names each caller error it
// can see for certain at the call that commits it: one line on standard
// error, "KYR_Portability: <operation>: <what was wrong>", with the numbers
// of the threads involved as asString() prints them, and then abort(). The
// families write their checks inside KYR_CHECKED(...), which expands to
// nothing in the release build, and keep their record fields under
// #if KYR_PORTABILITY_CHECKED, so the release build's code is unchanged.
//
// The records never allocate and take no native lock of their own (a spin
// lock, or the lock's own internal mutex, guards them). They stay silent
// whenever they cannot tell: a full table, a thread whose history is
// unknown, a native call made to confirm a finding that fails. They follow
// POSIX: a failed lock did not lock, a failed unlock did not unlock, a failed
// wake-up woke nobody.
//
// Only the caller's objects are checked. The mutexes and conditions a
// composite lock or a thread object builds for itself are made inside
// Internal(), which marks them exempt: their use is the library's, and
// where the library ignores their statuses that is no caller error.

#include <atomic>
#include <cstdio>

#if KYR_PORTABILITY_CHECKED
#define KYR_CHECKED(...) __VA_ARGS__
// A record's new-expression whose mutexes and conditions are the library's.
#define KYR_CHECKED_INTERNAL(...) Port_ThrChecked::Internal([&] { return __VA_ARGS__; })
#else
#define KYR_CHECKED(...)
#define KYR_CHECKED_INTERNAL(...) (__VA_ARGS__)
#endif

// Nothing of this is exported: the checked build exports the same names as
// the release build.
#define KYR_CHECKED_HIDDEN __attribute__((visibility("hidden")))

namespace Port_ThrChecked {

// The calling thread as the records know it: its identity, unique within
// the process and never reused, unlike native handles and kernel thread ids
// (never 0), and its number as asString() prints it, for reports.
struct Identity {
    unsigned int mSelf;
    unsigned int mNumber;
};
KYR_CHECKED_HIDDEN Identity Current() noexcept;

KYR_CHECKED_HIDDEN inline unsigned int Self() noexcept
{
    return Current().mSelf;
}

KYR_CHECKED_HIDDEN inline unsigned int SelfNumber() noexcept
{
    return Current().mNumber;
}

// Writes "KYR_Portability: <operation>: <text>\n" to standard error in one
// write and aborts the process.
[[noreturn]] KYR_CHECKED_HIDDEN void Report(const char* operation, const char* text) noexcept
    __attribute__((cold, noinline));

// Report() with the text formatted by snprintf into a fixed buffer: nothing
// is allocated on the way to the abort.
template <class... Values>
[[noreturn]] KYR_CHECKED_HIDDEN void Fail(const char* operation, const char* format, Values... values) noexcept
{
    char text[448];
    std::snprintf(text, sizeof text, format, values...);
    Report(operation, text);
}

// ---- naming the operation ---------------------------------------------------

// A condition's lock, trylock and unlock forward to its mutex; a caller error
// committed through them is the condition's operation. While a NamedAs lives
// on a thread, the mutex checks of that thread report under its name and
// call the mutex "the condition's mutex".
class NamedAs {
public:
    KYR_CHECKED_HIDDEN NamedAs(const char* operation, const char* object) noexcept;
    KYR_CHECKED_HIDDEN ~NamedAs();
    NamedAs(const NamedAs&) = delete;
    NamedAs& operator=(const NamedAs&) = delete;

private:
    const char* mpSavedOperation;
    const char* mpSavedObject;
};

// The forwarding operation's name while a NamedAs is in force, `own`
// otherwise; likewise for the object's description.
KYR_CHECKED_HIDDEN const char* Operation(const char* own) noexcept;
KYR_CHECKED_HIDDEN const char* Object(const char* own) noexcept;

// ---- exempting the library's own objects -----------------------------------

// Mutexes and conditions constructed on this thread while an InternalScope
// lives belong to the library and are not checked.
class InternalScope {
public:
    KYR_CHECKED_HIDDEN InternalScope() noexcept;
    KYR_CHECKED_HIDDEN ~InternalScope();
    InternalScope(const InternalScope&) = delete;
    InternalScope& operator=(const InternalScope&) = delete;
};

KYR_CHECKED_HIDDEN bool ConstructingInternal() noexcept;

// Runs `make` (a record's new-expression) with its members exempt.
template <class Make>
KYR_CHECKED_HIDDEN auto Internal(Make make) -> decltype(make())
{
    const InternalScope scope;
    return make();
}

// ---- building blocks of the records -----------------------------------------

// A thread list for a report: "4711, 4712 and 2 more", or "no thread".
class Names {
public:
    KYR_CHECKED_HIDDEN Names() noexcept;
    KYR_CHECKED_HIDDEN void add(unsigned int number) noexcept;
    // Threads the record could not name: `count` of them, or an unknown
    // number when `count` is negative.
    KYR_CHECKED_HIDDEN void addUnnamed(int count) noexcept;
    KYR_CHECKED_HIDDEN int count() const noexcept { return mCount; }
    KYR_CHECKED_HIDDEN bool empty() const noexcept { return mCount == 0 && mUnnamed == 0; }
    KYR_CHECKED_HIDDEN const char* text() const noexcept;

private:
    char mText[160];
    mutable char mRendered[sizeof mText + 48];
    unsigned int mLength;
    int mCount;
    int mUnnamed;
};

// Guards a record's lists for a few instructions. Never a cancellation point;
// yields instead of sleeping, so it needs nothing of the native library.
class SpinLock {
public:
    KYR_CHECKED_HIDDEN SpinLock() noexcept : mHeld(0) {}
    KYR_CHECKED_HIDDEN void lock() noexcept;
    KYR_CHECKED_HIDDEN void unlock() noexcept { mHeld.store(0, std::memory_order_release); }

private:
    std::atomic<int> mHeld;  // a word: a one-byte exchange is a library call on some targets
};

// The threads currently inside some stretch of code, without a lock: each
// claims one slot on entry and clears it on exit. When every slot is taken a
// thread is only counted. Read by a destructor to name who is still inside.
class ThreadSet {
public:
    enum { eSlots = 16 };
    KYR_CHECKED_HIDDEN ThreadSet() noexcept;
    KYR_CHECKED_HIDDEN int enter(unsigned int number) noexcept;  // the slot, or -1 when counted only
    KYR_CHECKED_HIDDEN void leave(int slot) noexcept;
    KYR_CHECKED_HIDDEN bool empty() const noexcept;
    KYR_CHECKED_HIDDEN void list(Names& names) const noexcept;

private:
    std::atomic<unsigned int> mSlots[eSlots];
    std::atomic<int> mUncounted;
};

// Puts the calling thread into a ThreadSet for its own lifetime, which ends
// on a normal return and on unwinding alike.
class Inside {
public:
    KYR_CHECKED_HIDDEN explicit Inside(ThreadSet* set) noexcept : mpSet(set), mSlot(set->enter(SelfNumber())) {}
    KYR_CHECKED_HIDDEN ~Inside() { mpSet->leave(mSlot); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    ThreadSet* mpSet;
    int mSlot;
};

// How often each thread holds something shared (read locks), guarded by the
// owner's own lock: open addressing on the identity, so that a hold and a
// release cost a probe or two under that lock, however many threads read.
// A thread whose hold finds no free entry is not recorded, and from then on
// the table cannot tell about threads it does not list: their releases are
// let through unchecked for the rest of its life.
class HoldTable {
public:
    enum { eEntries = 32 };
    KYR_CHECKED_HIDDEN HoldTable() noexcept;
    KYR_CHECKED_HIDDEN void add(const Identity& thread) noexcept;
    KYR_CHECKED_HIDDEN int holds(unsigned int self) const noexcept;  // the thread's recorded holds
    // One hold fewer: true when the thread held one, or when the table cannot
    // tell; false when it certainly holds none.
    KYR_CHECKED_HIDDEN bool remove(unsigned int self) noexcept;
    KYR_CHECKED_HIDDEN void list(Names& names) const noexcept;
    KYR_CHECKED_HIDDEN bool complete() const noexcept { return !mIncomplete; }

private:
    struct Entry {
        unsigned int mSelf;  // 0: free
        unsigned int mNumber;
        int mCount;
    };
    KYR_CHECKED_HIDDEN int find(unsigned int self) const noexcept;  // the entry, or -1
    Entry mEntries[eEntries];
    bool mIncomplete;
};

}  // namespace Port_ThrChecked

#endif  // PORT_THRCHECKED_H
