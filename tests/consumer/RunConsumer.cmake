# Installs the built library into a scratch prefix, other than the one it was
# configured with, and builds and runs the consumer against that tree twice:
# through the CMake package and through pkg-config.
#
# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -DGENERATOR=... -P RunConsumer.cmake
#
# For a Windows build also -DTOOLCHAIN_FILE=... -DEMULATOR=...: the consumer
# is configured with that toolchain and run under the emulator with only
# the installed tree's DLLs (see run_consumer).

include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed package must not point back at the build or source tree.
file(GLOB_RECURSE package_files ${prefix}/*.cmake ${prefix}/*.pc)
foreach(f ${package_files})
    file(READ ${f} text)
    foreach(forbidden ${BUILD_DIR} ${SOURCE_DIR})
        string(FIND "${text}" "${forbidden}" at)
        if(NOT at EQUAL -1)
            message(FATAL_ERROR "${f} refers to ${forbidden}")
        endif()
    endforeach()
endforeach()

# Through the CMake package. A toolchain file confines the search to its
# target's root, so the package is named by its folder there.
set(cross "")
if(TOOLCHAIN_FILE)
    file(GLOB package_dir ${prefix}/lib*/cmake/KYR_Portability)
    set(cross -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DKYR_Portability_DIR=${package_dir})
    # The DLL, its import library and the run-time DLLs it loads.
    foreach(f bin/libKYR_Portability.dll lib/libKYR_Portability.dll.a bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll
            bin/libwinpthread-1.dll)
        if(NOT EXISTS ${prefix}/${f})
            message(FATAL_ERROR "the installed tree lacks ${f}")
        endif()
    endforeach()
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${cross})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
if(TOOLCHAIN_FILE)
    run_consumer(${WORK_DIR}/cmake-build/consumer.exe ${prefix}/lib)
else()
    run(${WORK_DIR}/cmake-build/consumer)
endif()
message(STATUS "CMake package: ${run_output}")

# Through pkg-config: the .pc file finds the prefix from where it lies.
file(GLOB pc_file ${prefix}/lib*/pkgconfig/KYR_Portability.pc ${prefix}/lib/*/pkgconfig/KYR_Portability.pc)
if(NOT pc_file)
    message(FATAL_ERROR "no KYR_Portability.pc under ${prefix}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config)
run(${pkg_config} --variable=libdir KYR_Portability)
string(STRIP "${run_output}" libdir)
get_filename_component(libdir ${libdir} REALPATH)
get_filename_component(real_prefix ${prefix} REALPATH)
string(FIND "${libdir}" "${real_prefix}/" at)
if(NOT at EQUAL 0)
    message(FATAL_ERROR "pkg-config libdir ${libdir} is not inside ${real_prefix}")
endif()
build_pc_consumer(${libdir} ${pkg_config})
