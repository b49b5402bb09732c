// The README's first program, kept here so that it is compiled and run with
// the tests: a thread started from a lambda, library mutexes under
// std::scoped_lock, a timed wait with a predicate, a status as an error code.

#include <Port_ThrCondition.h>
#include <Port_ThrError.h>
#include <Port_ThrMutex.h>
#include <Port_ThrThread.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

int main()
{
    using namespace std::chrono_literals;
    Port_ThrMutex mutex;
    Port_ThrCondition ready(&mutex);  // waits release and retake `mutex`
    int answer = 0;                   // guarded by mutex

    Port_ThrThread worker([&] {
        std::scoped_lock hold(mutex);
        answer = 42;
        ready.signal();
    });

    std::scoped_lock hold(mutex);
    if (!ready.timedWait(2s, [&] { return answer != 0; }))
        return 1;
    std::printf("answer %d\n", answer);

    std::error_code ec(ready.timedWait(10ms), Port_ThrStatusCategory());  // nobody signals now
    std::printf("%s: %s\n", ec.category().name(), ec.message().c_str());
    worker.join();
    return ec == Port_ThrStatus::eTimedOut ? 0 : 1;
}
