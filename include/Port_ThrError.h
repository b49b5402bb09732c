#ifndef PORT_THRERROR_H
#define PORT_THRERROR_H

// The library's result values as std::error_code: one category for the
// statuses (name "KYR_Portability") and one for the thrown
// Port_ThrException::Exception values, so that both enumerations convert
// implicitly, std::error_code ec = Port_ThrStatus::eBusy, and compare with
// ==. The numbers are the library's own; a code is read by its category.
// Each category is a single object inside the library, shared by every
// module that uses it, so codes compare equal across shared objects.

#include <system_error>

#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"

// The statuses' category. name() is "KYR_Portability"; message() gives the
// status's text (Port_ThrStatusText), naming the number of one that is no
// status. eBusy, eTimedOut and eNotOwner are equivalent to the standard's
// std::errc::device_or_resource_busy, timed_out and operation_not_permitted,
// so code written against the standard's conditions recognises them.
KYR_PORTABILITY_API const std::error_category& Port_ThrStatusCategory() noexcept;

// The thrown values' category, named "KYR_Portability.Exception"; message()
// gives the value's text (Port_ThrExceptionText).
KYR_PORTABILITY_API const std::error_category& Port_ThrExceptionCategory() noexcept;

// A status as an error code in the statuses' category; found by argument-
// dependent lookup, so that a Port_ThrStatus::Status converts implicitly.
inline std::error_code make_error_code(Port_ThrStatus::Status status) noexcept
{
    return std::error_code(static_cast<int>(status), Port_ThrStatusCategory());
}

// A thrown value as an error code in the thrown values' category.
inline std::error_code make_error_code(Port_ThrException::Exception value) noexcept
{
    return std::error_code(static_cast<int>(value), Port_ThrExceptionCategory());
}

// Both enumerations convert implicitly to std::error_code.
namespace std {
template <>
struct is_error_code_enum<Port_ThrStatus::Status> : true_type {
};
template <>
struct is_error_code_enum<Port_ThrException::Exception> : true_type {
};
}  // namespace std

// Throws std::system_error carrying `status` in the statuses' category, its
// what() starting with `operation`. For adapters to the standard's
// interfaces, which have no way to return a status: a failure they cannot
// report is thrown instead of being passed off as success. `status` is one
// the operation returned, never eOk.
[[noreturn]] inline void Port_ThrThrowStatus(int status, const char* operation)
{
    throw std::system_error(std::error_code(status, Port_ThrStatusCategory()), operation);
}

// The answer of a try-lock in the standard's terms (the Lockable try_lock):
// true for eOk, the lock taken; false for eBusy, held by another thread; any
// other status is thrown as Port_ThrThrowStatus(status, operation) does, so
// a lock that was not taken is never reported as taken.
inline bool Port_ThrTookLock(int status, const char* operation)
{
    if (status == Port_ThrStatus::eOk)
        return true;
    if (status != Port_ThrStatus::eBusy)
        Port_ThrThrowStatus(status, operation);
    return false;
}

#endif  // PORT_THRERROR_H
