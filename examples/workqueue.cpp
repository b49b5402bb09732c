// A small work queue. Jobs are std::function objects; the workers are
// lambdas on library threads, and a named reporter thread with a small stack
// prints the progress until the work is done. The queue is a library mutex
// and condition under std::scoped_lock; the results table is a reader-writer
// lock, written through its exclusive side and read under std::shared_lock.
// Every job must run exactly once and leave the right value.

#include <Port_ThrCondition.h>
#include <Port_ThrError.h>
#include <Port_ThrMutex.h>
#include <Port_ThrReaderWriterLock.h>
#include <Port_ThrThread.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace {

const int kWorkers = 4;
const int kJobs = 200;

// A job's work: long enough that the reporter sees the table fill up.
long long SumOfSquares(int job)
{
    long long sum = 0;
    for (long long k = 1; k <= job * 5000LL; ++k)
        sum += k * k;
    return sum;
}

class WorkQueue {
public:
    WorkQueue() : mReady(&mMutex) {}

    void push(std::function<void()> job)
    {
        std::scoped_lock hold(mMutex);
        mJobs.push_back(std::move(job));
        mReady.signal();
    }

    // No more jobs will come: the workers drain the queue and stop.
    void close()
    {
        std::scoped_lock hold(mMutex);
        mClosed = true;
        mReady.broadcast();
    }

    // The next job, blocking while there is none; an empty function once the
    // queue is closed and drained. A failed wait throws std::system_error.
    std::function<void()> pop()
    {
        std::scoped_lock hold(mMutex);
        mReady.wait([this] { return !mJobs.empty() || mClosed; });
        if (mJobs.empty())
            return nullptr;
        std::function<void()> job = std::move(mJobs.front());
        mJobs.pop_front();
        return job;
    }

private:
    Port_ThrMutex mMutex;
    Port_ThrCondition mReady;                 // workers wait here
    std::deque<std::function<void()>> mJobs;  // guarded by mMutex
    bool mClosed = false;                     // guarded by mMutex
};

// What each job left, by job number. Workers write one at a time; the
// reporter and main read alongside each other.
class Results {
public:
    void store(int job, long long value)
    {
        // The write side. A std::scoped_lock over mLock itself would take a
        // read hold, since the lock's own lock() is the shared one.
        std::scoped_lock write(mLock.exclusive());
        Entry& entry = mEntries[job];
        ++entry.mRuns;
        entry.mValue = value;
    }

    std::size_t count() const
    {
        std::shared_lock read(mLock);
        return mEntries.size();
    }

    // True when every job up to `jobs` ran once and left its value.
    bool complete(int jobs) const
    {
        std::shared_lock read(mLock);
        if (mEntries.size() != static_cast<std::size_t>(jobs))
            return false;
        for (const auto& [job, entry] : mEntries) {
            if (entry.mRuns != 1 || entry.mValue != SumOfSquares(job))
                return false;
        }
        return true;
    }

private:
    struct Entry {
        int mRuns = 0;
        long long mValue = 0;
    };

    mutable Port_ThrReaderWriterLock mLock;
    std::map<int, Entry> mEntries;  // guarded by mLock
};

}  // namespace

int main()
{
    using namespace std::chrono_literals;
    WorkQueue queue;
    Results results;

    // Thread objects move like std::thread, so they live in a vector.
    std::vector<Port_ThrThread> workers;
    workers.reserve(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&queue] {
            while (std::function<void()> job = queue.pop())
                job();
        });
    }

    Port_ThrMutex doneMutex;
    Port_ThrCondition doneChanged(&doneMutex);
    bool done = false;  // guarded by doneMutex

    // The name shows in ps, top and debuggers on Linux; the reporter's frames
    // are small, so it asks for a small stack.
    Port_ThrThread::Options options;
    options.mpName = "kyr-reporter";
    options.mStackSize = 128 * 1024;
    Port_ThrThread reporter(options, [&] {
        std::scoped_lock hold(doneMutex);
        while (!doneChanged.timedWait(2ms, [&] { return done; }))
            std::printf("reporter: %zu of %d jobs done\n", results.count(), kJobs);
        std::printf("reporter: all %zu jobs done\n", results.count());
    });

    for (int j = 0; j < kJobs; ++j)
        queue.push([&results, j] { results.store(j, SumOfSquares(j)); });
    queue.close();
    for (Port_ThrThread& worker : workers)
        worker.join();

    {
        std::scoped_lock hold(doneMutex);
        done = true;
        doneChanged.signal();
    }
    // Moving hands the running thread over; the moved-from object has none,
    // and its join throws.
    Port_ThrThread moved = std::move(reporter);
    moved.join();
    bool refused = false;
    try {
        reporter.join();
    } catch (Port_ThrException::Exception e) {
        const std::error_code ec = e;  // in the category of thrown values
        std::printf("join of a moved-from thread: %s (%s %d)\n", ec.message().c_str(), ec.category().name(),
                    ec.value());
        refused = e == Port_ThrException::eJoinNoThread;
    }
    if (!refused) {
        std::printf("the moved-from thread object still had a thread to join\n");
        return 1;
    }

    if (!results.complete(kJobs)) {
        std::printf("a job did not run exactly once or left a wrong value\n");
        return 1;
    }
    std::printf("%d jobs, each run once by %d workers\n", kJobs, kWorkers);
    return 0;
}
