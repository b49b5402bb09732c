// On Windows a thread's printed number is its Windows thread id, the one
// debuggers and the system's process tools show: for the calling thread, a
// thread the library did not start included, and for a started thread as
// its creator sees it right after construction, often before it has run.

#include <gtest/gtest.h>

#include <Port_ThrThread.h>
#include <Port_ThrThreadID.h>

#include <windows.h>

#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace {

std::string WindowsThreadId()
{
    return std::to_string(GetCurrentThreadId());
}

std::string Print(Port_ThrThreadID& id)
{
    char buffer[16] = {};
    EXPECT_EQ(id.asString(buffer, sizeof buffer), Port_ThrStatus::eOk);
    return buffer;
}

}  // namespace

TEST(ThreadNumberWindows, TheCallingThreadPrintsItsWindowsThreadId)
{
    EXPECT_EQ(Print(*Port_ThrThreadID::getID()), WindowsThreadId());
    std::string printed, expected;
    std::thread other([&] {
        printed = Print(*Port_ThrThreadID::getID());
        expected = WindowsThreadId();
    });
    other.join();
    EXPECT_EQ(printed, expected);
}

TEST(ThreadNumberWindows, AStartedThreadsIdentifierPrintsItsWindowsThreadId)
{
    struct Scene {
        std::string id;
        kyr_test::Signal ready;
    };
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        Scene scene;
        Port_ThrThread thread(
            +[](void* p) -> void* {
                Scene* s = static_cast<Scene*>(p);
                s->id = WindowsThreadId();
                s->ready.Set();
                return nullptr;
            },
            &scene);
        const std::string text = Print(*thread.getID());
        ASSERT_TRUE(scene.ready.Wait());
        EXPECT_EQ(text, scene.id);
        thread.join();
    }
}
