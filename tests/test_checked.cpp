// The checked build: each caller error the library can see for certain is
// named at the call that commits it, in one line on standard error, and the
// process aborts; the nearest correct use of each object, every documented
// status and every documented path of a waiter (timed out, failed,
// cancelled) goes through untouched. Registered only in a checked build.
//
// A death row builds its erroneous state with real threads and handshakes in
// the child process, announces the numbers of the threads it involves
// ("kyr-threads: 4711 4712"), then commits the error. The row's expected
// line is a regex in which {0}, {1}, ... stand for those numbers.

#include <gtest/gtest.h>

#include <Port_ThrBarrier.h>
#include <Port_ThrCondition.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>
#include <Port_ThrReaderWriterLock.h>
#include <Port_ThrRecursiveLock.h>
#include <Port_ThrThread.h>
#include <Port_ThrThreadID.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "Reexecute.h"
#include "Port_ThrChecked.h"
#include "TestSupport.h"

namespace {

using kyr_test::Calls;
using kyr_test::Fault;
using kyr_test::FaultOptions;
using kyr_test::ScopedFault;
using kyr_test::Signal;
using Lock = Port_ThrReaderWriterLock;
constexpr int kOk = Port_ThrStatus::eOk;

// The calling thread's number as asString() prints it.
std::string Me()
{
    // The refusals table further down expects 11 bytes to be answered with eBadBuffer, so this
    // buffer has to stay larger than that.
    char text[16];
    // A failure gives "?", which is announced like a number. The row then fails in the matcher,
    // because no report line fits it, and not here.
    if (Port_ThrThreadID::getID()->asString(text, sizeof text) != kOk)
        return "?";
    return text;
}

// ---- the death rows' side -----------------------------------------------------

// A scene that cannot build its state fails loudly, and not by an abort.
void Require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "scene: %s\n", what);
        // The death test accepts only a child killed by SIGABRT, so exit status 2 fails the row,
        // while an abort here would look like the library's own. _Exit also runs no destructors or
        // exit handlers while helpers still hold locks.
        std::_Exit(2);
    }
}

// The threads a row involves, by index: 0 is the one that commits the error.
class Scene {
public:
    // Has to run on the thread it records, since Me() asks for the calling thread's number. A
    // helper that is about to block for good must call it before the blocking call.
    void note(int index)
    {
        std::lock_guard<std::mutex> hold(mLock);
        // Threads may note themselves in any order, so the list grows to fit the index. A skipped
        // index stays an empty string: with "4711", "" and "4713" the matcher splits the announced
        // line at blanks and reads 4713 as {1}. Every index below the highest must therefore be
        // noted before announce().
        if (mNumbers.size() <= static_cast<size_t>(index))
            mNumbers.resize(index + 1);
        mNumbers[index] = Me();
    }

