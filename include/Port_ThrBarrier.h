#ifndef PORT_THRBARRIER_H
#define PORT_THRBARRIER_H

// A cyclic meeting point for a fixed number of threads: each participant
// calls wait(), and all are released when the last one arrives; the barrier
// is then ready for the next cycle with the same count. Owns one mutex and
// one condition. Exactly `count` threads may take part.

#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"

class Port_ThrBarrierImp;

class KYR_PORTABILITY_API Port_ThrBarrier {
public:
    // Throws Port_ThrException::eBadBarrierCount when count is below 2, and
    // lets eConditionCreate and std::bad_alloc pass; nothing stays allocated.
    explicit Port_ThrBarrier(int count);

    // No thread may be waiting.
    virtual ~Port_ThrBarrier();

    // Blocks until `count` participants have arrived in this cycle. Returns
    // eOk to every participant of a normal release. A failed lock is returned
    // at once and the arrival is not counted; a failed wait is returned to
    // that waiter alone, its arrival still counted; a failed broadcast is
    // returned to the last arriver, and the next wait() by anyone sends the
    // wake-up again, releasing the others; a participant whose attempt fails
    // too tries again about every 100 ms while it waits. Cancellation is off
    // while a participant waits: a request made meanwhile takes effect at the
    // thread's next cancellation point after wait() returns.
    int wait();

private:
    Port_ThrBarrier(const Port_ThrBarrier&) = delete;
    Port_ThrBarrier& operator=(const Port_ThrBarrier&) = delete;

    Port_ThrBarrierImp* mpImp;
};

#endif  // PORT_THRBARRIER_H
