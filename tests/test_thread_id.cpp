// Thread identifiers of the calling thread: the printed number, buffer
// checks, and equality across threads and classes, on every platform path.

#include <gtest/gtest.h>

#include <Port_ThrThreadID.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Port_ThrThreadIDImp.h"
#include "TestSupport.h"

namespace {

using kyr_test::Signal;

std::string Print(Port_ThrThreadID& id)
{
    char buffer[16] = {};
    EXPECT_EQ(id.asString(buffer, sizeof buffer), Port_ThrStatus::eOk);
    return buffer;
}

// Another implementation of the interface, which claims to equal anything.
class Foreign : public Port_ThrThreadID {
public:
    int asString(char*, unsigned int) override { return Port_ThrStatus::eOk; }
    bool equal(const Port_ThrThreadID&) const override { return true; }
    bool operator==(const Port_ThrThreadID&) const override { return true; }
};

// Derived further from the concrete class, with its own notion of equality.
class NeverEqual : public Port_ThrThreadIDImp {
public:
    NeverEqual() : Port_ThrThreadIDImp(pthread_self(), 1U) {}
    bool equal(const Port_ThrThreadID&) const override { return false; }
};

}  // namespace

// The kernel's numbers are compared in test_thread_number_linux.cpp; these
// hold on every platform path.
TEST(ThreadID, ANumberPerThreadTheSameForEveryIdentifierOfIt)
{
    const std::string mine = Print(*Port_ThrThreadID::getID());
    EXPECT_FALSE(mine.empty());
    EXPECT_EQ(mine.find_first_not_of("0123456789"), std::string::npos) << mine;
    EXPECT_EQ(Print(*Port_ThrThreadID::getID()), mine);
    std::string first, second;
    std::thread other([&] {
        first = Print(*Port_ThrThreadID::getID());
        second = Print(*Port_ThrThreadID::getID());
    });
    other.join();
    EXPECT_EQ(first, second);
    EXPECT_NE(first, mine);
}

TEST(ThreadID, AsStringNeedsAtLeastTwelveBytes)
{
    struct Row {
        const char* name;
        unsigned int size;
        bool nullBuffer;
        int status;
    };
    const Row rows[] = {
        {"twelve bytes", 12, false, Port_ThrStatus::eOk},
        {"eleven bytes", 11, false, Port_ThrStatus::eBadBuffer},
        {"no bytes", 0, false, Port_ThrStatus::eBadBuffer},
        {"null buffer", 64, true, Port_ThrStatus::eBadBuffer},
    };
    const std::string number = Print(*Port_ThrThreadID::getID());
    std::unique_ptr<Port_ThrThreadID> id = Port_ThrThreadID::getID();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(id->asString(row.nullBuffer ? nullptr : buffer, row.size), row.status);
        if (row.status == Port_ThrStatus::eOk) {
            EXPECT_STREQ(buffer, number.c_str());
        } else {
            // Untouched: not even the first byte or a terminator.
            for (char c : buffer)
                ASSERT_EQ(c, 'x');
        }
    }
}

// Compared while the other thread still runs: a native handle may be reused
// once its thread has ended.
TEST(ThreadID, EqualWithinAThreadUnequalAcrossRunningThreads)
{
    std::unique_ptr<Port_ThrThreadID> mine = Port_ThrThreadID::getID();
    std::unique_ptr<Port_ThrThreadID> again = Port_ThrThreadID::getID();
    EXPECT_TRUE(*mine == *again);
    EXPECT_TRUE(mine->equal(*again));

    std::unique_ptr<Port_ThrThreadID> theirs;
    Signal taken, compared;
    std::thread other([&] {
        theirs = Port_ThrThreadID::getID();
        taken.Set();
        compared.Wait();
    });
    ASSERT_TRUE(taken.Wait());
    EXPECT_FALSE(*mine == *theirs);
    EXPECT_FALSE(theirs->equal(*mine));
    compared.Set();
    other.join();
}

TEST(ThreadID, NeverEqualsAnIdentifierOfAnotherClass)
{
    std::unique_ptr<Port_ThrThreadID> mine = Port_ThrThreadID::getID();
    Foreign foreign;
    EXPECT_FALSE(mine->equal(foreign));
    EXPECT_FALSE(*mine == foreign);
}

// operator== goes through the virtual equal(): a further derived class that
// overrides equal() changes == with it.
TEST(ThreadID, EqualityOperatorFollowsAnOverridingEqual)
{
    std::unique_ptr<Port_ThrThreadID> mine = Port_ThrThreadID::getID();
    NeverEqual never;
    EXPECT_FALSE(never == *mine);
    EXPECT_TRUE(*mine == never);  // still a concrete identifier of this thread
}
