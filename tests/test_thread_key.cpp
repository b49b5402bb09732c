// The key by which a started thread tells its object that it has ended is
// made when the process constructs its first thread object. Its creation
// failing is a failed construction: eThreadCreate, nothing left allocated,
// and the next construction tries again. Its own executable, so that no
// thread object was constructed before.

#include <gtest/gtest.h>

#include <Port_ThrThread.h>

#include <cerrno>

#include "FaultInjection.h"
#include "heap_hooks.h"

using kyr_test::Fault;
using kyr_test::ScopedFault;

TEST(ThreadKey, AFailedKeyCreationThrowsThreadCreateAndTheNextConstructionRetries)
{
    ASSERT_TRUE(kyr_test::HooksAreLive());
    const long creates = kyr_test::Calls(Fault::eThreadCreate);
    const long live = kyr_heap_live();
    {
        ScopedFault fault(Fault::eKeyCreate, EAGAIN);
        try {
            Port_ThrThread thread(
                +[](void*) -> void* { return nullptr; }, nullptr);
            ADD_FAILURE() << "constructed";
        } catch (Port_ThrException::Exception e) {
            EXPECT_EQ(e, Port_ThrException::eThreadCreate);
        }
        EXPECT_EQ(kyr_test::Injected(Fault::eKeyCreate), 1);
    }
    EXPECT_EQ(kyr_heap_live(), live);
    EXPECT_EQ(kyr_test::Calls(Fault::eThreadCreate), creates);  // never got as far

    const long keys = kyr_test::Calls(Fault::eKeyCreate);
    Port_ThrThread thread(
        +[](void* p) -> void* { return p; }, nullptr);
    EXPECT_EQ(thread.join(), nullptr);
    EXPECT_EQ(kyr_test::Calls(Fault::eKeyCreate), keys + 1);
}
