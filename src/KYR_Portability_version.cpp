// The strings by which a build identifies itself. Their values are build
// settings, passed in by the build as the KYR_PORTABILITY_* macros below;
// nothing in the library reads them.

#ifndef KYR_PORTABILITY_SOFTWARE_VERSION
#error "the build must define KYR_PORTABILITY_SOFTWARE_VERSION"
#endif
#ifndef KYR_PORTABILITY_BRANCH
#error "the build must define KYR_PORTABILITY_BRANCH"
#endif
#ifndef KYR_PORTABILITY_TAG
#error "the build must define KYR_PORTABILITY_TAG"
#endif
#ifndef KYR_PORTABILITY_DEVELOPER
#error "the build must define KYR_PORTABILITY_DEVELOPER"
#endif
#ifndef KYR_PORTABILITY_COPYRIGHT
#error "the build must define KYR_PORTABILITY_COPYRIGHT"
#endif

#include "KYR_Portability_version.h"

extern "C" {
const char lib_KYR_Portability_SoftwareVersion[] = "SoftwareVersion:" KYR_PORTABILITY_SOFTWARE_VERSION;
const char lib_KYR_Portability_Branch[] = "Branch:" KYR_PORTABILITY_BRANCH;
const char lib_KYR_Portability_ZRKTag[] = "ZRKTag:" KYR_PORTABILITY_TAG;
const char lib_KYR_Portability_Developer[] = "Developer:" KYR_PORTABILITY_DEVELOPER;
const char lib_KYR_Portability_Copyright[] = KYR_PORTABILITY_COPYRIGHT;
}
