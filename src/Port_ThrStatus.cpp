// The texts of the result values and their error categories.

#include <algorithm>
#include <cstddef>
#include <string>
#include <system_error>

#include "Port_ThrError.h"
#include "Port_ThrStatus.h"

namespace {

struct Text {
    int mValue;
    const char* mText;
};

// Every value of each set, in the order of its enumeration.
constexpr Text kStatusTexts[] = {
    {Port_ThrStatus::eOk, "eOk: success"},
    {Port_ThrStatus::eDetachFailed,
     "eDetachFailed: the native detach failed for a reason other than an invalid argument"},
    {Port_ThrStatus::eMutexInvalid, "eMutexInvalid: the mutex's native object failed to initialise"},
    {Port_ThrStatus::eConditionFailed, "eConditionFailed: a native condition variable operation failed"},
    {Port_ThrStatus::eBadBuffer, "eBadBuffer: the output buffer is missing or too short"},
    {Port_ThrStatus::eNotDetachable, "eNotDetachable: the thread is not joinable, so it cannot be detached"},
    {Port_ThrStatus::eBusy, "eBusy: a try-lock would have had to wait"},
    {Port_ThrStatus::eTimedOut, "eTimedOut: a timed wait reached its deadline"},
    {Port_ThrStatus::eNotOwner, "eNotOwner: a recursive lock was released by a thread that does not hold it"},
    {Port_ThrStatus::eMutexFailed, "eMutexFailed: the native lock or unlock failed"},
};

constexpr Text kExceptionTexts[] = {
    {Port_ThrException::eBadBarrierCount, "eBadBarrierCount: a barrier was constructed for fewer than 2 participants"},
    {Port_ThrException::eConditionCreate, "eConditionCreate: creating the native condition variable failed"},
    {Port_ThrException::eThreadCreate, "eThreadCreate: creating the native thread failed"},
    {Port_ThrException::eJoinNoThread, "eJoinNoThread: join found no such thread"},
    {Port_ThrException::eJoinNotJoinable, "eJoinNotJoinable: join found the thread not joinable"},
    {Port_ThrException::eKeyCreate, "eKeyCreate: creating the native thread-specific key failed"},
    {Port_ThrException::eGuardLock, "eGuardLock: a scoped guard could not lock"},
    {Port_ThrException::eKeySet, "eKeySet: storing a thread-specific value failed"},
    {Port_ThrException::eJoinFailed,
     "eJoinFailed: the join could not be made (a thread joining or waiting for its own end, or a failure while "
     "waiting for the thread's end)"},
};

constexpr const char kUnknownStatus[] = "unknown Port_ThrStatus value";
constexpr const char kUnknownException[] = "unknown Port_ThrException value";

// Null for a number that is not in the table.
template <std::size_t N>
const char* Find(const Text (&table)[N], int value) noexcept
{
    const Text* entry = std::find_if(table, table + N, [value](const Text& e) { return e.mValue == value; });
    return entry != table + N ? entry->mText : nullptr;
}

// A category's message: the text, or for an unknown number the text saying
// so followed by the number, which a fixed text cannot carry.
std::string Message(const char* known, const char* unknown, int value)
{
    return known != nullptr ? std::string(known) : std::string(unknown) + " " + std::to_string(value);
}

class StatusCategory final : public std::error_category {
public:
    constexpr StatusCategory() noexcept = default;

    const char* name() const noexcept override { return "KYR_Portability"; }

    std::string message(int value) const override { return Message(Find(kStatusTexts, value), kUnknownStatus, value); }

    std::error_condition default_error_condition(int value) const noexcept override
    {
        switch (value) {
        case Port_ThrStatus::eBusy:
            return std::errc::device_or_resource_busy;
        case Port_ThrStatus::eTimedOut:
            return std::errc::timed_out;
        case Port_ThrStatus::eNotOwner:
            return std::errc::operation_not_permitted;
        default:
            return std::error_condition(value, *this);
        }
    }
};

class ExceptionCategory final : public std::error_category {
public:
    constexpr ExceptionCategory() noexcept = default;

    const char* name() const noexcept override { return "KYR_Portability.Exception"; }

    std::string message(int value) const override
    {
        return Message(Find(kExceptionTexts, value), kUnknownException, value);
    }
};

// Never destroyed: a thread still running while the module's static objects
// are torn down may yet throw or compare a code, and a category must outlive
// every code that refers to it. Constant-initialised, so usable before any
// constructor of the module has run.
template <class Category>
union Immortal {
    constexpr Immortal() noexcept : mCategory() {}
    ~Immortal() {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    Category mCategory;
};

Immortal<StatusCategory> gStatusCategory;
Immortal<ExceptionCategory> gExceptionCategory;

}  // namespace

const char* Port_ThrStatusText(int status) noexcept
{
    const char* text = Find(kStatusTexts, status);
    return text != nullptr ? text : kUnknownStatus;
}

const char* Port_ThrExceptionText(int value) noexcept
{
    const char* text = Find(kExceptionTexts, value);
    return text != nullptr ? text : kUnknownException;
}

const std::error_category& Port_ThrStatusCategory() noexcept
{
    return gStatusCategory.mCategory;
}

const std::error_category& Port_ThrExceptionCategory() noexcept
{
    return gExceptionCategory.mCategory;
}
