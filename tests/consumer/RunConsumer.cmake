# Installs the built library into a scratch prefix, other than the one it was
# configured with, and builds and runs the consumer against that tree twice:
# through the CMake package and through pkg-config.
#
# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -DGENERATOR=... -P RunConsumer.cmake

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

# Through the CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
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
