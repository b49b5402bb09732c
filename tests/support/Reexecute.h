// Whether a test process can start its own executable again, as GoogleTest's
// threadsafe death-test style does for every death test. An emulator that
// runs a foreign executable without the kernel's help (qemu-user without
// binfmt_misc) cannot: there a death test's child must be a plain fork.
// Windows has no fork: a death test's child is always the executable
// started again, which Wine does as Windows does.
#ifndef KYR_TESTS_REEXECUTE_H
#define KYR_TESTS_REEXECUTE_H

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

namespace kyr_test {

#if defined(_WIN32)
inline bool CanReexecute()
{
    return true;
}
#else
inline bool CanReexecute()
{
    const std::string self = testing::internal::GetArgvs().at(0);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(self.c_str(), self.c_str(), "--gtest_list_tests", "--gtest_filter=-*", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace kyr_test

#endif  // KYR_TESTS_REEXECUTE_H
