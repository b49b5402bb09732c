#ifndef KYR_PORTABILITY_VERSION_H
#define KYR_PORTABILITY_VERSION_H

// The strings by which a build of the library identifies itself, fixed when
// the library is built. The first four are "Key:value"; the last is the
// notice line alone. Exported with C linkage under exactly these names.

extern "C" {
extern const char lib_KYR_Portability_SoftwareVersion[];
extern const char lib_KYR_Portability_Branch[];
extern const char lib_KYR_Portability_ZRKTag[];
extern const char lib_KYR_Portability_Developer[];
extern const char lib_KYR_Portability_Copyright[];
}

#endif  // KYR_PORTABILITY_VERSION_H
