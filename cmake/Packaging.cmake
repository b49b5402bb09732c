# Debian packages built by CPack from the install rules, split the way Debian
# splits a shared library:
#   libkyr-portability1      the runtime library under its SONAME
#   libkyr-portability-dev   headers, the unversioned link, the CMake package
#                            and the pkg-config module; needs the runtime of
#                            the same version
#
#   cmake --build build && (cd build && cpack -G DEB)
#
# The packages install under /usr whatever prefix the build was configured
# with: the CMake package and the .pc file find their prefix from where they
# lie.

set(CPACK_GENERATOR "DEB" CACHE STRING "CPack generators")
set(CPACK_PACKAGE_NAME "libkyr-portability")
set(CPACK_PACKAGE_VENDOR "KYR")
set(CPACK_PACKAGE_CONTACT "KYR maintainers <maintainers@users.noreply.c-seed-2538b378.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES OFF)

# One package per install component, and only the library's own components:
# GoogleTest built from source or the examples must never end up inside.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(kyr_soversion ${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libkyr-portability${kyr_soversion}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libkyr-portability-dev")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The shared library.\nThreads, mutexes with a reserve pool, conditions, barriers, recursive and\nreader-writer locks, and thread-specific data over POSIX threads.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Development files.\nHeaders, CMake package (KYR_Portability::KYR_Portability) and pkg-config\nmodule (KYR_Portability).")

# The runtime's dependencies come from the library's own NEEDED entries; it
# ships a shlibs file so that packages built against it depend on it.
find_program(KYR_PORTABILITY_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(KYR_PORTABILITY_DPKG_SHLIBDEPS)
if(KYR_PORTABILITY_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libkyr-portability${kyr_soversion} (= ${PROJECT_VERSION})")

include(CPack)
