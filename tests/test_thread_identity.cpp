// What the standard's users reach for on a thread object, beside the
// described interface: an object without a thread by default, identities as
// values (compared, ordered, hashed, printed, equal to what the identifiers
// print), the native handle, and != for threads and identifiers. Through the
// library's interface and <pthread.h> only, so every platform runs it.

#include <gtest/gtest.h>

#include <Port_ThrThread.h>
#include <Port_ThrThreadID.h>

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "TestSupport.h"

namespace {

using Identity = Port_ThrThread::Identity;
using kyr_test::Signal;

static_assert(std::is_nothrow_default_constructible<Port_ThrThread>::value, "an object without a thread");
static_assert(sizeof(Port_ThrThread) == 2 * sizeof(void*), "a virtual table pointer and mpImp, nothing more");
static_assert(std::is_trivially_copyable<Identity>::value, "an identity is a plain value");
static_assert(sizeof(Identity) == sizeof(unsigned int), "an identity is its number");

std::string Printed(const Port_ThrThreadID& id)
{
    char buffer[16] = {};
    // The identifier's asString() is not const.
    EXPECT_EQ(const_cast<Port_ThrThreadID&>(id).asString(buffer, sizeof buffer), Port_ThrStatus::eOk);
    return buffer;
}

std::string Printed(Identity identity)
{
    std::ostringstream out;
    out << identity;
    return out.str();
}

// A thread that records what it sees of itself and waits to be let go.
struct Seen {
    Identity identity;
    pthread_t self{};
    std::string printed;
    Signal recorded;
    Signal release;

    void Record()
    {
        identity = Port_ThrThread::getCurrentIdentity();
        self = pthread_self();
        printed = Printed(*Port_ThrThreadID::getID());
        recorded.Set();
        release.Wait();
    }
};

}  // namespace

// A default-constructed object holds no thread, as one moved from does, and
// a thread moves into it: the array-then-assign idiom.
TEST(ThreadWithoutThread, ADefaultObjectHoldsNoneUntilOneIsMovedIn)
{
    Port_ThrThread none;
    int thrown = -1;
    try {
        none.join();
    } catch (Port_ThrException::Exception e) {
        thrown = e;
    }
    EXPECT_EQ(thrown, Port_ThrException::eJoinNoThread);
    EXPECT_EQ(none.detach(), Port_ThrStatus::eNotDetachable);
    EXPECT_NO_THROW(none.cancel());
    EXPECT_TRUE(none.getID() == nullptr);
    EXPECT_FALSE(none == none);
    EXPECT_TRUE(none != none);
    EXPECT_EQ(none.getIdentity(), Identity());
    EXPECT_TRUE(none.nativeHandle<pthread_t>() == pthread_t());
    EXPECT_TRUE(none.waitForEnd(std::chrono::seconds(0)));

    std::atomic<int> ran{0};
    Port_ThrThread workers[3];
    for (Port_ThrThread& worker : workers)
        worker = Port_ThrThread([&ran] { ++ran; });
    for (Port_ThrThread& worker : workers)
        EXPECT_EQ(worker.join(), nullptr);
    EXPECT_EQ(ran.load(), 3);
}

// A thread's identity is the same whether it asks for it or its object is
// asked, and prints as its identifiers do; two running threads' differ, and
// != says so for the threads and their identifiers too. Identities order
// like their numbers and serve as keys of ordered and hashed containers.
TEST(ThreadIdentity, IsAValueThatAgreesWithTheIdentifiers)
{
    Seen a;
    Seen b;
    Port_ThrThread first([&a] { a.Record(); });
    Port_ThrThread second([&b] { b.Record(); });
    const Identity early = first.getIdentity();  // may wait for the thread to learn its number
    ASSERT_TRUE(a.recorded.Wait());
    ASSERT_TRUE(b.recorded.Wait());

    EXPECT_EQ(early, a.identity);
    EXPECT_EQ(first.getIdentity(), a.identity);
    EXPECT_EQ(second.getIdentity(), b.identity);
    EXPECT_NE(a.identity, Identity());
    EXPECT_NE(a.identity, b.identity);
    EXPECT_NE(Port_ThrThread::getCurrentIdentity(), a.identity);
    EXPECT_EQ(Port_ThrThread::getCurrentIdentity(), Port_ThrThread::getCurrentIdentity());
    EXPECT_EQ(Printed(a.identity), a.printed);
    EXPECT_EQ(Printed(a.identity), Printed(*first.getID()));
    EXPECT_EQ(Printed(Port_ThrThread::getCurrentIdentity()), Printed(*Port_ThrThreadID::getID()));
    EXPECT_TRUE(first != second);
    EXPECT_FALSE(first != first);
    EXPECT_TRUE(*first.getID() != *second.getID());
    EXPECT_FALSE(*first.getID() != *first.getID());

    const Identity low = a.identity < b.identity ? a.identity : b.identity;
    const Identity high = a.identity < b.identity ? b.identity : a.identity;
    EXPECT_TRUE(Identity() < low);
    EXPECT_TRUE(low < high && low <= high && high > low && high >= low && !(high < low));
    EXPECT_EQ(low.number() < high.number(), true);

    std::unordered_map<Identity, const char*> hashed{{a.identity, "a"}, {b.identity, "b"}};
    std::map<Identity, const char*> ordered{{a.identity, "a"}, {b.identity, "b"}};
    std::unordered_set<Identity> set{a.identity, a.identity, first.getIdentity()};
    EXPECT_STREQ(hashed.at(first.getIdentity()), "a");
    EXPECT_STREQ(hashed.at(second.getIdentity()), "b");
    EXPECT_EQ(ordered.begin()->first, low);
    EXPECT_EQ(set.size(), 1u);

    a.release.Set();
    b.release.Set();
    EXPECT_EQ(first.join(), nullptr);
    EXPECT_EQ(second.join(), nullptr);
}

// The native handle names the thread the object started, as pthread_self()
// does in that thread; a buffer of another size gets nothing.
TEST(ThreadIdentity, TheNativeHandleIsTheThreadsOwn)
{
    Seen seen;
    Port_ThrThread thread([&seen] { seen.Record(); });
    ASSERT_TRUE(seen.recorded.Wait());
    const pthread_t native = thread.nativeHandle<pthread_t>();
    EXPECT_NE(pthread_equal(native, seen.self), 0);
    EXPECT_EQ(pthread_equal(native, pthread_self()), 0);
    struct TooLarge {
        char bytes[sizeof(pthread_t) + 1];
    };
    const TooLarge none = thread.nativeHandle<TooLarge>();
    for (char c : none.bytes)
        EXPECT_EQ(c, 0);
    seen.release.Set();
    EXPECT_EQ(thread.join(), nullptr);
}
