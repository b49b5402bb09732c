# run(command args...): runs a command (execute_process options such as
# WORKING_DIRECTORY may follow it) and stops the script with the command
# line, its status and its output when it fails. Its standard output is left
# in run_output.
#
# include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake) from a
# script run with cmake -P.

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()
