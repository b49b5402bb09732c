// The checked build's holder word of a mutex (Port_ThrMutex.cpp: Took,
// TakenInsteadOfRelock, Releasing).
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
// Explored: every interleaving (full search) of two threads that each lock
// and unlock twice, testing before each lock that they are not named.

#include "harness.h"

namespace {

enum { eThreads = 2, eRounds = 2 };

struct CheckedHolder : rl::test_suite<CheckedHolder, eThreads, KYR_EXPECT(rl::test_result_user_assert_failed)> {
    rl::mutex mMutex;
    rl::atomic<unsigned> mHolder;

    void before() { mHolder.store(0, rl::mo_relaxed, $); }

    // Port_ThrMutex::lock: TakenInsteadOfRelock, the native lock, Took
    void lock(unsigned self)
    {
        RL_ASSERT(mHolder.load(rl::mo_relaxed, $) != self);
        mMutex.lock($);
        mHolder.store(self, rl::mo_relaxed, $);
    }

    // Port_ThrMutex::unlock: Releasing, the native unlock
    void unlock(unsigned self)
    {
        RL_ASSERT(mHolder.load(rl::mo_relaxed, $) == self);
#ifdef KYR_FAULTY
        mMutex.unlock($);
        mHolder.store(0, rl::mo_relaxed, $);
#else
        mHolder.store(0, rl::mo_relaxed, $);
        mMutex.unlock($);
#endif
    }

    void thread(unsigned index)
    {
        const unsigned self = index + 1;
        for (int round = 0; round < eRounds; ++round) {
            lock(self);
            unlock(self);
        }
    }
};

}  // namespace

int main()
{
    return RunHarness<CheckedHolder>(FullSearch());
}
