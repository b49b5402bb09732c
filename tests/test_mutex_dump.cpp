// The reserve's diagnostic listing on a fresh reserve. This executable holds
// only this test, so its process starts with the reserve as the module built
// it, and nothing else runs before the listing is taken.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Port_ThrMutexImp.h"

namespace {

std::string Pointer(const void* p)
{
    char text[64];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

std::vector<std::string> ExpectedLines()
{
    std::vector<std::string> lines;
    char text[160];
    std::snprintf(text, sizeof text, "sizeof void* = '%u', sizeof Port_ThrMutexImp = '%u', sizeof mArray[0] = '%u'",
                  static_cast<unsigned>(sizeof(void*)), static_cast<unsigned>(sizeof(Port_ThrMutexImp)),
                  static_cast<unsigned>(sizeof(Port_ThrMutexImp)));
    lines.push_back(text);
    for (unsigned i = 0; i < MutexCache::eSlotCount; ++i) {
        const void* next = i + 1 < MutexCache::eSlotCount ? &MutexCache::mArray[i + 1] : nullptr;
        lines.push_back("mArray[ " + std::to_string(i) + " ] = '" + Pointer(next) + "'");
    }
    lines.push_back("mpHead = " + Pointer(&MutexCache::mArray[0]));
    return lines;
}

}  // namespace

TEST(MutexReserveDump, ListsAFreshReserveExactly)
{
    static_assert(sizeof(MutexCache::mArray[0]) == sizeof(Port_ThrMutexImp), "one slot holds exactly one record");

    testing::internal::CaptureStdout();
    Port_ThrMutexImp::mCache.dump();
    const std::string output = testing::internal::GetCapturedStdout();

    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(output.back(), '\n');

    const std::vector<std::string> expected = ExpectedLines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << "line " << i;
}
