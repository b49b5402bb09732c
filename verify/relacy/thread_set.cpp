// The checked build's set of the threads inside a stretch of code
// (Port_ThrChecked.cpp: ThreadSet), which names those still inside when an
// object is destroyed: a barrier's wait(), a recursive lock's taking and
// freeing.
//
// A thread claims a free slot on entry (a relaxed test, then a
// compare-exchange, acq_rel), or is only counted (an acq_rel increment) when
// every slot is taken; on exit it clears its slot, or counts itself out,
// with a release. The destructor's check lists the set with acquire loads
// and, when it finds nobody, the record is freed. A thread may be released
// (its wait returned, say) while it is still on its way out through the
// record: the release of its exit and the acquire of the list order its
// last touches before the free. When a thread claims a slot that another
// has left, the acquire half of the claim orders the earlier thread's exit
// before its own, so that the free, ordered after the later exit, comes
// after the earlier thread's touches too: the later thread's clearing of
// the slot is a plain store by another thread, which ends the release
// sequence of the earlier exit. The checker cannot show that one: its
// release sequences go on through a store that follows a read-modify-write
// of the same thread, whoever headed them, so the claim made a release only
// passes here, and the order stays as the memory model requires it. The
// count needs no acquire: its changes are all read-modify-writes, which
// continue every earlier decrement's release sequence (the case built with
// KYR_RELAXED_COUNT, the increment relaxed, passes).
//
// Faulty variants: the slot cleared relaxed (KYR_FAULTY); the list's loads
// relaxed (KYR_RELAXED_LIST). The checker must report a data race with the
// free in each.
//
// Explored: every interleaving (full search) of two threads, each of which
// enters, is released, touches the record and leaves, and a thread that
// destroys the record if both were released and the set is empty. One
// slot: the second thread reuses it, or is only counted.

#include "harness.h"

namespace {

const rl::memory_order kLeave = KYR_PICK(rl::mo_release, rl::mo_relaxed);
#ifdef KYR_RELAXED_LIST
const rl::memory_order kList = rl::mo_relaxed;
#else
const rl::memory_order kList = rl::mo_acquire;
#endif
const rl::memory_order kClaim = rl::mo_acq_rel;
#ifdef KYR_RELAXED_COUNT
const rl::memory_order kCount = rl::mo_relaxed;
#else
const rl::memory_order kCount = rl::mo_acq_rel;
#endif

#if defined(KYR_RELAXED_LIST)
#define KYR_THREAD_SET_EXPECT rl::test_result_data_race
#elif defined(KYR_RELAXED_COUNT)
#define KYR_THREAD_SET_EXPECT rl::test_result_success
#else
#define KYR_THREAD_SET_EXPECT KYR_EXPECT(rl::test_result_data_race)
#endif

enum { eFirst, eSecond, eDestroying, eThreads };
enum { eSlots = 1 };

struct ThreadSet : rl::test_suite<ThreadSet, eThreads, KYR_THREAD_SET_EXPECT> {
    rl::atomic<unsigned> mSlots[eSlots];
    rl::atomic<int> mUncounted;
    rl::atomic<int> mReleased;  // the object's own synchronisation: a barrier's release, say
    rl::var<int> mRecord;       // what the participants touch on their way out

    void before()
    {
        construct();
        mUncounted.store(0, rl::mo_relaxed, $);
        mReleased.store(0, rl::mo_relaxed, $);
        mRecord($) = 0;
    }

    // mirrors Port_ThrChecked.cpp ThreadSet::ThreadSet
    void construct()
    {
        for (rl::atomic<unsigned>& slot : mSlots)
            slot.store(0, rl::mo_relaxed, $);
    }

    // mirrors Port_ThrChecked.cpp ThreadSet::enter
    int enter(unsigned number)
    {
        for (int i = 0; i < eSlots; ++i) {
            unsigned expected = 0;
            if (mSlots[i].load(rl::mo_relaxed, $) == 0 && mSlots[i].compare_exchange_strong(expected, number, kClaim, $))
                return i;
        }
        mUncounted.fetch_add(1, kCount, $);
        return -1;
    }

    // mirrors Port_ThrChecked.cpp ThreadSet::leave
    void leave(int slot)
    {
        if (slot >= 0)
            mSlots[slot].store(0, kLeave, $);
        else
            mUncounted.fetch_sub(1, rl::mo_release, $);
    }

    // mirrors Port_ThrChecked.cpp ThreadSet::list
    // (the threads inside: how many)
    int list()
    {
        int inside = 0;
        for (rl::atomic<unsigned>& slot : mSlots) {
            const unsigned number = slot.load(kList, $);
            if (number != 0)
                ++inside;
        }
        return inside + mUncounted.load(kList, $);
    }

    void thread(unsigned index)
    {
        if (index == eDestroying) {
            // Destroyed only once both were released, and only when the
            // check finds nobody inside.
            if (mReleased.load(rl::mo_acquire, $) == 2 && list() == 0)
                mRecord($) = -1;  // delete the record
            return;
        }
        const int slot = enter(index + 1);
        mReleased.fetch_add(1, rl::mo_release, $);
        const int touched = mRecord($);  // on its way out, e.g. the barrier's unlock
        (void)touched;
        leave(slot);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<ThreadSet>(FullSearch(), argc, argv);
}
