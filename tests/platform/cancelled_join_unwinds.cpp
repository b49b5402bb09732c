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
// (armhf) and on riscv64 under qemu-user, in every round. A second one: the
// request never reaches a joiner already blocked in pthread_join, which
// goes on waiting; the round gives it 2 seconds, then releases the sleeper
// so that the join returns. Seen on Windows with winpthreads, which tests
// for a request only as the join begins.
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
std::atomic<bool> gJoinerEnded{false};
pthread_key_t gEndKey;  // its destructor runs at the joiner's end, unwound or not
pthread_t gSleeper;

void MarkEnded(void*)
{
    gJoinerEnded.store(true);
}

void Release()
{
    pthread_mutex_lock(&gMutex);
    gReleased = true;
    pthread_cond_broadcast(&gCondition);
    pthread_mutex_unlock(&gMutex);
}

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
    pthread_setspecific(gEndKey, &gEndKey);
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
    if (pthread_key_create(&gEndKey, MarkEnded) != 0) {
        std::printf("cancelled_join_unwinds: cannot create a key\n");
        return 2;
    }
    for (int round = 1; round <= rounds; ++round) {
        gReleased = false;
        gJoining.store(false);
        gUnwound.store(false);
        gJoinerEnded.store(false);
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
        for (int waited = 0; waited < 2000 && !gJoinerEnded.load(); ++waited)
            usleep(1000);
        if (!gJoinerEnded.load()) {
            Release();
            pthread_join(joiner, nullptr);
            pthread_join(gSleeper, nullptr);
            std::printf(
                "cancelled_join_unwinds: FAULT: a joiner cancelled while blocked in pthread_join went on waiting "
                "(the request did not reach it) until the thread it joined ended\n");
            return 1;
        }
        void* result = nullptr;
        pthread_join(joiner, &result);
        if (result == PTHREAD_CANCELED && !gUnwound.load())
            ++faults;
        else if (result != PTHREAD_CANCELED) {
            std::printf("cancelled_join_unwinds: the joiner was not cancelled\n");
            return 2;
        }
        Release();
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
