// Uses the installed headers and library: a mutex, a condition and the
// build's identification string.
#include <Port_ThrCondition.h>
#include <Port_ThrMutex.h>
#include <KYR_Portability_version.h>

#include <cstdio>
#include <cstring>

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
    std::printf("consumer ok: %s\n", lib_KYR_Portability_SoftwareVersion);
    return 0;
}
