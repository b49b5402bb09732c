// The result values as texts and as std::error_code: every number of both
// sets, numbers that are none, the two categories, the standard's
// conditions, and the adapters' throw.

#include <gtest/gtest.h>

#include <Port_ThrError.h>
#include <Port_ThrStatus.h>

#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>

namespace {

struct Value {
    int number;
    const char* name;
};

// Every status and every thrown value, by number and name.
const Value kStatuses[] = {
    {0, "eOk"},        {1, "eDetachFailed"},  {3, "eMutexInvalid"}, {5, "eConditionFailed"},
    {6, "eBadBuffer"}, {9, "eNotDetachable"}, {11, "eBusy"},        {12, "eTimedOut"},
    {15, "eNotOwner"}, {16, "eMutexFailed"},
};
const Value kExceptions[] = {
    {0, "eBadBarrierCount"}, {1, "eConditionCreate"}, {2, "eThreadCreate"},
    {4, "eJoinNoThread"},    {5, "eJoinNotJoinable"}, {6, "eKeyCreate"},
    {8, "eGuardLock"},       {9, "eKeySet"},          {10, "eJoinFailed"},
};

// One set: its text function, its category and what it calls a number
// that is none of its values.
struct Set {
    const char* name;
    const Value* values;
    std::size_t count;
    const char* (*text)(int) noexcept;
    const std::error_category& (*category)() noexcept;
    const char* categoryName;
    const char* unknown;
};

const Set kSets[] = {
    {"statuses", kStatuses, sizeof kStatuses / sizeof kStatuses[0], &Port_ThrStatusText, &Port_ThrStatusCategory,
     "KYR_Portability", "unknown Port_ThrStatus value"},
    {"thrown values", kExceptions, sizeof kExceptions / sizeof kExceptions[0], &Port_ThrExceptionText,
     &Port_ThrExceptionCategory, "KYR_Portability.Exception", "unknown Port_ThrException value"},
};

const Value* Find(const Set& set, int number)
{
    for (std::size_t i = 0; i < set.count; ++i) {
        if (set.values[i].number == number)
            return &set.values[i];
    }
    return nullptr;
}

}  // namespace

static_assert(std::is_error_code_enum<Port_ThrStatus::Status>::value, "statuses convert to std::error_code");
static_assert(std::is_error_code_enum<Port_ThrException::Exception>::value, "thrown values convert too");
static_assert(!std::is_error_condition_enum<Port_ThrStatus::Status>::value, "a status is a code, not a condition");

// Each value's text names it and describes it; the category's message is the
// same text; every number in and around both ranges, and the extremes, is
// either a value with such a text or unknown, and never null.
TEST(ErrorCode, EveryValueHasItsTextAndEveryOtherNumberIsUnknown)
{
    for (const Set& set : kSets) {
        SCOPED_TRACE(set.name);
        const std::error_category& category = set.category();
        EXPECT_STREQ(category.name(), set.categoryName);
        std::size_t known = 0;
        for (int number : {INT_MIN, -1000, -1, INT_MAX}) {
            SCOPED_TRACE(number);
            ASSERT_NE(set.text(number), nullptr);
            EXPECT_STREQ(set.text(number), set.unknown);
        }
        for (int number = -2; number <= 40; ++number) {
            SCOPED_TRACE(number);
            const char* text = set.text(number);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(set.text(number), text) << "not a static text";
            const Value* value = Find(set, number);
            if (value == nullptr) {
                EXPECT_STREQ(text, set.unknown);
                EXPECT_EQ(category.message(number), std::string(set.unknown) + " " + std::to_string(number));
                continue;
            }
            ++known;
            const std::string prefix = std::string(value->name) + ": ";
            EXPECT_EQ(std::string(text).compare(0, prefix.size(), prefix), 0) << text;
            EXPECT_GT(std::strlen(text), prefix.size() + 5) << "no description: " << text;
            EXPECT_EQ(category.message(number), text);
        }
        EXPECT_EQ(known, set.count);
    }
}

