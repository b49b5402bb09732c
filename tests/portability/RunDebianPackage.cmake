# Builds the Debian packages of a built tree with CPack, unpacks them into a
# scratch root with dpkg-deb -x (nothing is installed on the machine), checks
# what each package holds, and builds and runs the tiny consumer against the
# unpacked layout through the CMake package and through pkg-config.
#
# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -DGENERATOR=...
#       -DREADELF=... -DVERSION=... -DSOVERSION=... -P RunDebianPackage.cmake

include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/packages)

set(runtime_deb ${WORK_DIR}/packages/libkyr-portability${SOVERSION}_${VERSION}_)
file(GLOB runtime_deb "${runtime_deb}*.deb")
file(GLOB dev_deb "${WORK_DIR}/packages/libkyr-portability-dev_${VERSION}_*.deb")
file(GLOB all_debs "${WORK_DIR}/packages/*.deb")
list(LENGTH all_debs deb_count)
expect("no runtime package libkyr-portability${SOVERSION} among: ${all_debs}"
    runtime_deb)
expect("no development package libkyr-portability-dev among: ${all_debs}" dev_deb)
if(NOT deb_count EQUAL 2)
    message(FATAL_ERROR "expected exactly the runtime and development packages, got: ${all_debs}")
endif()

# Control fields: the development package pins the runtime of its version,
# and the runtime tells dependants which package provides the SONAME.
run(dpkg-deb -f ${dev_deb} Depends)
string(FIND "${run_output}" "libkyr-portability${SOVERSION} (= ${VERSION})" at)
expect("development package does not depend on its runtime: ${run_output}" at GREATER -1)
run(dpkg-deb -I ${runtime_deb} shlibs)
string(STRIP "${run_output}" shlibs)
expect("runtime shlibs entry is '${shlibs}'"
    shlibs STREQUAL "libKYR_Portability ${SOVERSION} libkyr-portability${SOVERSION} (= ${VERSION})")

# Contents: the runtime package holds the library under its SONAME and
# nothing a compiler needs; the development package holds the rest.
function(package_files deb out)
    execute_process(COMMAND dpkg-deb -c ${deb} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    expect("dpkg-deb -c ${deb} failed" status EQUAL 0)
    string(REGEX MATCHALL "\\./usr/[^\n ]*[^/\n ]( -> [^\n]*)?\n" entries "${listing}")
    set(${out} "${entries}" PARENT_SCOPE)
endfunction()
package_files(${runtime_deb} runtime_files)
package_files(${dev_deb} dev_files)
string(REGEX MATCH "libKYR_Portability\\.so\\.${SOVERSION} -> libKYR_Portability\\.so\\.${VERSION}" soname_link "${runtime_files}")
expect("runtime package has no SONAME link:\n${runtime_files}" soname_link)
foreach(forbidden "/include/" "\\.pc" "/cmake/" "libKYR_Portability\\.so ->")
    string(REGEX MATCH "${forbidden}" found "${runtime_files}")
    expect("runtime package holds a development file (${forbidden}):\n${runtime_files}"
        NOT found)
endforeach()
foreach(wanted "/include/Port_ThrMutex\\.h" "/include/Port_ThrThread\\.h" "/include/KYR_Portability_version\\.h"
        "/pkgconfig/KYR_Portability\\.pc" "/cmake/KYR_Portability/KYR_PortabilityConfig\\.cmake"
        "/cmake/KYR_Portability/KYR_PortabilityTargets\\.cmake" "libKYR_Portability\\.so -> libKYR_Portability\\.so\\.${SOVERSION}")
    string(REGEX MATCH "${wanted}" found "${dev_files}")
    expect("development package lacks ${wanted}:\n${dev_files}" found)
endforeach()
foreach(forbidden "gtest" "gmock" "benchmark" "/bin/")
    string(FIND "${runtime_files}${dev_files}" "${forbidden}" at)
    expect("a package holds ${forbidden}" at EQUAL -1)
endforeach()

# Unpack both into a scratch root, as dpkg would lay them out.
set(root ${WORK_DIR}/root)
run(dpkg-deb -x ${runtime_deb} ${root})
run(dpkg-deb -x ${dev_deb} ${root})

file(GLOB_RECURSE library ${root}/usr/lib*/libKYR_Portability.so.${VERSION})
expect("no libKYR_Portability.so.${VERSION} under ${root}/usr" library)
run(${READELF} -d ${library})
string(FIND "${run_output}" "Library soname: [libKYR_Portability.so.${SOVERSION}]" at)
expect("packaged library's SONAME is not libKYR_Portability.so.${SOVERSION}:\n${run_output}"
    at GREATER -1)
get_filename_component(libdir ${library} DIRECTORY)

file(GLOB_RECURSE package_files ${root}/*.cmake ${root}/*.pc)
foreach(f ${package_files})
    file(READ ${f} text)
    foreach(forbidden ${BUILD_DIR} ${SOURCE_DIR})
        string(FIND "${text}" "${forbidden}" at)
        expect("${f} refers to ${forbidden}" at EQUAL -1)
    endforeach()
endforeach()

# The consumer, through the CMake package of the unpacked tree. The system
# paths are left out of the search so that an installed copy cannot stand in.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${root}/usr
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
file(STRINGS ${WORK_DIR}/cmake-build/CMakeCache.txt package_dir REGEX "^KYR_Portability_DIR:")
string(FIND "${package_dir}" "${root}/usr/" at)
expect("the consumer found the package elsewhere: ${package_dir}" at GREATER -1)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/cmake-build/consumer)
message(STATUS "CMake package: ${run_output}")

# Through pkg-config, with the module path of the unpacked tree only. The
# packaged module names no run path: the loader searches /usr/lib/<multiarch>
# itself, and Debian wants no run path into it.
file(GLOB_RECURSE pc_file ${root}/KYR_Portability.pc)
file(READ ${pc_file} pc_text)
string(FIND "${pc_text}" "rpath" at)
expect("the packaged ${pc_file} names a run path:\n${pc_text}" at EQUAL -1)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} PKG_CONFIG_PATH= pkg-config)
run(${pkg_config} --variable=includedir KYR_Portability)
string(STRIP "${run_output}" includedir)
get_filename_component(includedir ${includedir} REALPATH)
get_filename_component(real_root ${root} REALPATH)
expect("pkg-config's includedir ${includedir} is not the unpacked tree's"
    includedir STREQUAL "${real_root}/usr/include")
build_pc_consumer(${libdir} ${pkg_config})
