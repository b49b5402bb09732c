// The end-signal key published to new threads (Port_ThrThread.cpp: EndKey,
// ThreadFunction).
//
// The first constructor creates the key, stores it in gKey, a plain word,
// and then sets gKeyReady with a release store; ThreadFunction tests
// gKeyReady with an acquire load before it reads gKey. A thread the library
// starts itself is created after the key, and its creation orders the two
// already; the pair is what keeps gKey sound for an entry that runs
// without that order, while another thread is still making the key.
//
// Faulty variant: the store of gKeyReady made relaxed. The checker must
// report a data race on gKey.
//
// Explored: every interleaving (full search) of the two threads.

#include "harness.h"

namespace {

const rl::memory_order kReadyStore = KYR_PICK(rl::mo_release, rl::mo_relaxed);

enum { eMaker, eEntry, eThreads };

struct EndKeyTest : rl::test_suite<EndKeyTest, eThreads, KYR_EXPECT(rl::test_result_data_race)> {
    rl::var<int> gKey;
    rl::atomic<bool> gKeyReady;

    void before()
    {
        gKey($) = 0;
        gKeyReady.store(false, rl::mo_relaxed, $);
    }

    // mirrors Port_ThrThread.cpp EndKey
    void makeKey()
    {
        gKey($) = 7;  // NativeKeyCreate(&mKey, ThreadEnded); gKey = mKey
        gKeyReady.store(true, kReadyStore, $);
    }

    // mirrors Port_ThrThread.cpp ThreadFunction
    // (registering the end signal)
    void entry()
    {
        if (gKeyReady.load(rl::mo_acquire, $))
            RL_ASSERT(gKey($) == 7);  // NativeSetSpecific(EndKey::gKey, start)
    }

    void thread(unsigned index)
    {
        if (index == eMaker)
            makeKey();
        else
            entry();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<EndKeyTest>(FullSearch(), argc, argv);
}
