# The five identification strings are build settings. Defaults: the project's
# version, the git branch and tag of the checkout being built ("unknown"
# outside a checkout), the building account, and the notice line.

find_package(Git QUIET)

function(kyr_git_value out)
    set(value "unknown")
    if(GIT_FOUND AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/.git")
        execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN}
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            OUTPUT_VARIABLE result RESULT_VARIABLE status
            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(status EQUAL 0 AND NOT result STREQUAL "")
            set(value "${result}")
        endif()
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

kyr_git_value(kyr_default_branch rev-parse --abbrev-ref HEAD)
kyr_git_value(kyr_default_tag describe --tags --always --dirty)

if(DEFINED ENV{USER} AND NOT "$ENV{USER}" STREQUAL "")
    set(kyr_default_developer "$ENV{USER}")
else()
    execute_process(COMMAND id -un OUTPUT_VARIABLE kyr_default_developer
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(kyr_default_developer STREQUAL "")
        set(kyr_default_developer "unknown")
    endif()
endif()

set(KYR_PORTABILITY_SOFTWARE_VERSION "${PROJECT_VERSION}" CACHE STRING "Release label of this build")
set(KYR_PORTABILITY_BRANCH "${kyr_default_branch}" CACHE STRING "Source branch label of this build")
set(KYR_PORTABILITY_TAG "${kyr_default_tag}" CACHE STRING "Source-control tag of this build")
set(KYR_PORTABILITY_DEVELOPER "${kyr_default_developer}" CACHE STRING "Account that made this build")
set(KYR_PORTABILITY_COPYRIGHT "Copyright (c) 2026 KYR. All rights reserved." CACHE STRING "Notice line of this build")

foreach(setting SOFTWARE_VERSION BRANCH TAG DEVELOPER COPYRIGHT)
    if(KYR_PORTABILITY_${setting} MATCHES "[\"\\\\]")
        message(FATAL_ERROR "KYR_PORTABILITY_${setting} must not contain quotes or backslashes")
    endif()
endforeach()
