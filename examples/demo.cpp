// The Quick start's tour of the library's own classes in C++17: a named
// thread started from a lambda fills a table under the reader-writer lock's
// write side and reports through a library mutex and condition; the main
// thread waits for it with a predicate and a std::chrono timeout, reads the
// table under std::shared_lock, and reads a refused try-lock's status as a
// std::error_code. The tests compare what it prints with demo.expected.

#include <Port_ThrCondition.h>
#include <Port_ThrError.h>
#include <Port_ThrMutex.h>
#include <Port_ThrReaderWriterLock.h>
#include <Port_ThrThread.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

int main()
{
    using namespace std::chrono_literals;

    Port_ThrReaderWriterLock tableLock;
    std::map<int, int> squares;  // guarded by tableLock

    Port_ThrMutex mutex;
    Port_ThrCondition filled(&mutex);     // signalled once the table is complete
    bool done = false;                    // guarded by mutex
    Port_ThrThread::Identity fillerSelf;  // guarded by mutex

    // The name is what ps -L, top -H and debuggers show on Linux.
    Port_ThrThread::Options options;
    options.mpName = "kyr-demo-filler";
    Port_ThrThread filler(options, [&] {
        {
            // The write side: a lock over tableLock itself would be a read hold.
            std::lock_guard write(tableLock.exclusive());
            for (int n = 1; n <= 5; ++n)
                squares[n] = n * n;
        }
        std::scoped_lock hold(mutex);
        fillerSelf = Port_ThrThread::getCurrentIdentity();
        done = true;
        filled.signal();
    });
    std::printf("started the thread \"%s\" from a lambda\n", options.mpName);

    bool sameIdentity = false;
    {
        std::scoped_lock hold(mutex);
        if (!filled.timedWait(5s, [&] { return done; })) {
            std::printf("no word from the thread within 5 s\n");
            return 1;
        }
        sameIdentity = fillerSelf == filler.getIdentity();
        std::printf("it filled the table and signalled; the identity it saw is its object's: %s\n",
                    sameIdentity ? "yes" : "no");
    }
    filler.join();

    int sum = 0;
    {
        std::shared_lock read(tableLock);
        for (const auto& [n, square] : squares)
            sum += square;
        std::printf("read %zu squares under std::shared_lock: sum %d\n", squares.size(), sum);
    }

    // Statuses are ints; Port_ThrError.h reads them as std::error_code, which
    // also compares with the standard's std::errc conditions.
    std::lock_guard write(tableLock.exclusive());
    const std::error_code refused(tableLock.readTrylock(), Port_ThrStatusCategory());
    std::printf("a read try-lock during the write hold: %s: %s\n", refused.category().name(),
                refused.message().c_str());
    std::printf("same as std::errc::device_or_resource_busy: %s\n",
                refused == std::errc::device_or_resource_busy ? "yes" : "no");
    return sum == 55 && refused == Port_ThrStatus::eBusy && sameIdentity ? 0 : 1;
}
