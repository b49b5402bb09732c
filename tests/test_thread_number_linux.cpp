// On Linux a thread's printed number is the kernel's thread id: for the
// calling thread, and for a started thread as its creator sees it right after
// construction, often before the thread has run.

#include <gtest/gtest.h>

#include <Port_ThrThread.h>
#include <Port_ThrThreadID.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace {

std::string KernelNumber()
{
    return std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

std::string Print(Port_ThrThreadID& id)
{
    char buffer[16] = {};
    EXPECT_EQ(id.asString(buffer, sizeof buffer), Port_ThrStatus::eOk);
    return buffer;
}

}  // namespace

TEST(ThreadNumberLinux, TheCallingThreadPrintsItsKernelThreadId)
{
    EXPECT_EQ(Print(*Port_ThrThreadID::getID()), KernelNumber());
    std::string printed, expected;
    std::thread other([&] {
        printed = Print(*Port_ThrThreadID::getID());
        expected = KernelNumber();
    });
    other.join();
    EXPECT_EQ(printed, expected);
}

TEST(ThreadNumberLinux, AStartedThreadsIdentifierPrintsItsKernelThreadId)
{
    struct Scene {
        std::string kernel;
        kyr_test::Signal ready;
    };
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        Scene scene;
        Port_ThrThread thread(
            +[](void* p) -> void* {
                Scene* s = static_cast<Scene*>(p);
                s->kernel = KernelNumber();
                s->ready.Set();
                return nullptr;
            },
            &scene);
        const std::string text = Print(*thread.getID());
        ASSERT_TRUE(scene.ready.Wait());
        EXPECT_EQ(text, scene.kernel);
        thread.join();
    }
}