// Both enumerations convert implicitly and compare by value and category:
// equal numbers of the two sets are different codes.
TEST(ErrorCode, EnumerationsConvertAndCompareWithinTheirCategory)
{
    std::error_code ec = Port_ThrStatus::eBusy;
    EXPECT_TRUE(ec == Port_ThrStatus::eBusy);
    EXPECT_FALSE(ec != Port_ThrStatus::eBusy);
    EXPECT_FALSE(ec == Port_ThrStatus::eTimedOut);
    EXPECT_EQ(ec.value(), 11);
    EXPECT_EQ(&ec.category(), &Port_ThrStatusCategory()) << "one category object";
    EXPECT_EQ(ec.message(), Port_ThrStatusText(11));
    EXPECT_TRUE(static_cast<bool>(ec));

    ec = Port_ThrStatus::eOk;
    EXPECT_FALSE(static_cast<bool>(ec)) << "eOk is the only success, and no error";

    for (const Value& v : kStatuses) {
        SCOPED_TRACE(v.name);
        const std::error_code status = make_error_code(static_cast<Port_ThrStatus::Status>(v.number));
        EXPECT_EQ(status.value(), v.number);
        EXPECT_EQ(&status.category(), &Port_ThrStatusCategory());
        EXPECT_EQ(status, std::error_code(v.number, Port_ThrStatusCategory()));
        const Value* same = Find(kSets[1], v.number);
        if (same != nullptr) {
            EXPECT_NE(status, make_error_code(static_cast<Port_ThrException::Exception>(v.number)))
                << "a status equal to thrown value " << same->name;
        }
    }
    const std::error_code thrown = Port_ThrException::eGuardLock;
    EXPECT_EQ(thrown.value(), 8);
    EXPECT_EQ(&thrown.category(), &Port_ThrExceptionCategory());
    EXPECT_NE(&Port_ThrStatusCategory(), &Port_ThrExceptionCategory());
    EXPECT_STRNE(Port_ThrStatusCategory().name(), Port_ThrExceptionCategory().name());
}

// The statuses with a standard counterpart match the standard's condition,
// so code written against std::errc recognises them; the others match only
// their own.
TEST(ErrorCode, StatusesWithAStandardCounterpartMatchItsCondition)
{
    struct Row {
        Port_ThrStatus::Status status;
        std::errc standard;
    };
    const Row rows[] = {
        {Port_ThrStatus::eBusy, std::errc::device_or_resource_busy},
        {Port_ThrStatus::eTimedOut, std::errc::timed_out},
        {Port_ThrStatus::eNotOwner, std::errc::operation_not_permitted},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Port_ThrStatusText(r.status));
        const std::error_code ec = r.status;
        EXPECT_TRUE(ec == r.standard);
        EXPECT_EQ(ec.default_error_condition(), std::make_error_condition(r.standard));
    }
    for (const Value& v : kStatuses) {
        SCOPED_TRACE(v.name);
        const std::error_code ec = static_cast<Port_ThrStatus::Status>(v.number);
        const bool mapped = v.number == Port_ThrStatus::eBusy || v.number == Port_ThrStatus::eTimedOut
                            || v.number == Port_ThrStatus::eNotOwner;
        if (!mapped) {
            EXPECT_EQ(&ec.default_error_condition().category(), &Port_ThrStatusCategory());
        }
        EXPECT_FALSE(ec == std::errc::invalid_argument);
    }
}

TEST(ErrorCode, ThrowStatusThrowsASystemErrorCarryingTheStatus)
{
    try {
        Port_ThrThrowStatus(Port_ThrStatus::eMutexFailed, "Somewhere::operation");
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), Port_ThrStatus::eMutexFailed);
        EXPECT_EQ(std::string(e.what()).find("Somewhere::operation"), 0U) << e.what();
        EXPECT_NE(std::string(e.what()).find(Port_ThrStatusText(Port_ThrStatus::eMutexFailed)), std::string::npos)
            << e.what();
    }
}

// The try-lock answer of the Lockable adapters: taken, refused, or thrown;
// never a lock reported that was not taken.
TEST(ErrorCode, TookLockAnswersTakenRefusedOrThrows)
{
    EXPECT_TRUE(Port_ThrTookLock(Port_ThrStatus::eOk, "op"));
    EXPECT_FALSE(Port_ThrTookLock(Port_ThrStatus::eBusy, "op"));
    for (int status : {3, 5, 16, 15, 99}) {
        SCOPED_TRACE(status);
        try {
            Port_ThrTookLock(status, "op");
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(status, Port_ThrStatusCategory()));
        }
    }
}
