// The checked build's report of a caller error and the pieces its records
// are built from. Compiled only into a checked build (cmake/Checked.cmake).

#include "Port_ThrChecked.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Port_ThrPlatform.h"

namespace {

// Identities are handed out once per thread and never again, so a record
// cannot mistake a new thread for one that ended while it held something.
std::atomic<unsigned int> gLastIdentity(0);

// Plain values only: a thread_local with a destructor would register it, and
// registering allocates. They are read on every checked lock and unlock, so
// they live in the static TLS block, reached without a call: 24 bytes of the
// surplus the dynamic loader keeps for libraries that ask for it (a checked
// library loaded by dlopen() into a process that has used that surplus up
// fails to load, with "cannot allocate memory in static TLS block").
#define KYR_CHECKED_TLS thread_local __attribute__((tls_model("initial-exec")))
KYR_CHECKED_TLS Port_ThrChecked::Identity tIdentity = {0, 0};
KYR_CHECKED_TLS int tInternalDepth = 0;
KYR_CHECKED_TLS const char* tpOperation = nullptr;
KYR_CHECKED_TLS const char* tpObject = nullptr;

// A forked child's only thread has a number of its own (on Linux a new kernel
// thread id); its identity stays, since the records it inherits name it so.
void ForgetNumberInChild()
{
    tIdentity.mNumber = 0;
}

struct ForkHandler {
    ForkHandler() noexcept { pthread_atfork(nullptr, nullptr, ForgetNumberInChild); }
};
const ForkHandler gForkHandler;

}  // namespace

namespace Port_ThrChecked {

Identity Current() noexcept
{
    Identity& identity = tIdentity;
    if (__builtin_expect(identity.mSelf == 0, 0))
        identity.mSelf = gLastIdentity.fetch_add(1, std::memory_order_relaxed) + 1;
    if (__builtin_expect(identity.mNumber == 0, 0))
        identity.mNumber = Port_ThrPlatform::CurrentThreadNumber();
    return identity;
}

// One write of the whole line, so that lines of threads failing at once do
// not interleave (a pipe keeps writes of this size whole).
void Report(const char* operation, const char* text) noexcept
{
    char line[512];
    std::snprintf(line, sizeof line, "KYR_Portability: %s: %s\n", operation, text);
    size_t length = std::strlen(line);
    line[length - 1] = '\n';  // a line cut short still ends as one
    const char* rest = line;
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, rest, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        rest += written;
        length -= static_cast<size_t>(written);
    }
    std::abort();
}

// ---- naming the operation ---------------------------------------------------

NamedAs::NamedAs(const char* operation, const char* object) noexcept
    : mpSavedOperation(tpOperation), mpSavedObject(tpObject)
{
    tpOperation = operation;
    tpObject = object;
}

NamedAs::~NamedAs()
{
    tpOperation = mpSavedOperation;
    tpObject = mpSavedObject;
}

const char* Operation(const char* own) noexcept
{
    return tpOperation != nullptr ? tpOperation : own;
}

const char* Object(const char* own) noexcept
{
    return tpObject != nullptr ? tpObject : own;
}

// ---- exempting the library's own objects -----------------------------------

InternalScope::InternalScope() noexcept
{
    ++tInternalDepth;
}

InternalScope::~InternalScope()
{
    --tInternalDepth;
}

bool ConstructingInternal() noexcept
{
    return tInternalDepth > 0;
}

// ---- Names -------------------------------------------------------------------

Names::Names() noexcept : mText(), mRendered(), mLength(0), mCount(0), mUnnamed(0) {}

void Names::add(unsigned int number) noexcept
{
    const int written = std::snprintf(mText + mLength, sizeof mText - mLength, mCount == 0 ? "%u" : ", %u", number);
    if (written > 0)
        mLength += static_cast<unsigned int>(written);
    if (mLength >= sizeof mText)
        mLength = sizeof mText - 1;
    ++mCount;
}

void Names::addUnnamed(int count) noexcept
{
    if (count < 0 || mUnnamed < 0)
        mUnnamed = -1;
    else
        mUnnamed += count;
}

// Built on demand from the numbers collected: "thread 4711", "threads 4711,
// 4712", "threads 4711 and 2 more", "2 unrecorded threads", "no thread".
const char* Names::text() const noexcept
{
    char* text = mRendered;
    const size_t size = sizeof mRendered;
    if (mCount == 0) {
        if (mUnnamed == 0)
            return "no thread";
        if (mUnnamed < 0)
            return "unrecorded threads";
        std::snprintf(text, size, "%d unrecorded thread%s", mUnnamed, mUnnamed == 1 ? "" : "s");
        return text;
    }
    const char* noun = mCount == 1 && mUnnamed == 0 ? "thread" : "threads";
    if (mUnnamed == 0)
        std::snprintf(text, size, "%s %s", noun, mText);
    else if (mUnnamed < 0)
        std::snprintf(text, size, "%s %s and others", noun, mText);
    else
        std::snprintf(text, size, "%s %s and %d more", noun, mText, mUnnamed);
    return text;
}

