// On the portable path the library assigns thread numbers itself: unique in
// the process and never reused, the same in every identifier of one thread,
// known to the creator at once, and given to threads the library did not
// start (the main thread included) on their first request.

#include <gtest/gtest.h>

#include <Port_ThrThread.h>
#include <Port_ThrThreadID.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace {

std::string Print(Port_ThrThreadID& id)
{
    char buffer[16] = {};
    EXPECT_EQ(id.asString(buffer, sizeof buffer), Port_ThrStatus::eOk);
    return buffer;
}

void* Own(void* p)
{
    *static_cast<std::string*>(p) = Print(*Port_ThrThreadID::getID());
    return nullptr;
}

}  // namespace

// Kernel thread ids are reused as soon as a thread is gone; these numbers
// never are, whoever started the thread.
TEST(ThreadNumberPosix, NumbersAreNeverReusedWithinTheProcess)
{
    std::set<std::string> seen;
    const std::string main = Print(*Port_ThrThreadID::getID());
    seen.insert(main);
    for (int i = 0; i < 200; ++i) {
        std::string own;
        Port_ThrThread thread(Own, &own);
        const std::string creators = Print(*thread.getID());
        thread.join();
        EXPECT_EQ(creators, own);
        EXPECT_TRUE(seen.insert(own).second) << own << " handed out twice";

        std::string foreign;
        std::thread other([&] { Own(&foreign); });
        other.join();
        EXPECT_TRUE(seen.insert(foreign).second) << foreign << " handed out twice";
    }
    EXPECT_EQ(Print(*Port_ThrThreadID::getID()), main);  // kept, not drawn anew
}
