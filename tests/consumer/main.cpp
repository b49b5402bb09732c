// Uses the installed headers and library: a mutex, a condition, a value the
// library throws and its error code, and the build's identification string.
#include <Port_ThrBarrier.h>
#include <Port_ThrCondition.h>
#include <Port_ThrError.h>
#include <Port_ThrMutex.h>
#include <KYR_Portability_version.h>

#include <cstdio>
#include <cstring>
#include <system_error>

int main()
{
    Port_ThrMutex mutex;
    Port_ThrCondition condition(&mutex);
    if (mutex.lock() != Port_ThrStatus::eOk)
        return 1;
    const int waited = condition.timedWait(0);
    if (mutex.unlock() != Port_ThrStatus::eOk || waited != Port_ThrStatus::eTimedOut)
        return 2;
    if (std::strncmp(lib_KYR_Portability_SoftwareVersion, "SoftwareVersion:", 16) != 0)
        return 3;
    // Thrown inside the library, caught here; its code compares with the
    // standard's condition through the one category both sides share.
    try {
        Port_ThrBarrier barrier(1);
        return 4;
    } catch (Port_ThrException::Exception e) {
        if (e != Port_ThrException::eBadBarrierCount)
            return 5;
    }
    if (std::error_code(Port_ThrStatus::eTimedOut) != std::errc::timed_out)
        return 6;
    std::printf("consumer ok: %s\n", lib_KYR_Portability_SoftwareVersion);
    return 0;
}