// ---- SpinLock ----------------------------------------------------------------

void SpinLock::lock() noexcept
{
    while (mHeld.exchange(1, std::memory_order_acquire) != 0)
        sched_yield();
}

// ---- ThreadSet ---------------------------------------------------------------

ThreadSet::ThreadSet() noexcept : mUncounted(0)
{
    for (std::atomic<unsigned int>& slot : mSlots)
        slot.store(0, std::memory_order_relaxed);
}

int ThreadSet::enter(unsigned int number) noexcept
{
    for (int i = 0; i < eSlots; ++i) {
        unsigned int expected = 0;
        if (mSlots[i].load(std::memory_order_relaxed) == 0
            && mSlots[i].compare_exchange_strong(expected, number, std::memory_order_acq_rel))
            return i;
    }
    mUncounted.fetch_add(1, std::memory_order_acq_rel);
    return -1;
}

void ThreadSet::leave(int slot) noexcept
{
    if (slot >= 0)
        mSlots[slot].store(0, std::memory_order_release);
    else
        mUncounted.fetch_sub(1, std::memory_order_release);
}

bool ThreadSet::empty() const noexcept
{
    const bool noSlot = std::all_of(std::begin(mSlots), std::end(mSlots), [](const std::atomic<unsigned int>& slot) {
        return slot.load(std::memory_order_acquire) == 0;
    });
    return noSlot && mUncounted.load(std::memory_order_acquire) == 0;
}

void ThreadSet::list(Names& names) const noexcept
{
    for (const std::atomic<unsigned int>& slot : mSlots) {
        const unsigned int number = slot.load(std::memory_order_acquire);
        if (number != 0)
            names.add(number);
    }
    names.addUnnamed(mUncounted.load(std::memory_order_acquire));
}

// ---- HoldTable ---------------------------------------------------------------
//
// Linear probing from the identity's home entry; a removal shifts later
// entries of the same run back, so a run never has a gap and a probe can stop
// at the first free entry.

namespace {

int Home(unsigned int self)
{
    return static_cast<int>(self % HoldTable::eEntries);
}

int Next(int entry)
{
    return (entry + 1) % HoldTable::eEntries;
}

}  // namespace

HoldTable::HoldTable() noexcept : mEntries(), mIncomplete(false) {}

int HoldTable::find(unsigned int self) const noexcept
{
    int entry = Home(self);
    for (int probes = 0; probes < eEntries && mEntries[entry].mSelf != 0; ++probes, entry = Next(entry))
        if (mEntries[entry].mSelf == self)
            return entry;
    return -1;
}

void HoldTable::add(const Identity& thread) noexcept
{
    int entry = Home(thread.mSelf);
    for (int probes = 0; probes < eEntries; ++probes, entry = Next(entry)) {
        if (mEntries[entry].mSelf == thread.mSelf) {
            ++mEntries[entry].mCount;
            return;
        }
        if (mEntries[entry].mSelf == 0) {
            mEntries[entry] = Entry{thread.mSelf, thread.mNumber, 1};
            return;
        }
    }
    mIncomplete = true;
}

int HoldTable::holds(unsigned int self) const noexcept
{
    const int entry = find(self);
    return entry < 0 ? 0 : mEntries[entry].mCount;
}

bool HoldTable::remove(unsigned int self) noexcept
{
    int hole = find(self);
    if (hole < 0)
        return mIncomplete;
    if (--mEntries[hole].mCount > 0)
        return true;
    // Entries after the hole whose home lies at or before it move into it.
    for (int entry = Next(hole); mEntries[entry].mSelf != 0; entry = Next(entry)) {
        const int home = Home(mEntries[entry].mSelf);
        const bool movable = hole <= entry ? home <= hole || home > entry : home <= hole && home > entry;
        if (movable) {
            mEntries[hole] = mEntries[entry];
            hole = entry;
        }
    }
    mEntries[hole].mSelf = 0;
    return true;
}

void HoldTable::list(Names& names) const noexcept
{
    for (const Entry& entry : mEntries)
        if (entry.mSelf != 0)
            names.add(entry.mNumber);
    if (mIncomplete)
        names.addUnnamed(-1);
}

}  // namespace Port_ThrChecked
