// Does a thread cancelled while it waits in pthread_join unwind its stack?
// Plain POSIX threads and C++, without the library.
//
// Each round starts a sleeper that waits for a release and a joiner that
// puts a C++ object on its stack and joins the sleeper. The round
// waits until the joiner is about to join, gives it a moment to block in
// the join, cancels it and joins it. pthread_join is a cancellation point;
// a C++ implementation unwinds the cancelled joiner, so the object's
// destructor must have run. The sleeper is released afterwards and joined.
//
// The fault this shows: the joiner ends cancelled without its destructor
// having run, its stack abandoned instead of unwound. Seen on 32-bit ARM
// (armhf) and on riscv64 under qemu-user, in every round.
//
//   cancelled_join_unwinds [ROUNDS]      (default 20)
//
// Prints one line; exits 0 when every cancelled joiner unwound, 1 when one
// did not, 2 when the test itself could not run.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gCondition = PTHREAD_COND_INITIALIZER;
bool gReleased = false;  // under gMutex
std::atomic<bool> gJoining{false};
std::atomic<bool> gUnwound{false};
pthread_t gSleeper;

struct Sentinel {
    ~Sentinel() { gUnwound.store(true); }
};

void* Sleeper(void*)
{
    pthread_mutex_lock(&gMutex);
    while (!gReleased)
        pthread_cond_wait(&gCondition, &gMutex);
    pthread_mutex_unlock(&gMutex);
    return nullptr;
}

void* Joiner(void*)
{
    Sentinel sentinel;
    gJoining.store(true);
    pthread_join(gSleeper, nullptr);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    int faults = 0;
    for (int round = 1; round <= rounds; ++round) {
        gReleased = false;
        gJoining.store(false);
        gUnwound.store(false);
        pthread_t joiner;
        if (pthread_create(&gSleeper, nullptr, Sleeper, nullptr) != 0
            || pthread_create(&joiner, nullptr, Joiner, nullptr) != 0) {
            std::printf("cancelled_join_unwinds: cannot start a thread\n");
            return 2;
        }
        while (!gJoining.load())
            sched_yield();
        usleep(2000);  // into the join: a cancellation pending before it is acted on at its start
        pthread_cancel(joiner);
        void* result = nullptr;
        pthread_join(joiner, &result);
        if (result == PTHREAD_CANCELED && !gUnwound.load())
            ++faults;
        else if (result != PTHREAD_CANCELED) {
            std::printf("cancelled_join_unwinds: the joiner was not cancelled\n");
            return 2;
        }
        pthread_mutex_lock(&gMutex);
        gReleased = true;
        pthread_cond_broadcast(&gCondition);
        pthread_mutex_unlock(&gMutex);
        pthread_join(gSleeper, nullptr);
    }
    if (faults > 0) {
        std::printf(
            "cancelled_join_unwinds: FAULT: %d of %d joiners cancelled in pthread_join ended without "
            "unwinding (their destructors never ran)\n",
            faults, rounds);
        return 1;
    }
    std::printf("cancelled_join_unwinds: no fault: %d joiners cancelled in pthread_join all unwound\n", rounds);
    return 0;
}
