// The main() of the test executables on a platform with a skip list
// (tests/platform_skips.cmake): GoogleTest's own, except that the tests the
// list names are not run. Each one the run's filter selects is reported as
// skipped, with its reason, in GoogleTest's words, so that CTest counts it
// as skipped and the test command prints why; none passes and none is
// dropped silently. Listing the tests (--gtest_list_tests) still lists them
// all, so that CTest knows every test by name.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Skip {
    const char* pattern;  // a GoogleTest filter pattern: Suite.Name, with * and ?
    const char* reason;
};

// Generated from tests/platform_skips.cmake.
const Skip kSkips[] = {
#include "platform_skips.inc"
    {nullptr, nullptr}};

// GoogleTest's wildcard match: * any run of characters, ? any one.
bool Matches(const char* pattern, const char* text)
{
    if (*pattern == '\0')
        return *text == '\0';
    if (*pattern == '*')
        return Matches(pattern + 1, text) || (*text != '\0' && Matches(pattern, text + 1));
    if (*text == '\0')
        return false;
    return (*pattern == '?' || *pattern == *text) && Matches(pattern + 1, text + 1);
}

// Whether `name` matches one of the ':'-separated patterns.
bool MatchesAny(const std::string& patterns, const std::string& name)
{
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = patterns.find(':', begin);
        const std::string one = patterns.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!one.empty() && Matches(one.c_str(), name.c_str()))
            return true;
        if (end == std::string::npos)
            return false;
        begin = end + 1;
    }
}

// Reports the listed tests the filter selects as skipped and takes them out
// of the run.
void SkipListedTests()
{
    const std::string filter = GTEST_FLAG_GET(filter);
    const std::size_t dash = filter.find('-');
    const std::string positive = dash == std::string::npos ? filter : filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
    std::vector<std::string> skipped;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
            if (!MatchesAny(positive.empty() ? "*" : positive, name) || MatchesAny(negative, name))
                continue;
            for (const Skip* skip = kSkips; skip->pattern != nullptr; ++skip) {
                if (Matches(skip->pattern, name.c_str())) {
                    std::printf("[ RUN      ] %s\nplatform skip list: Skipped\n%s\n[  SKIPPED ] %s (0 ms)\n",
                                name.c_str(), skip->reason, name.c_str());
                    skipped.push_back(name);
                    break;
                }
            }
        }
    }
    if (skipped.empty())
        return;
    std::string narrowed = (positive.empty() ? std::string("*") : positive) + "-" + negative;
    for (const std::string& name : skipped)
        narrowed += (narrowed.back() == '-' ? "" : ":") + name;
    GTEST_FLAG_SET(filter, narrowed);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests))
        SkipListedTests();
    return RUN_ALL_TESTS();
}
