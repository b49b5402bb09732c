// The checked build's count of the conditions bound to a mutex
// (Port_ThrCondition.cpp: Bind, Unbind; Port_ThrMutex.cpp: CheckDestroy).
//
// A condition counts itself into its mutex's record when it is made
// (relaxed: whoever destroys the mutex later learns of the condition through
// whatever told it that the condition exists) and counts itself out, last
// thing in its destructor, with a release. Before that, the destructor read
// the mutex's list of waiters. The mutex's destructor loads the count with
// an acquire and frees the record when it reads 0: the condition's last
// reads of the record are then ordered before the free.
//
// Faulty variant: the count out made relaxed. The checker must report a
// data race between the condition's destructor and the free.
//
// Explored: every interleaving (full search) of a thread destroying the
// condition and one destroying the mutex.

#include "harness.h"

namespace {

const rl::memory_order kCountOut = KYR_PICK(rl::mo_release, rl::mo_relaxed);

enum { eCondition, eMutex, eThreads };

struct ConditionCount : rl::test_suite<ConditionCount, eThreads, KYR_EXPECT(rl::test_result_data_race)> {
    rl::atomic<int> mConditionCount;
    rl::var<int> mWaiters;  // the mutex record's list of waiters

    void before()
    {
        mWaiters($) = 0;
        mConditionCount.store(0, rl::mo_relaxed, $);
        bind();  // when the condition was made
    }

    // mirrors Port_ThrCondition.cpp Bind
    void bind() { mConditionCount.fetch_add(1, rl::mo_relaxed, $); }

    // mirrors Port_ThrCondition.cpp Unbind
    void unbind()
    {
        RL_ASSERT(mWaiters($) == 0);  // nobody blocked on this condition
        mConditionCount.fetch_sub(1, kCountOut, $);
    }

    // mirrors Port_ThrMutex.cpp CheckDestroy
    // (then the free of the mutex's record)
    void destroyMutex()
    {
        if (mConditionCount.load(rl::mo_acquire, $) == 0)
            mWaiters($) = -1;  // delete imp
    }

    void thread(unsigned index)
    {
        if (index == eCondition)
            unbind();
        else
            destroyMutex();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<ConditionCount>(FullSearch(), argc, argv);
}
