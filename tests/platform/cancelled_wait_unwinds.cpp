// Does a thread cancelled in pthread_cond_wait unwind its stack? Plain
// POSIX threads and C++, without the library.
//
// Each round starts a waiter that takes a mutex, puts a C++ object on its
// stack whose destructor unlocks the mutex again, and waits on a condition
// that another thread broadcasts all the time, with cancellation enabled
// only for the wait. The round then cancels the waiter at a random moment
// and joins it. POSIX says a cancelled waiter takes the mutex back and then
// runs its cleanup; a C++ implementation runs it by unwinding the stack, so
// the destructor must have run and the mutex must be free again.
//
// The fault this shows: now and then the waiter ends cancelled with its
// destructor never run and the mutex still locked by the ended thread, as
// if its stack had been abandoned instead of unwound. Seen on 32-bit ARM
// (armhf) under qemu-user, within a few to a few thousand cancellations; a
// C program's cleanup (pthread_cleanup_push without C++ unwinding) runs
// there. A caller that waits for that mutex afterwards waits for good.
//
//   cancelled_wait_unwinds [ROUNDS]      (default 5000)
//
// Prints one line; exits 0 when every round unwound, 1 at the first round
// that did not, 2 when the test itself could not run.

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gCondition = PTHREAD_COND_INITIALIZER;
std::atomic<bool> gStop{false};
std::atomic<bool> gUnwound{false};

// Unlocks the mutex the wait took back, as a cleanup routine would.
struct Unlocker {
    ~Unlocker()
    {
        gUnwound.store(true);
        pthread_mutex_unlock(&gMutex);
    }
};

void* Waiter(void*)
{
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    for (;;) {
        pthread_mutex_lock(&gMutex);
        {
            Unlocker unlocker;
            gUnwound.store(false);  // set again only by leaving this scope
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
            pthread_cond_wait(&gCondition, &gMutex);
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
        }
    }
    return nullptr;
}

void* Waker(void*)
{
    while (!gStop.load()) {
        pthread_mutex_lock(&gMutex);
        pthread_cond_broadcast(&gCondition);
        pthread_mutex_unlock(&gMutex);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::atol(argv[1]) : 5000;
    pthread_t waker;
    if (pthread_create(&waker, nullptr, Waker, nullptr) != 0) {
        std::printf("cancelled_wait_unwinds: cannot start a thread\n");
        return 2;
    }
    unsigned seed = 1;
    for (long round = 1; round <= rounds; ++round) {
        pthread_t waiter;
        if (pthread_create(&waiter, nullptr, Waiter, nullptr) != 0) {
            std::printf("cancelled_wait_unwinds: cannot start a thread\n");
            return 2;
        }
        seed = seed * 1103515245u + 12345u;
        usleep((seed >> 16) % 400);
        pthread_cancel(waiter);
        void* result = nullptr;
        pthread_join(waiter, &result);

        // The waker takes the mutex all the time: a bounded lock, not a
        // trylock, tells a held mutex from an abandoned one.
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 5;
        const bool lockable = pthread_mutex_timedlock(&gMutex, &deadline) == 0;
        if (lockable)
            pthread_mutex_unlock(&gMutex);
        if (result != PTHREAD_CANCELED || !gUnwound.load() || !lockable) {
            std::printf(
                "cancelled_wait_unwinds: FAULT at cancellation %ld: the waiter %s, its destructor %s, "
                "the mutex %s\n",
                round, result == PTHREAD_CANCELED ? "ended cancelled" : "was not cancelled",
                gUnwound.load() ? "ran" : "never ran", lockable ? "free" : "left locked");
            std::fflush(stdout);
            // The waker may be stuck on the abandoned mutex: end at once.
            _exit(1);
        }
    }
    gStop.store(true);
    pthread_join(waker, nullptr);
    std::printf("cancelled_wait_unwinds: no fault: %ld cancelled waiters all unwound\n", rounds);
    return 0;
}