    // Belongs after the last note() and directly before the erroneous call, because the process is
    // expected to die in that call and nothing after it would be printed.
    void announce()
    {
        std::string line = "kyr-threads:";
        {
            std::lock_guard<std::mutex> hold(mLock);
            for (const std::string& number : mNumbers)
                line += " " + number;
        }
        line += "\n";
        // The line goes out in a single call once it is complete, and is flushed at once because
        // an abort need not flush stdio buffers.
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

private:
    // Helpers and the scene's own thread both write mNumbers, so each access is made under this
    // lock.
    std::mutex mLock;
    std::vector<std::string> mNumbers;
};

// A helper thread of a scene. It is never joined: the scene ends with the
// process, and whatever the helper still waits for waits until then.
void Start(std::function<void()> body)
{
    // Destroying a joinable std::thread calls std::terminate, which aborts. Without detach() the
    // child would die by the very signal the death test expects, but for the wrong reason.
    std::thread(std::move(body)).detach();
}

// Parks a helper for the rest of the scene.
[[noreturn]] void Park()
{
    // Never returning keeps the helper's thread alive, so it still counts as the holder, reader or
    // writer when the error is committed.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Bounded handshakes on the library's native waits (the hooks count them).
void AwaitCondWaits(long before, long n)
{
    // `before` has to be read before the helper starts. Read later, it might already include the
    // helper's wait, and the count would never get n higher. A wait that does not come ends the
    // child with status 2 through Require.
    Require(kyr_test::AwaitWaits(before, n), "the waiter never waited");
}

void AwaitTimedWaits(long before)
{
    // A joiner is recognised by the library's timed condition waits, not by the plain ones that
    // AwaitCondWaits counts. Any increase will do, since one join may make many timed waits.
    Require(kyr_test::Eventually([&] { return Calls(Fault::eCondTimedWait) > before; }), "the joiner never waited");
}

// A helper that takes `lock` with `take`, notes itself as thread `index`, and
// parks holding it.
template <class T>
void HoldOnHelper(Scene& scene, int index, T& lock, int (T::*take)())
{
    // `take` is a member pointer, so the same handshake serves mutexes, conditions, reader-writer
    // locks and recursive locks. `lock` must outlive this call, because the helper keeps holding
    // it after the return; the scenes pass static or heap objects.
    Signal held;
    Start([&scene, index, &lock, take, &held] {
        Require((lock.*take)() == kOk, "the helper could not take the lock");
        // Noted before held is set, so that the number is already in the list when this function
        // returns and the scene announces it.
        scene.note(index);
        held.Set();
        Park();
    });
    // The wait also keeps `held`, a local the helper uses by reference, in existence until the
    // helper has signalled it.
    Require(held.Wait(), "the helper never took the lock");
}

// One row of the table. The scene receives a fresh Scene in the child process and is expected not
// to return: its last call should abort.
struct DeathRow {
    // Also used as the parameter part of the test's name, so it must be unique and made of
    // letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all state is
    // built inside the scene.
    void (*scene)(Scene&);
    // Written without the "KYR_Portability: " prefix, which the matcher adds. Literal parentheses
    // need a backslash. Braces are reserved for placeholders: any brace left after the numbers are
    // put in fails the row, so a repeat count such as {2} cannot be used.
    const char* line;  // a regex; {0}, {1}, ... are the scene's thread numbers
};

// Each scene follows the same order: build the state and note the threads, announce, then make the
// erroneous call as its last statement. A call that reports an error before announce() would leave
// the placeholders without numbers.
const DeathRow kDeathRows[] = {
    // ---- mutex
    {"MutexRelockedByItsHolder",
     [](Scene& s) {
         Port_ThrMutex mutex;
         s.note(0);
         Require(mutex.lock() == kOk, "lock");
         s.announce();
         mutex.lock();
     },
     R"(Port_ThrMutex::lock: the calling thread {0} already holds this mutex)"},
    {"MutexUnlockedNeverLocked",
     [](Scene& s) {
         Port_ThrMutex mutex;
         s.note(0);
         s.announce();
         mutex.unlock();
     },
     R"(Port_ThrMutex::unlock: the calling thread {0} does not hold this mutex \(held by no thread\))"},
    {"MutexUnlockedAfterItsRelease",
     [](Scene& s) {
         Port_ThrMutex mutex;
         s.note(0);
         // The expected line is the same as for a mutex never locked: the release must have
         // cleared the recorded holder, or the line would name thread {0} or the unlock would pass
         // unnoticed.
         Require(mutex.lock() == kOk && mutex.unlock() == kOk, "lock and unlock");
         s.announce();
         mutex.unlock();
     },
     R"(Port_ThrMutex::unlock: the calling thread {0} does not hold this mutex \(held by no thread\))"},
    {"MutexUnlockedWhileAnotherThreadHoldsIt",
     [](Scene& s) {
         // Static because the helper never lets go of it. If the erroneous unlock returned,
         // leaving the scene would run no destructor on a held mutex, which would add a report of
         // its own, and the child would go on to exit with 3.
         static Port_ThrMutex mutex;
         s.note(0);
         HoldOnHelper(s, 1, mutex, &Port_ThrMutex::lock);
         s.announce();
         mutex.unlock();
     },
     R"(Port_ThrMutex::unlock: the calling thread {0} does not hold this mutex \(held by {1}\))"},
    {"MutexDestroyedWhileAnotherThreadHoldsIt",
     [](Scene& s) {
         // On the heap, so that the destructor runs exactly at the delete, after the announcement.
         Port_ThrMutex* mutex = new Port_ThrMutex;
         s.note(0);
         HoldOnHelper(s, 1, *mutex, &Port_ThrMutex::lock);
         s.announce();
         delete mutex;
     },
     R"(~Port_ThrMutex: destroyed while in use: held by thread {1} \(the calling thread is {0}\))"},
    {"GuardOutlivesItsMutex",
     [](Scene& s) {
         Port_ThrMutex* mutex = new Port_ThrMutex;
         s.note(0);
         // The guard is never deleted, so it still holds the mutex at the delete below. Holder and
         // caller are the same thread, which is why {0} stands twice in the expected line.
         new Port_ThrGuard<Port_ThrMutex>(mutex);
         s.announce();
         delete mutex;
     },
     R"(~Port_ThrMutex: destroyed while in use: held by thread {0} \(the calling thread is {0}\))"},
    {"MutexDestroyedBeforeItsCondition",
     [](Scene& s) {
         Port_ThrMutex* mutex = new Port_ThrMutex;
         // Left alive so that one condition is still bound when the mutex goes. Nobody holds the
         // mutex, so the report names the condition alone.
         new Port_ThrCondition(mutex);
         s.note(0);
         s.announce();
         delete mutex;
     },
     R"(~Port_ThrMutex: destroyed while in use: 1 condition bound to it still exists \(the calling thread is {0}\))"},
    // A broadcast woke the waiter and the condition is gone, as POSIX allows,
    // but the waiter has still to take the mutex back.
    {"MutexDestroyedBeforeAWokenWaiterTookItBack",
     [](Scene& s) {
         Port_ThrMutex* mutex = new Port_ThrMutex;
         Port_ThrCondition* condition = new Port_ThrCondition(mutex);
         s.note(0);
         const long waits = Calls(Fault::eCondWait);
         Start([&s, condition] {
             Require(condition->lock() == kOk, "the waiter's lock");
             s.note(1);
             condition->wait();
             Park();
         });
         AwaitCondWaits(waits, 1);
         // This succeeds only after the waiter has released the mutex inside its native wait.
         // Keeping hold of it up to the delete stops the woken waiter from returning, so thread
         // {1} is certain to be still on its way back, and thread {0} is reported as the holder.
         Require(mutex->lock() == kOk, "lock");
         Require(condition->broadcast() == kOk, "broadcast");
         // Goes first, as otherwise the mutex would also still have a condition bound to it, which
         // is the error of the row before.
         delete condition;
         s.announce();
         delete mutex;
     },
     R"(~Port_ThrMutex: destroyed while in use: held by thread {0}; waiting on a condition bound to it: thread {1} )"
     R"(\(the calling thread is {0}\))"},
    // ---- condition
    {"ConditionWaitWithoutItsMutex",
     [](Scene& s) {
         Port_ThrMutex mutex;
         Port_ThrCondition condition(&mutex);
         s.note(0);
         s.announce();
         condition.wait();
     },
     R"(Port_ThrCondition::wait: the calling thread {0} does not hold the condition's mutex \(held by no thread\))"},
    {"ConditionTimedWaitWhileAnotherThreadHoldsItsMutex",
     [](Scene& s) {
         static Port_ThrMutex mutex;
         static Port_ThrCondition condition(&mutex);
         s.note(0);
         HoldOnHelper(s, 1, mutex, &Port_ThrMutex::lock);
         s.announce();
         condition.timedWait(10);
     },
     R"(Port_ThrCondition::timedWait: the calling thread {0} does not hold the condition's mutex \(held by {1}\))"},
    {"ConditionDestroyedWhileAThreadIsBlockedOnIt",
     [](Scene& s) {
         // Only the condition is destroyed here, so the mutex is static and outlives it.
         static Port_ThrMutex mutex;
         Port_ThrCondition* condition = new Port_ThrCondition(&mutex);
         s.note(0);
         const long waits = Calls(Fault::eCondWait);
         Start([&s, condition] {
             Require(condition->lock() == kOk, "the waiter's lock");
             s.note(1);
             condition->wait();
             Park();
         });
         // The waiter is in its native wait and nothing wakes it. That separates this row from the
         // control in which a condition is deleted after its waiters were woken and no report may
         // come.
         AwaitCondWaits(waits, 1);
         s.announce();
         delete condition;
     },
     R"(~Port_ThrCondition: destroyed while in use: blocked on it, woken by no signal or broadcast: thread {1} )"
     R"(\(the calling thread is {0}\))"},
    {"ConditionLockedByTheHolderOfItsMutex",
     [](Scene& s) {
         Port_ThrMutex mutex;
         Port_ThrCondition condition(&mutex);
         s.note(0);
         Require(condition.lock() == kOk, "lock");
         s.announce();
         condition.lock();
     },
     R"(Port_ThrCondition::lock: the calling thread {0} already holds the condition's mutex)"},
    {"ConditionUnlockedWhileAnotherThreadHoldsItsMutex",
     [](Scene& s) {
         static Port_ThrMutex mutex;
         static Port_ThrCondition condition(&mutex);
         s.note(0);
         // Taken through the condition this time, so the row also shows that the condition's
         // lock() records its holder on the mutex behind it.
         HoldOnHelper(s, 1, condition, &Port_ThrCondition::lock);
         s.announce();
         condition.unlock();
     },
     R"(Port_ThrCondition::unlock: the calling thread {0} does not hold the condition's mutex \(held by {1}\))"},
    // ---- reader-writer lock
    {"ReadUnlockWithoutAReadLockWhileAnotherThreadReads",
     [](Scene& s) {
         static Lock lock;
         s.note(0);
         // Another thread's read lock makes the lock as a whole read-held. A check that only
         // counted readers would accept the call below; the report depends on knowing which thread
         // reads.
         HoldOnHelper(s, 1, lock, &Lock::readLock);
         s.announce();
         lock.readUnlock();
     },
     R"(Port_ThrReaderWriterLock::readUnlock: the calling thread {0} holds no read lock of this lock )"
     R"(\(readers: thread {1}; writer: no thread\))"},
    {"WriteUnlockByAThreadThatIsNotTheWriter",
     [](Scene& s) {
         static Lock lock;
         s.note(0);
         HoldOnHelper(s, 1, lock, &Lock::writeLock);
         s.announce();
         lock.writeUnlock();
     },
     R"(Port_ThrReaderWriterLock::writeUnlock: the calling thread {0} is not the writer of this lock )"
     R"(\(readers: no thread; writer: thread {1}\))"},
    {"UnlockByAThreadHoldingNeither",
     [](Scene& s) {
         static Lock lock;
         s.note(0);
         HoldOnHelper(s, 1, lock, &Lock::readLock);
         s.announce();
         lock.unlock();
     },
     R"(Port_ThrReaderWriterLock::unlock: the calling thread {0} holds neither a read lock nor the write lock )"
     R"(of this lock \(readers: thread {1}; writer: no thread\))"},
    {"WriteLockByTheWriter",
     [](Scene& s) {
         Lock lock;
         s.note(0);
         Require(lock.writeLock() == kOk, "writeLock");
         s.announce();
         lock.writeLock();
     },
     R"(Port_ThrReaderWriterLock::writeLock: the calling thread {0} holds the write lock of this lock and would )"
     R"(wait for itself)"},
    {"ReadLockByTheWriter",
     [](Scene& s) {
         // Reader precedence lets a read go ahead of waiting writers but not past an active one,
         // so the writer's own read would still wait for itself.
         Lock lock(Lock::eReaderPrecedence);
         s.note(0);
         Require(lock.writeLock() == kOk, "writeLock");
         s.announce();
         lock.readLock();
     },
     R"(Port_ThrReaderWriterLock::readLock: the calling thread {0} holds the write lock of this lock and would )"
     R"(wait for itself)"},
    {"WriteLockByAReader",
     [](Scene& s) {
         Lock lock;
         s.note(0);
         Require(lock.readLock() == kOk, "readLock");
         s.announce();
         lock.writeLock();
     },
     R"(Port_ThrReaderWriterLock::writeLock: the calling thread {0} holds a read lock of this lock and would )"
     R"(wait for itself)"},
    {"ReadLockAgainByAReaderWhileAWriterWaits",
     [](Scene& s) {
         // The precedence matters: under eReaderPrecedence the same nested read goes through, as
         // the reader-writer control shows.
         static Lock lock(Lock::eWriterPrecedence);
         s.note(0);
         Require(lock.readLock() == kOk, "readLock");
         Start([&s] {
             // Comes before writeLock(), which blocks as long as the scene's thread reads. A note
             // placed after it would never be made, and {1} would have no number.
             s.note(1);
             lock.writeLock();
             Park();
         });
         // Polls the lock's own count instead of native waits, since the error exists only once
         // the writer is registered as waiting. Without it, the nested read might come first and
         // succeed.
         Require(kyr_test::Eventually([] { return lock.getWaitWriterCount() == 1; }), "the writer never waited");
         s.announce();
         lock.readLock();
     },
     R"(Port_ThrReaderWriterLock::readLock: the calling thread {0} holds a read lock of this lock and, under )"
     R"(writer precedence, would wait for itself behind the waiting writers \(thread {1}\))"},
    {"ReaderWriterLockDestroyedWhileARead",
     [](Scene& s) {
         Lock* lock = new Lock;
         s.note(0);
         HoldOnHelper(s, 1, *lock, &Lock::readLock);
         s.announce();
         delete lock;
     },
     R"(~Port_ThrReaderWriterLock: destroyed while in use: readers: thread {1}; writer: no thread; )"
     R"(waiting readers: no thread; waiting writers: no thread \(the calling thread is {0}\))"},
    {"ReaderWriterLockDestroyedWhileWaitedOn",
     [](Scene& s) {
         Lock* lock = new Lock;
         s.note(0);
         HoldOnHelper(s, 1, *lock, &Lock::writeLock);
         Start([&s, lock] {
             // Index 1 is the writer on the other helper, so the waiting reader takes 2, matching
             // {1} and {2} in the expected line.
             s.note(2);
             lock->readLock();
             Park();
         });
         Require(kyr_test::Eventually([lock] { return lock->getWaitReaderCount() == 1; }), "the reader never waited");
         s.announce();
         delete lock;
     },
     R"(~Port_ThrReaderWriterLock: destroyed while in use: readers: no thread; writer: thread {1}; )"
     R"(waiting readers: thread {2}; waiting writers: no thread \(the calling thread is {0}\))"},
    // ---- recursive lock
    {"RecursiveLockDestroyedWhileHeld",
     [](Scene& s) {
         Port_ThrRecursiveLock* lock = new Port_ThrRecursiveLock;
         s.note(0);
         HoldOnHelper(s, 1, *lock, &Port_ThrRecursiveLock::lock);
         s.announce();
         delete lock;
     },
     R"(~Port_ThrRecursiveLock: destroyed while in use: held by thread {1} \(the calling thread is {0}\))"},
    {"RecursiveLockDestroyedWithAThreadInsideLock",
     [](Scene& s) {
         Port_ThrRecursiveLock* lock = new Port_ThrRecursiveLock;
         s.note(0);
         HoldOnHelper(s, 1, *lock, &Port_ThrRecursiveLock::lock);
         // Read after the holder has its lock and before the second helper starts. A contended
         // lock() blocks in a native condition wait, so one more wait means that thread {2} is
         // inside lock().
         const long waits = Calls(Fault::eCondWait);
         Start([&s, lock] {
             s.note(2);
             lock->lock();
             Park();
         });
         AwaitCondWaits(waits, 1);
         s.announce();
         delete lock;
     },
     R"(~Port_ThrRecursiveLock: destroyed while in use: held by thread {1}; inside lock\(\) or unlock\(\): )"
     R"(thread {2} \(the calling thread is {0}\))"},
    // ---- barrier
    {"BarrierDestroyedWithAParticipantInsideWait",
     [](Scene& s) {
         // A count of two with a single arrival keeps the participant inside wait() until the
         // barrier is destroyed.
         Port_ThrBarrier* barrier = new Port_ThrBarrier(2);
         s.note(0);
         const long waits = Calls(Fault::eCondWait);
         Start([&s, barrier] {
             s.note(1);
             barrier->wait();
             Park();
         });
         AwaitCondWaits(waits, 1);
         s.announce();
         delete barrier;
     },
     R"(~Port_ThrBarrier: destroyed while in use: inside wait\(\): thread {1} \(the calling thread is {0}\))"},
    // A participant whose wait failed was counted; waiting again in the same
    // cycle would count it twice.
    {"BarrierWaitAgainInTheSameCycle",
     [](Scene& s) {
         Port_ThrBarrier barrier(3);
         s.note(0);
         {
             // A wait that succeeds returns only when the cycle is over, so a thread can come back
             // within the same cycle only after a failed one. The injected failure returns with
             // the arrival counted, hence "1 of 3 arrived". The fault is disarmed at the end of
             // this block, before the erroneous call.
             ScopedFault failed(Fault::eCondWait, EINVAL, FaultOptions{0, 1, false, true});
             Require(barrier.wait() == Port_ThrStatus::eConditionFailed, "the failed wait");
         }
         s.announce();
         barrier.wait();
     },
     R"(Port_ThrBarrier::wait: the calling thread {0} has already arrived in this cycle \(1 of 3 arrived\))"},
    // ---- thread object
    {"DetachWhileAnotherThreadJoins",
     [](Scene& s) {
         // Nothing in the scene sets this signal. The thread's body waits on it, so the join has
         // something to wait for.
         static Signal end;
         // The unary plus converts the lambda to a plain function pointer.
         Port_ThrThread* thread = new Port_ThrThread(
             +[](void*) -> void* {
                 end.Wait();
                 return nullptr;
             },
             nullptr);
         s.note(0);
         const long waits = Calls(Fault::eCondTimedWait);
         Start([&s, thread] {
             s.note(1);
             thread->join();
             Park();
         });
         // Makes sure that thread {1} is already waiting in join. Called earlier, detach() could
         // come before the join and find no joiner to report.
         AwaitTimedWaits(waits);
         s.announce();
         thread->detach();
     },
     R"(Port_ThrThread::detach: thread {1} waits in join on this object \(the calling thread is {0}\))"},
};

// GoogleTest finds this overload through the row's namespace and prints the name in its messages,
// where it would otherwise dump the struct's bytes.
void PrintTo(const DeathRow& row, std::ostream* os)
{
    *os << row.name;
}

// ---- the death rows' matcher --------------------------------------------------

// The child's output holds the announced numbers and exactly one line that
// starts with "KYR_Portability: "; that line is the expected one, whole, with
// the numbers put in.
class ReportedLine : public testing::MatcherInterface<const std::string&> {
public:
    explicit ReportedLine(std::string pattern) : mPattern(std::move(pattern)) {}

    // Works in two steps: it first collects the announced numbers and the reports from the child's
    // output, then turns the pattern into a regex for this one run and compares. Other lines of
    // output are ignored.
    bool MatchAndExplain(const std::string& output, testing::MatchResultListener* listener) const override
    {
        std::vector<std::string> numbers;
        std::vector<std::string> reports;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 can match only at the start of the line, so the word in the
            // middle of a line does not count.
            if (line.rfind("kyr-threads:", 0) == 0) {
                // Twelve is the length of "kyr-threads:". From "kyr-threads: 4711 4712" the rest
                // is " 4711 4712", which splits into 4711 as {0} and 4712 as {1}.
                std::istringstream words(line.substr(12));
                for (std::string number; words >> number;)
                    numbers.push_back(number);
            } else if (line.rfind("KYR_Portability: ", 0) == 0) {
                reports.push_back(line);
            }
        }
        // No report means that the error went unnoticed; more than one means that something
        // besides the intended call was reported. Both fail the row.
        if (reports.size() != 1) {
            *listener << "has " << reports.size() << " lines starting with \"KYR_Portability: \"";
            return false;
        }
        std::string expected = "KYR_Portability: " + mPattern;
        for (size_t i = 0; i < numbers.size(); ++i) {
            const std::string placeholder = "{" + std::to_string(i) + "}";
            // Replaces every occurrence, since a line may name a thread more than once: with 4711
            // announced, "held by thread {0} \(the calling thread is {0}\)" gets 4711 in both
            // places.
            for (size_t at = expected.find(placeholder); at != std::string::npos; at = expected.find(placeholder))
                expected.replace(at, placeholder.size(), numbers[i]);
        }
        // Has to be checked before the regex is built. In a regex "{1}" is a repeat count, so a
        // placeholder without a number would silently change the meaning of the pattern and not
        // stand out as an error.
        if (expected.find('{') != std::string::npos) {
            *listener << "announces too few thread numbers for " << expected;
            return false;
        }
        // regex_match compares the whole line, so extra text at either end of the report fails the
        // row as well.
        if (!std::regex_match(reports.front(), std::regex(expected))) {
            *listener << "reports \"" << reports.front() << "\", expected \"" << expected << "\"";
            return false;
        }
        return true;
    }

    // Shows the pattern with its placeholders, because the numbers are known only from a child's
    // output.
    void DescribeTo(std::ostream* os) const override
    {
        *os << "one line \"KYR_Portability: " << mPattern << "\" with the announced thread numbers";
    }

private:
    std::string mPattern;
};

class CheckedDeathTest : public testing::TestWithParam<DeathRow> {
protected:
    // A death test's child has its style chosen already.
    static void SetUpTestSuite()
    {
        // Decided once for the suite. The threadsafe style runs the executable again for each
        // death test, so the parent first asks whether that is possible. In a child started that
        // way the flag is not empty, and it keeps the style without asking.
        sThreadsafe = !GTEST_FLAG_GET(internal_run_death_test).empty() || kyr_test::CanReexecute();
    }
    static bool sThreadsafe;
};

// Overwritten by SetUpTestSuite before the first row runs.
bool CheckedDeathTest::sThreadsafe = true;

TEST_P(CheckedDeathTest, NamesTheErrorAtItsCallAndAborts)
{
    ASSERT_TRUE(kyr_test::HooksAreLive()) << "the scenes' handshakes count the library's native waits";
    // The fast style only forks, and serves where the executable cannot be run again.
    GTEST_FLAG_SET(death_test_style, sThreadsafe ? "threadsafe" : "fast");
    const DeathRow& row = GetParam();
    // A row passes only when the child dies by SIGABRT and its output satisfies ReportedLine. Exit
    // status 2 means that the scene could not be built, 3 that the erroneous call returned. The
    // watchdog bounds a child in which that call blocks. MakeMatcher takes ownership of the
    // matcher.
    EXPECT_EXIT(
        {
            const kyr_test::Watchdog watchdog(row.name, std::chrono::seconds(30));
            Scene scene;
            row.scene(scene);
            std::fputs("the erroneous call returned\n", stderr);
            std::_Exit(3);
        },
        testing::KilledBySignal(SIGABRT), testing::MakeMatcher(new ReportedLine(row.line)));
}

INSTANTIATE_TEST_SUITE_P(Errors, CheckedDeathTest, testing::ValuesIn(kDeathRows),
                         [](const testing::TestParamInfo<DeathRow>& info) { return std::string(info.param.name); });

// ---- controls: the nearest correct use goes through ---------------------------

// Runs `body` on a native thread that the test may cancel; Join() waits for
// it and tells whether it was cancelled.
class Native {
public:
    explicit Native(std::function<void()> body) : mBody(std::move(body))
    {
        // The new thread uses this object through `this`, so the body is stored first and the
        // class cannot be copied. If the thread cannot be created, the exception leaves the
        // constructor and no destructor runs, so nothing tries to join it.
        if (pthread_create(&mThread, nullptr, Run, this) != 0)
            throw std::runtime_error("pthread_create");
    }
    ~Native()
    {
        // A thread may be joined only once, hence the flag. The destructor does not cancel: a body
        // that never ends by itself needs Cancel() first, or this waits for good.
        if (!mJoined)
            Join();
    }
    // Only a request: under the default deferred cancellation the thread acts on it at its next
    // cancellation point, so Join() has to follow.
    void Cancel() { pthread_cancel(mThread); }
    bool Join()
    {
        void* result = nullptr;
        pthread_join(mThread, &result);
        mJoined = true;
        // Run returns null when the body finishes, so this value can come only from a
        // cancellation.
        return result == PTHREAD_CANCELED;
    }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

private:
    static void* Run(void* self)
    {
        static_cast<Native*>(self)->mBody();
        return nullptr;
    }
    std::function<void()> mBody;
    pthread_t mThread{};
    bool mJoined = false;
};

TEST(CheckedControls, HooksAreLive)
{
    // The controls below rely on the hooks to count waits and inject failures, so dead hooks are
    // shown here by a test of their own.
    ASSERT_TRUE(kyr_test::HooksAreLive());
}

// Holder's unlock, a take by another thread after a release, destruction
// after release; a mutex used through its condition likewise.
TEST(CheckedControls, AMutexUsedAsDocumentedGoesThrough)
{
    kyr_test::Watchdog watchdog;
    Port_ThrMutex* mutex = new Port_ThrMutex;
    ASSERT_EQ(mutex->lock(), kOk);
    ASSERT_EQ(mutex->unlock(), kOk);
    ASSERT_EQ(mutex->trylock(), kOk);
    ASSERT_EQ(mutex->unlock(), kOk);
    std::thread([mutex] {
        EXPECT_EQ(mutex->lock(), kOk);
        EXPECT_EQ(mutex->unlock(), kOk);
    }).join();
    {
        // The block ends the condition before the mutex is deleted; a condition still bound at
        // that point is one of the reported errors.
        Port_ThrCondition condition(mutex);
        ASSERT_EQ(condition.lock(), kOk);
        ASSERT_EQ(condition.unlock(), kOk);
        ASSERT_EQ(condition.trylock(), kOk);
        ASSERT_EQ(mutex->unlock(), kOk);  // either way to the same mutex
    }
    delete mutex;
}

// The records follow POSIX: a failed lock holds nothing, a failed unlock
// still holds. An injected unlock that released anyway (the helper's through
// mode) is not taken for a hold.
TEST(CheckedControls, FailedNativeCallsKeepTheRecordsRight)
{
    kyr_test::Watchdog watchdog;
    // Asks from another thread whether the mutex is free. If trylock succeeds, the same thread
    // must also unlock, since a release by any other thread would abort the process.
    auto tryElsewhere = [](Port_ThrMutex& m) {
        int status = -1;
        std::thread([&] {
            status = m.trylock();
            if (status == kOk)
                m.unlock();
        }).join();
        return status;
    };
    Port_ThrMutex mutex;
    {
        // The block disarms the fault before the next lock, which has to reach the native mutex.
        // If the failed call had been recorded as a hold, that next lock would abort as a relock.
        ScopedFault failed(Fault::eMutexLock, EINVAL, 0, 1);
        ASSERT_EQ(mutex.lock(), Port_ThrStatus::eMutexFailed);
    }
    ASSERT_EQ(mutex.lock(), kOk) << "a failed lock did not lock: locking again is no relock";
    {
        ScopedFault failed(Fault::eMutexUnlock, EPERM, 0, 1);
        ASSERT_EQ(mutex.unlock(), Port_ThrStatus::eMutexFailed);
    }
    // The other thread finds the mutex busy, so the failed unlock really left it held, and the
    // record of the holder has to stay for the second unlock to be accepted.
    EXPECT_EQ(tryElsewhere(mutex), Port_ThrStatus::eBusy);
    ASSERT_EQ(mutex.unlock(), kOk) << "a failed unlock did not unlock: unlocking again is the holder's";
    ASSERT_EQ(mutex.lock(), kOk);
    {
        // In this mode the native unlock takes effect and only its status is replaced by the
        // failure. A record that trusted the status would still name this thread as the holder,
        // and the next lock would abort.
        ScopedFault released(Fault::eMutexUnlock, EPERM, FaultOptions{0, 1, true, false});
        ASSERT_EQ(mutex.unlock(), Port_ThrStatus::eMutexFailed);
    }
    ASSERT_EQ(mutex.lock(), kOk) << "the native mutex was free: no relock";
    ASSERT_EQ(mutex.unlock(), kOk);
    {
        ScopedFault taken(Fault::eMutexLock, EINVAL, FaultOptions{0, 1, true, false});
        ASSERT_EQ(mutex.lock(), Port_ThrStatus::eMutexFailed);
    }
    // The lock above was really taken before its failure was reported. Had that hold remained, the
    // other thread would get eBusy here.
    EXPECT_EQ(tryElsewhere(mutex), kOk) << "the helper let go of the hold its failed lock took";
}

// The holder waits: a time-out, a failed wait and a cancelled wait all leave
// it holding the mutex, so its unlock, or the guard's during the unwinding,
// is its own.
TEST(CheckedControls, AWaiterHoldsTheMutexAgainHoweverItsWaitEnds)
{
    kyr_test::Watchdog watchdog;
    Port_ThrMutex mutex;
    Port_ThrCondition condition(&mutex);
    ASSERT_EQ(condition.lock(), kOk);
    EXPECT_EQ(condition.timedWait(0), Port_ThrStatus::eTimedOut);
    {
        ScopedFault failed(Fault::eCondWait, EINVAL, 0, 1);
        EXPECT_EQ(condition.wait(), Port_ThrStatus::eConditionFailed);
    }
    // Covers both waits above: had the timed-out or the failed one dropped the record of the
    // holder, this unlock would abort.
    ASSERT_EQ(condition.unlock(), kOk);

    std::atomic<bool> unwound{false};
    const long waits = Calls(Fault::eCondWait);
    Native waiter([&] {
        // Declared before the guard, so during the unwinding it is destroyed after the guard has
        // released the mutex.
        const kyr_test::UnwindSentinel sentinel(unwound);
        Port_ThrGuard<Port_ThrMutex> guard(&mutex);
        // The loop has no exit of its own, so only the cancellation can end this thread, and
        // spurious wake-ups just wait again.
        for (;;)
            condition.wait();
    });
    ASSERT_TRUE(kyr_test::AwaitWaits(waits, 1));
    ASSERT_EQ(mutex.lock(), kOk);  // the waiter is inside its wait now
    // Sent while this thread holds the mutex. The cancelled waiter must take the mutex back before
    // it unwinds, so it gets no further than that until the unlock below.
    waiter.Cancel();
    ASSERT_EQ(mutex.unlock(), kOk);
    EXPECT_TRUE(waiter.Join());
    EXPECT_TRUE(unwound.load());
    EXPECT_EQ(mutex.trylock(), kOk) << "the guard released the mutex";
    EXPECT_EQ(mutex.unlock(), kOk);
}

// As POSIX allows, a condition may go as soon as a wake-up has woken its
// waiters, by the waker or by a woken waiter, before the others returned.
TEST(CheckedControls, AConditionMayGoOnceItsWaitersAreWoken)
{
    kyr_test::Watchdog watchdog;
    struct Row {
        const char* name;
        int waiters;
        bool broadcast;
        bool wokenWaiterDestroys;
    };
    const Row rows[] = {
        {"broadcast, then the waker destroys", 3, true, false},
        {"broadcast, then the first woken waiter destroys", 3, true, true},
        {"signal to the only waiter, then the waker destroys", 1, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Port_ThrMutex mutex;
        // Held by pointer, so that either the waker or a woken waiter can end its life at a chosen
        // moment.
        Port_ThrCondition* condition = new Port_ThrCondition(&mutex);
        // A plain bool is enough, because it is read and written only with the mutex held.
        bool go = false;
        std::atomic<bool> destroyed{false};
        const long waits = Calls(Fault::eCondWait);
        std::vector<std::thread> waiters;
        for (int i = 0; i < row.waiters; ++i)
            waiters.emplace_back([&] {
                ASSERT_EQ(mutex.lock(), kOk);
                Port_ThrCondition* mine = condition;
                // Once go is set, a woken waiter leaves the loop without touching the condition
                // again. That is needed because another thread may have deleted it by then.
                while (!go)
                    mine->wait();
                // exchange returns the old value, so among the three waiters the first gets false
                // and deletes, and the other two get true and skip it.
                if (row.wokenWaiterDestroys && !destroyed.exchange(true))
                    delete mine;
                EXPECT_EQ(mutex.unlock(), kOk);
            });
        ASSERT_TRUE(kyr_test::AwaitWaits(waits, row.waiters));
        // Held from here until after the wake-up and, in the rows where the waker destroys, the
        // delete. The waiters need this mutex to return, so the condition goes while they are all
        // still on their way out of wait().
        ASSERT_EQ(mutex.lock(), kOk);
        go = true;
        ASSERT_EQ(row.broadcast ? condition->broadcast() : condition->signal(), kOk);
        if (!row.wokenWaiterDestroys)
            delete condition;
        ASSERT_EQ(mutex.unlock(), kOk);
        for (std::thread& w : waiters)
            w.join();
    }
}

// A nested read is no self-deadlock under reader precedence, nor under
// writer precedence while no writer waits; readers release their own holds
// while others read; cancelled waiters leave the records as they found them.
TEST(CheckedControls, AReaderWriterLockUsedAsDocumentedGoesThrough)
{
    kyr_test::Watchdog watchdog;
    for (Lock::Precedence precedence : {Lock::eReaderPrecedence, Lock::eWriterPrecedence}) {
        SCOPED_TRACE(precedence);
        Lock* lock = new Lock(precedence);
        ASSERT_EQ(lock->readLock(), kOk);
        std::thread writer;
        // Under writer precedence a nested read behind a waiting writer is the error of a death
        // row, so a writer is parked only under reader precedence.
        if (precedence == Lock::eReaderPrecedence) {
            writer = std::thread([lock] {
                EXPECT_EQ(lock->writeLock(), kOk);
                EXPECT_EQ(lock->writeUnlock(), kOk);
            });
            ASSERT_TRUE(kyr_test::Eventually([lock] { return lock->getWaitWriterCount() == 1; }));
        }
        ASSERT_EQ(lock->readLock(), kOk) << "a nested read";
        // With this thread's two read holds there are now three. The helper gives back its own
        // through the general unlock(), which must find that it is a reader.
        std::thread([lock] {
            EXPECT_EQ(lock->readTrylock(), kOk);
            EXPECT_EQ(lock->unlock(), kOk) << "a reader's own release while others read";
        }).join();
        // Each of the two holds needs its own release; one goes through readUnlock() and the other
        // through unlock(). A parked writer gets in only after both, so it is joined afterwards.
        ASSERT_EQ(lock->readUnlock(), kOk);
        ASSERT_EQ(lock->unlock(), kOk);
        if (writer.joinable())
            writer.join();

        // Cancelled in readLock and in writeLock, behind a writer.
        ASSERT_EQ(lock->writeLock(), kOk);
        for (bool reader : {true, false}) {
            // Read anew for each round, because the reader's round has already added waits before
            // the writer's begins.
            const long waits = Calls(Fault::eCondWait);
            Native waiter([lock, reader] {
                if (reader)
                    lock->readLock();
                else
                    lock->writeLock();
            });
            ASSERT_TRUE(kyr_test::AwaitWaits(waits, 1));
            waiter.Cancel();
            EXPECT_TRUE(waiter.Join());
        }
        // Each cancelled waiter must have taken itself off the waiting count. A leftover entry
        // would also make the destructor below report the lock as waited on.
        EXPECT_EQ(lock->getWaitReaderCount() + lock->getWaitWriterCount(), 0);
        ASSERT_EQ(lock->writeUnlock(), kOk);
        delete lock;
    }
}

TEST(CheckedControls, ARecursiveLockUsedAsDocumentedGoesThrough)
{
    kyr_test::Watchdog watchdog;
    Port_ThrRecursiveLock* lock = new Port_ThrRecursiveLock;
    ASSERT_EQ(lock->lock(), kOk);
    // A second hold by the same thread, so two unlocks are needed at the end before another thread
    // can take the lock.
    ASSERT_EQ(lock->lock(), kOk);
    const long waits = Calls(Fault::eCondWait);
    Native waiter([lock] { lock->lock(); });
    ASSERT_TRUE(kyr_test::AwaitWaits(waits, 1));
    waiter.Cancel();
    // The cancelled thread was inside lock(). The destructor reports threads still recorded there,
    // so the delete at the end passes only if the cancellation removed this one.
    EXPECT_TRUE(waiter.Join());
    ASSERT_EQ(lock->unlock(), kOk);
    ASSERT_EQ(lock->unlock(), kOk);
    std::thread([lock] {
        EXPECT_EQ(lock->lock(), kOk);
        EXPECT_EQ(lock->unlock(), kOk);
    }).join();
    delete lock;
}

// A participant whose wait failed was counted; once the cycle is complete it
// takes part in the next one.
TEST(CheckedControls, ABarrierParticipantWaitsAgainInTheNextCycle)
{
    kyr_test::Watchdog watchdog;
    Port_ThrBarrier* barrier = new Port_ThrBarrier(2);
    {
        ScopedFault failed(Fault::eCondWait, EINVAL, FaultOptions{0, 1, false, true});
        // This arrival counts as one of two although its wait failed.
        ASSERT_EQ(barrier->wait(), Port_ThrStatus::eConditionFailed);
    }
    // The second arrival completes the first cycle, so it has nobody to wait for and returns at
    // once. After that a new wait() by this thread belongs to the next cycle and is no repeated
    // arrival.
    std::thread([barrier] { EXPECT_EQ(barrier->wait(), kOk); }).join();
    std::thread other([barrier] { EXPECT_EQ(barrier->wait(), kOk); });
    EXPECT_EQ(barrier->wait(), kOk);
    other.join();
    delete barrier;
}

// ---- documented statuses stay statuses ------------------------------------

void* Returns(void*)
{
    // A body that ends at once, for the rows that need a thread object but no work.
    return nullptr;
}

TEST(CheckedStatuses, DocumentedRefusalsAreReturnedNotAborted)
{
    kyr_test::Watchdog watchdog;
    // Each call builds its own objects and releases every lock before it returns its status,
    // because destroying a held lock would abort the whole test and not just fail its row.
    struct Row {
        const char* name;
        int (*call)();
        int expected;
    };
    const Row rows[] = {
        {"trylock by the holder",
         [] {
             Port_ThrMutex mutex;
             mutex.lock();
             // The relock that aborts in lock() is an ordinary answer here: trylock never waits,
             // so the holder cannot block on itself.
             const int status = mutex.trylock();
             mutex.unlock();
             return status;
         },
         Port_ThrStatus::eBusy},
        {"condition trylock by the holder",
         [] {
             Port_ThrMutex mutex;
             Port_ThrCondition condition(&mutex);
             condition.lock();
             const int status = condition.trylock();
             condition.unlock();
             return status;
         },
         Port_ThrStatus::eBusy},
        {"recursive unlock by a thread not holding it",
         [] {
             Port_ThrRecursiveLock lock;
             lock.lock();
             int status = -1;
             // Another thread's unlock is a documented status for the recursive lock, whereas the
             // plain mutex aborts on it. The initial -1 stays only if the call was never made.
             std::thread([&] { status = lock.unlock(); }).join();
             lock.unlock();
             return status;
         },
         Port_ThrStatus::eNotOwner},
        {"recursive unlock of a free lock", [] { return Port_ThrRecursiveLock().unlock(); }, Port_ThrStatus::eNotOwner},
        {"asString into no buffer", [] { return Port_ThrThreadID::getID()->asString(nullptr, 12); },
         Port_ThrStatus::eBadBuffer},
        {"asString into a short buffer",
         [] {
             // The same call with 16 bytes is expected to succeed in Me(), so only the size can be
             // the reason for the refusal.
             char text[11];
             return Port_ThrThreadID::getID()->asString(text, sizeof text);
         },
         Port_ThrStatus::eBadBuffer},
        {"barrier for one",
         [] {
             try {
                 Port_ThrBarrier barrier(1);
             } catch (Port_ThrException::Exception e) {
                 return static_cast<int>(e);
             }
             // Reached only when the constructor did not throw. It cannot be 0, since that is the
             // value of eBadBarrierCount and would make the row pass.
             return -1;
         },
         Port_ThrException::eBadBarrierCount},
        {"detach after join",
         [] {
             Port_ThrThread thread(Returns, nullptr);
             // join() has already used up the thread, so the later detach() has nothing left to
             // give up and must say so.
             thread.join();
             return thread.detach();
         },
         Port_ThrStatus::eNotDetachable},
        {"detach after detach",
         [] {
             Port_ThrThread thread(Returns, nullptr);
             thread.detach();
             return thread.detach();
         },
         Port_ThrStatus::eNotDetachable},
        {"timed wait that times out",
         [] {
             Port_ThrMutex mutex;
             Port_ThrCondition condition(&mutex);
             condition.lock();
             int status;
             do
                 status = condition.timedWait(1);  // eOk only for a spurious wake-up
             while (status == kOk);
             condition.unlock();
             return status;
         },
         Port_ThrStatus::eTimedOut},
        {"read trylock by the writer",
         [] {
             Lock lock;
             lock.writeLock();
             // The blocking readLock() is reported in this state because it would wait for itself;
             // the try form returns at once and answers eBusy.
             const int status = lock.readTrylock();
             lock.writeUnlock();
             return status;
         },
         Port_ThrStatus::eBusy},
        {"write trylock by a reader",
         [] {
             Lock lock;
             lock.readLock();
             const int status = lock.writeTrylock();
             lock.readUnlock();
             return status;
         },
         Port_ThrStatus::eBusy},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.call(), row.expected) << row.name;
}

// ---- the reader table ----------------------------------------------------------

// The reader-writer lock's table of read holds, compiled into this test as
// well (the library does not export it), against a plain count per thread.
// The identities share home entries and wrap around the table's end, so a
// release that broke a run of entries would lose a later thread's holds.
TEST(CheckedRecords, TheReaderTableCountsEveryThreadsHolds)
{
    // Six rounds over four homes give 24 identities, six for each home. Those of one home differ
    // by multiples of eEntries, so they compete for the same place in the table.
    std::vector<unsigned int> identities;
    for (unsigned int round = 1; round <= 6; ++round)
        for (unsigned int home : {30u, 31u, 0u, 1u})
            identities.push_back(round * Port_ThrChecked::HoldTable::eEntries + home);
    Port_ThrChecked::HoldTable table;
    std::map<unsigned int, int> model;
    // The fixed seed repeats the same sequence in every run, so the step named in a failure can be
    // reached again.
    std::mt19937 random(20261222);
    for (int step = 0; step < 20000; ++step) {
        const unsigned int self = identities[random() % identities.size()];
        // About half of the steps add a hold, up to three for a thread; all others remove one.
        // That includes threads without a hold, for which remove() must answer false and change
        // nothing.
        if (random() % 2 == 0 && model[self] < 3) {
            // The two members differ, and remove() and holds() are asked with the first alone, so
            // a table that looked up the second would fail at once.
            table.add(Port_ThrChecked::Identity{self, self + 1000});
            ++model[self];
        } else {
            const bool held = model[self] > 0;
            ASSERT_EQ(table.remove(self), held) << "step " << step << ", thread " << self;
            if (held)
                --model[self];
        }
        // Every identity is compared after every step, not just the one that changed. Damage to
        // another thread's entry therefore shows at the step that caused it.
        for (unsigned int other : identities)
            ASSERT_EQ(table.holds(other), model[other]) << "step " << step << ", thread " << other;
    }
    // All 24 identities found room, so no add was dropped and each false answer above was a
    // certain one.
    EXPECT_TRUE(table.complete());

    // Once a hold found no free entry, a release by a thread the table does
    // not list may be that hold's: it is let through.
    Port_ThrChecked::HoldTable full;
    // Adds one identity more than there are entries, so the last one finds no place and complete()
    // turns false.
    for (unsigned int self = 1; self <= Port_ThrChecked::HoldTable::eEntries + 1; ++self)
        full.add(Port_ThrChecked::Identity{self, self});
    EXPECT_FALSE(full.complete());
    EXPECT_TRUE(full.remove(1000));
    // The release that was let through must not have been charged to a listed thread: thread 5
    // still has its one hold.
    EXPECT_EQ(full.holds(5), 1);
}

}  // namespace
