// The reference count of a thread's start record (Port_ThrThreadID.cpp:
// retain, release).
//
// The record is shared by the thread, whose end signal drops its reference
// last thing, and by the object and the identifiers made from it. A copy
// takes a reference with a relaxed increment: whoever copies holds one
// already, so nothing needs to be seen. The release is acq_rel: its release
// half publishes what its owner did to the record (the end signal's
// broadcast and unlock), its acquire half lets the owner that reaches 0 see
// all of that before it destroys the record.
//
// Faulty variant: the decrement made release only (the acquire half
// dropped). The checker must report a data race: the deleting owner's
// destructor against the other owner's last use.
//
// Explored: every interleaving (full search) of the ending thread and an
// owner that copies an identifier and drops both references.

#include "harness.h"

namespace {

const rl::memory_order kRelease = KYR_PICK(rl::mo_acq_rel, rl::mo_release);

enum { eEndingThread, eOwner, eThreads };

struct Record {
    rl::atomic<int> mRefs;
    rl::var<int> mEndState;  // stands for the end mutex and condition
};

struct StartRefs : rl::test_suite<StartRefs, eThreads, KYR_EXPECT(rl::test_result_data_race)> {
    Record mRecord;

    void before()
    {
        mRecord.mRefs.store(2, rl::mo_relaxed, $);  // the thread and the object
        mRecord.mEndState($) = 0;
    }

    // mirrors Port_ThrThreadID.cpp Port_ThrThreadStart::retain
    void retain(Record* record) { record->mRefs.fetch_add(1, rl::mo_relaxed, $); }

    // mirrors Port_ThrThreadID.cpp Port_ThrThreadStart::release
    void release(Record* record)
    {
        if (record->mRefs.fetch_sub(1, kRelease, $) == 1) {
            record->mEndState($) = -1;  // the destructor, and the free
        }
    }

    void thread(unsigned index)
    {
        Record* record = &mRecord;
        if (index == eEndingThread) {
            record->mEndState($) = 1;  // ThreadEnded: broadcast, unlock
            release(record);
        } else {
            retain(record);              // Port_ThrThread::getID
            (void)record->mEndState($);  // a joiner's wait on the end condition
            release(record);             // the identifier goes
            release(record);             // the object goes
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return RunHarness<StartRefs>(FullSearch(), argc, argv);
}
