# Builds and runs an application that embeds the library's source tree, once
# through add_subdirectory and once through FetchContent from an archive of
# the tree (a file URL: nothing leaves the machine).
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DGENERATOR=... -P RunSubproject.cmake

include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The archive holds what a release of the library ships to build it.
set(archive ${WORK_DIR}/kyr_portability-src.tar.gz)
run(${CMAKE_COMMAND} -E tar czf ${archive} CMakeLists.txt cmake include src
    WORKING_DIRECTORY ${SOURCE_DIR})
file(SHA256 ${archive} archive_hash)

set(embedder ${SOURCE_DIR}/tests/portability/subproject)
foreach(mode subdirectory fetchcontent)
    set(build ${WORK_DIR}/${mode})
    run(${CMAKE_COMMAND} -S ${embedder} -B ${build} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX} -DKYR_MODE=${mode} -DKYR_SOURCE=${SOURCE_DIR}
        -DKYR_ARCHIVE=${archive} -DKYR_ARCHIVE_SHA256=${archive_hash}
        -DFETCHCONTENT_FULLY_DISCONNECTED=OFF -DFETCHCONTENT_TRY_FIND_PACKAGE_MODE=NEVER)
    run(${CMAKE_COMMAND} --build ${build})
    run(${build}/embedder)
    message(STATUS "${mode}: ${run_output}")
endforeach()
