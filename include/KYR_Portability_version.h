#ifndef KYR_PORTABILITY_VERSION_H
#define KYR_PORTABILITY_VERSION_H

// The strings by which a build of the library identifies itself, fixed when
// the library is built. The first four are "Key:value"; the last is the
// notice line alone. Exported with C linkage under exactly these names.

#include "Port_ThrExport.h"

extern "C" {
extern KYR_PORTABILITY_API const char lib_KYR_Portability_SoftwareVersion[];
extern KYR_PORTABILITY_API const char lib_KYR_Portability_Branch[];
extern KYR_PORTABILITY_API const char lib_KYR_Portability_ZRKTag[];
extern KYR_PORTABILITY_API const char lib_KYR_Portability_Developer[];
extern KYR_PORTABILITY_API const char lib_KYR_Portability_Copyright[];
}

#endif  // KYR_PORTABILITY_VERSION_H
