// The platform unit on Windows (mingw-w64 with winpthreads): the system's
// thread ids, address waits, thread descriptions and page size, and sleeps
// on the monotonic clock the timed waits use.

#include <windows.h>

#include <ctime>

#include "Port_ThrPlatform.h"

namespace {

// SetThreadDescription came with Windows 10 version 1607: looked up once, at
// the first name, so that the library still loads where it is missing.
typedef HRESULT(WINAPI* SetDescriptionFunction)(HANDLE, PCWSTR);

SetDescriptionFunction LookUpSetDescription() noexcept
{
    const wchar_t* const modules[] = {L"kernelbase.dll", L"kernel32.dll"};
    for (const wchar_t* module : modules) {
        const HMODULE handle = GetModuleHandleW(module);
        if (handle == nullptr)
            continue;
        const FARPROC found = GetProcAddress(handle, "SetThreadDescription");
        if (found != nullptr)
            return reinterpret_cast<SetDescriptionFunction>(reinterpret_cast<void*>(found));
    }
    return nullptr;
}

// Milliseconds from now to deadline on the monotonic clock, rounded up; 0
// once it has passed.
DWORD MillisecondsUntil(const timespec& deadline) noexcept
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns =
        (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    const long long ms = (ns + 999999LL) / 1000000LL;
    // Sleep(INFINITE) would never return: longer sleeps go in steps.
    const long long longest = 0x7fffffffLL;
    return static_cast<DWORD>(ms < longest ? ms : longest);
}

}  // namespace

namespace Port_ThrPlatform {

// The id the system, its debuggers and its process tools show. It is known
// only to the thread itself before the thread runs, as on Linux. Ids are
// multiples of four drawn from a table of the system's, far below 2^31,
// which the start record's positive int needs.
unsigned int CurrentThreadNumber() noexcept
{
    return static_cast<unsigned int>(GetCurrentThreadId());
}

unsigned int NumberForNewThread() noexcept
{
    return 0;
}

unsigned int AdoptThreadNumber(unsigned int) noexcept
{
    return CurrentThreadNumber();
}

// A thread description is a UTF-16 string of any length. 63 bytes of UTF-8
// hold any name a person reads in a thread list, and keep the start record
// small.
std::size_t ThreadNameLimit() noexcept
{
    return 63;
}

// Where the system has no descriptions the name is dropped, as on the
// portable path. A name that is not UTF-8 is refused by the conversion and
// left unset.
void NameCurrentThread(const char* name) noexcept
{
    static const SetDescriptionFunction setDescription = LookUpSetDescription();
    if (setDescription == nullptr)
        return;
    wchar_t wide[kNameCapacity];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, kNameCapacity) == 0)
        return;
    setDescription(GetCurrentThread(), wide);
}

// Windows 8 and later: the system's address wait, the futex's equal.
void WaitWhile(std::atomic<int>* word, int expected) noexcept
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the waited word must be a plain int");
    WaitOnAddress(reinterpret_cast<volatile VOID*>(word), &expected, sizeof expected, INFINITE);
}

void WakeAll(std::atomic<int>* word) noexcept
{
    WakeByAddressAll(reinterpret_cast<PVOID>(word));
}

std::size_t PageSize() noexcept
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? static_cast<std::size_t>(info.dwPageSize) : 4096;
}

// Sleep counts in system ticks and may end a little before the monotonic
// clock reaches the deadline: the clock is read again after every sleep,
// and the sleep resumed for what is left.
void SleepUntil(const timespec& deadline)
{
    for (DWORD left = MillisecondsUntil(deadline); left != 0; left = MillisecondsUntil(deadline))
        Sleep(left);
}

void Relinquish() noexcept
{
    SwitchToThread();
}

}  // namespace Port_ThrPlatform
