# fresh_clone(<source tree> <destination>): copies what a fresh clone of the
# source tree holds into <destination>: the files git tracks, as they are in
# the working tree, or, outside a checkout, everything but .git and build
# trees. No build directory of the source tree comes along.
#
# include(${CMAKE_CURRENT_LIST_DIR}/../support/FreshClone.cmake) from a
# script run with cmake -P.

function(fresh_clone source destination)
    file(REMOVE_RECURSE ${destination})
    file(MAKE_DIRECTORY ${destination})
    find_package(Git QUIET)
    set(files "")
    if(GIT_FOUND AND EXISTS ${source}/.git)
        execute_process(COMMAND ${GIT_EXECUTABLE} -c core.quotePath=off ls-files WORKING_DIRECTORY ${source}
            OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_QUIET)
        if(status EQUAL 0)
            string(REPLACE ";" "\\;" listing "${listing}")
            string(REPLACE "\n" ";" files "${listing}")
        endif()
    endif()
    if(files)
        foreach(file IN LISTS files)
            # A tracked file deleted in the working tree is not in the clone.
            if(file AND EXISTS ${source}/${file} AND NOT IS_DIRECTORY ${source}/${file})
                get_filename_component(dir ${destination}/${file} DIRECTORY)
                file(COPY ${source}/${file} DESTINATION ${dir})
            endif()
        endforeach()
    else()
        file(GLOB entries RELATIVE ${source} ${source}/*)
        foreach(entry IN LISTS entries)
            if(NOT entry MATCHES "^(\\.git|build.*)$" AND NOT EXISTS ${source}/${entry}/CMakeCache.txt)
                file(COPY ${source}/${entry} DESTINATION ${destination})
            endif()
        endforeach()
    endif()
    if(NOT EXISTS ${destination}/CMakeLists.txt)
        message(FATAL_ERROR "no CMakeLists.txt copied from ${source} to ${destination}")
    endif()
endfunction()
