// The checked build's holder word of a mutex (Port_ThrMutex.cpp: Took,
// TakenInsteadOfRelock, Releasing; Port_ThrCondition.cpp: Waiting, which
// clears it before the native wait and names the waiter again after).
//
// mHolder names the thread that holds the mutex. Only the holder writes it:
// itself after the native lock, 0 before the native unlock. So every access
// can be relaxed: a thread that reads its own identity there must have
// stored it itself, later than its own last store of 0, which it cannot read
// past; the mutex orders the holders' stores. Nothing is weaker than
// relaxed.
//
// Faulty variant: the word cleared after the native unlock instead of
// before, the shape of "clear it once the unlock succeeded". The next
// holder's identity can then be wiped, and its unlock finds itself not
// named: the checker must report the failed assertion.
//
// Explored: every interleaving (full search) of a thread that locks, waits
// once (a timed wait the other may signal) and unlocks, and one that locks
// and unlocks twice, each testing before each lock that it is not named.

#include "harness.h"

namespace {

enum { eThreads = 2, eRounds = 2 };
const int kTimeout = 100;  // any duration: the checker lets a timed wait time out at any moment

struct CheckedHolder : rl::test_suite<CheckedHolder, eThreads, KYR_EXPECT(rl::test_result_user_assert_failed)> {
    rl::mutex mMutex;
    rl::condition_variable mCondition;
    rl::atomic<unsigned> mHolder;

    void before() { mHolder.store(0, rl::mo_relaxed, $); }

    // mirrors Port_ThrMutex.cpp TakenInsteadOfRelock
    // (the relock report: a thread that does not hold the mutex must never
    // read itself as its holder)
    void takenInsteadOfRelock(unsigned self) { RL_ASSERT(mHolder.load(rl::mo_relaxed, $) != self); }

    // mirrors Port_ThrMutex.cpp Took
    void took(unsigned self) { mHolder.store(self, rl::mo_relaxed, $); }

    // mirrors Port_ThrMutex.cpp Releasing
    // (true when the caller is named; the holder's number for the report
    // otherwise)
    bool releasing(unsigned self)
    {
        if (mHolder.load(rl::mo_relaxed, $) == self) {
            mHolder.store(0, rl::mo_relaxed, $);
            return true;
        }
        (void)mHolder.load(rl::mo_relaxed, $);
        return false;
    }

    // mirrors Port_ThrCondition.cpp Waiting
    // (a wait by a thread that does not hold the mutex is reported)
    void waiting(unsigned self)
    {
        RL_ASSERT(mHolder.load(rl::mo_relaxed, $) == self);
        mHolder.store(0, rl::mo_relaxed, $);
    }

    // mirrors Port_ThrCondition.cpp ~Waiting
    void waited(unsigned self) { mHolder.store(self, rl::mo_relaxed, $); }

    // Port_ThrMutex::lock
    void lock(unsigned self)
    {
        takenInsteadOfRelock(self);
        mMutex.lock($);
        took(self);
    }

    // Port_ThrMutex::unlock: the unlock by a thread the record does not
    // name is reported
    void unlock(unsigned self)
    {
#ifdef KYR_FAULTY
        mMutex.unlock($);
        RL_ASSERT(releasing(self));
#else
        RL_ASSERT(releasing(self));
        mMutex.unlock($);
#endif
    }

    // Port_ThrCondition::timedWait, which the other thread may signal
    void timedWait(unsigned self)
    {
        waiting(self);
        (void)mCondition.wait_for(mMutex, kTimeout, $);
        waited(self);
    }

    void thread(unsigned index)
    {
        const unsigned self = index + 1;
        const int rounds = index == 0 ? 1 : eRounds;
        for (int round = 0; round < rounds; ++round) {
            lock(self);
            if (index == 0)
                timedWait(self);
            if (index == 1)
                mCondition.notify_one($);
            unlock(self);
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<CheckedHolder>(FullSearch(), argc, argv);
}
