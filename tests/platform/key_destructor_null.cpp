// Is a thread-specific key's destructor called for a thread whose value is
// null when it ends? Plain POSIX threads and C++, without the library.
//
// POSIX calls a key's destructor at a thread's end only for a non-null
// value. Three threads end with null under one key with a destructor: one
// that stored null, one that stored a value and then null, and one that
// stored nothing; a fourth ends with a value, so that the destructor is
// known to work at all.
//
// The fault this shows: the destructor is called with null for a thread
// that stored null (winpthreads calls it for every key the thread ever
// set). Seen on Windows with mingw-w64's winpthreads, under Wine.
//
//   key_destructor_null
//
// Prints one line; exits 0 when the destructor ran for the value only, 1
// when it ran for a null value, 2 when the test itself could not run.

#include <pthread.h>

#include <atomic>
#include <cstdio>

namespace {

pthread_key_t gKey;
std::atomic<int> gNullCalls{0};
std::atomic<int> gValueCalls{0};
int gValue;

void Destructor(void* value)
{
    (value == nullptr ? gNullCalls : gValueCalls).fetch_add(1);
}

void* StoresNull(void*)
{
    pthread_setspecific(gKey, nullptr);
    return nullptr;
}

void* StoresValueThenNull(void*)
{
    pthread_setspecific(gKey, &gValue);
    pthread_setspecific(gKey, nullptr);
    return nullptr;
}

void* StoresNothing(void*)
{
    return nullptr;
}

void* StoresValue(void*)
{
    pthread_setspecific(gKey, &gValue);
    return nullptr;
}

}  // namespace

int main()
{
    if (pthread_key_create(&gKey, Destructor) != 0) {
        std::printf("key_destructor_null: cannot create a key\n");
        return 2;
    }
    void* (*const bodies[])(void*) = {StoresNull, StoresValueThenNull, StoresNothing, StoresValue};
    for (void* (*body)(void*) : bodies) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, body, nullptr) != 0) {
            std::printf("key_destructor_null: cannot start a thread\n");
            return 2;
        }
        pthread_join(thread, nullptr);
    }
    if (gValueCalls.load() != 1) {
        std::printf("key_destructor_null: the destructor ran %d times for the thread that ended with a value\n",
                    gValueCalls.load());
        return 2;
    }
    if (gNullCalls.load() > 0) {
        std::printf(
            "key_destructor_null: FAULT: the destructor was called %d times with null for 3 threads that ended "
            "with a null value\n",
            gNullCalls.load());
        return 1;
    }
    std::printf("key_destructor_null: no fault: the destructor ran once, for the one non-null value\n");
    return 0;
}
