// A worker that is cancelled cleanly. The worker applies transfers between
// two accounts; a transfer is two updates that must never be split, so the
// worker switches cancellation off while it applies one and tests for a
// pending request only between transfers. When there is no work it waits on
// a condition, which is a cancellation point: cancelled there, it unwinds
// with the mutex held again, and the guard on its stack releases it.
//
// Main cancels the worker twice over: once in the middle of a transfer
// (which must complete first) and once while it waits. Afterwards the
// accounts must balance and the mutex must be free.

#include <Port_ThrCondition.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>
#include <Port_ThrThread.h>

#include <cstdio>

namespace {

struct Bank {
    Port_ThrMutex mutex;
    Port_ThrCondition changed{&mutex};  // any field below changed
    long checking = 1000;               // the fields are guarded by mutex
    long savings = 0;
    int transfersPending = 0;
    int transfersDone = 0;
    bool inTransfer = false;         // the worker is between the two updates
    bool mayFinishTransfer = false;  // main lets it complete the second update
    bool workerIdle = false;         // the worker waits for work
    bool workerGone = false;         // set by the worker's unwinding
};

// Destroyed when the worker's stack unwinds, however it ends.
class Farewell {
public:
    explicit Farewell(Bank& bank) : mBank(bank) {}
    ~Farewell()
    {
        Port_ThrGuard<Port_ThrMutex> guard(&mBank.mutex);
        mBank.workerGone = true;
        mBank.changed.broadcast();
    }

private:
    Bank& mBank;
};

// Waits until `ready()` holds or `milliseconds` pass; the caller holds the
// mutex. Returns whether it holds.
template <class Ready>
bool WaitFor(Bank& bank, unsigned int milliseconds, Ready ready)
{
    for (unsigned int waited = 0; !ready(); waited += 10) {
        if (waited >= milliseconds)
            return false;
        bank.changed.timedWait(10);
    }
    return true;
}

void* Work(void* argument)
{
    Bank& bank = *static_cast<Bank*>(argument);
    Farewell farewell(bank);
    for (;;) {
        Port_ThrThread::testCancel();
        Port_ThrGuard<Port_ThrMutex> guard(&bank.mutex);
        while (bank.transfersPending == 0) {
            bank.workerIdle = true;
            bank.changed.broadcast();
            bank.changed.wait();  // a cancellation point
        }
        bank.workerIdle = false;

        // A transfer: no cancellation until both updates are done.
        Port_ThrThread::disableCancelState();
        --bank.transfersPending;
        bank.checking -= 100;
        bank.inTransfer = true;
        bank.changed.broadcast();
        while (!bank.mayFinishTransfer)
            bank.changed.wait();  // not a cancellation point now
        bank.savings += 100;
        bank.inTransfer = false;
        bank.mayFinishTransfer = false;
        ++bank.transfersDone;
        bank.changed.broadcast();
        Port_ThrThread::enableCancelState();
    }
}

bool CancelDuringTransfer(Bank& bank)
{
    Port_ThrThread worker(Work, &bank);
    {
        Port_ThrGuard<Port_ThrMutex> guard(&bank.mutex);
        bank.transfersPending = 1;
        bank.changed.broadcast();
        if (!WaitFor(bank, 10000, [&] { return bank.inTransfer; }))
            return false;
        // The worker is between the two updates, with cancellation off: the
        // request must wait for the transfer to complete.
        worker.cancel();
        bank.mayFinishTransfer = true;
        bank.changed.broadcast();
        if (!WaitFor(bank, 10000, [&] { return bank.workerGone; }))
            return false;
    }
    return worker.join() == nullptr;  // a cancelled thread is not waited for
}

bool CancelWhileWaiting(Bank& bank)
{
    Port_ThrThread worker(Work, &bank);
    {
        // No work is pending: once the worker says it is idle and main holds
        // the mutex, the worker is blocked in its wait.
        Port_ThrGuard<Port_ThrMutex> guard(&bank.mutex);
        if (!WaitFor(bank, 10000, [&] { return bank.workerIdle; }))
            return false;
        worker.cancel();
        if (!WaitFor(bank, 10000, [&] { return bank.workerGone; }))
            return false;
    }
    return worker.join() == nullptr;
}

}  // namespace

int main()
{
    Bank bank;
    try {
        if (!CancelDuringTransfer(bank)) {
            std::printf("the worker did not end after its transfer\n");
            return 1;
        }
        const bool splitTransfer = bank.checking + bank.savings != 1000 || bank.transfersDone != 1;
        std::printf("cancelled mid-transfer: checking %ld, savings %ld, %d transfer done\n", bank.checking,
                    bank.savings, bank.transfersDone);

        bank.workerGone = false;
        bank.workerIdle = false;
        if (!CancelWhileWaiting(bank)) {
            std::printf("the waiting worker did not end\n");
            return 1;
        }
        // The cancelled wait took the mutex back; the worker's guard must
        // have released it on the way out.
        if (bank.mutex.trylock() != Port_ThrStatus::eOk) {
            std::printf("the cancelled worker left the mutex locked\n");
            return 1;
        }
        bank.mutex.unlock();
        if (splitTransfer) {
            std::printf("a transfer was split by the cancellation\n");
            return 1;
        }
    } catch (Port_ThrException::Exception e) {
        std::printf("failure %d\n", static_cast<int>(e));
        return 1;
    }
    std::printf("both cancellations were clean\n");
    return 0;
}
