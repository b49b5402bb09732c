#ifndef PORT_THREXPORT_H
#define PORT_THREXPORT_H

// What the library exports, marked once per class, free function and data
// object with KYR_PORTABILITY_API. A Windows DLL exports only what is marked
// dllexport while it is built, and its users must see the same names marked
// dllimport: a name used across the boundary without it is resolved through
// a pseudo relocation that cannot reach a DLL loaded far away, and the
// program aborts at start. The library's build defines
// KYR_PORTABILITY_BUILDING; nobody else may. On every other target the
// macro is empty: an ELF shared object exports every name of default
// visibility already, so its exported names do not depend on it.

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(KYR_PORTABILITY_BUILDING)
#define KYR_PORTABILITY_API __declspec(dllexport)
#else
#define KYR_PORTABILITY_API __declspec(dllimport)
#endif
#define KYR_PORTABILITY_EXPORTED_INLINE
#else
// Marks an exported class, free function or data object: dllexport while
// the library is built for Windows, dllimport for its users there, nothing
// elsewhere.
#define KYR_PORTABILITY_API
// On the out-of-class member definitions of a class template the library
// instantiates and exports (Port_ThrGuard<Port_ThrMutex>): inline, so that
// callers compile them into their own code, except on Windows, whose DLLs
// export such members only when they are not inline.
#define KYR_PORTABILITY_EXPORTED_INLINE inline
#endif

#endif  // PORT_THREXPORT_H
