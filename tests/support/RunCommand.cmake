# run(command args...): runs a command (execute_process options such as
# WORKING_DIRECTORY may follow it) and stops the script with the command
# line, its status and its output when it fails. Its standard output is left
# in run_output.
#
# include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake) from a
# script run with cmake -P.

# expect("message" condition...): stops the script with the message unless
# the condition holds.
function(expect message)
    if(NOT (${ARGN}))
        message(FATAL_ERROR "${message}")
    endif()
endfunction()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

# run_consumer(program libdir): runs a consumer against the installed
# library in libdir, its standard output left in run_output. With EMULATOR
# set (a Windows build, EMULATOR the Wine wrapper), under the emulator with
# nothing but the installed bin folder, where the DLLs are, on the DLL
# search path: the package must bring every DLL it needs.
function(run_consumer program libdir)
    if(EMULATOR)
        get_filename_component(bindir ${libdir}/../bin ABSOLUTE)
        run(${CMAKE_COMMAND} -E env WINEPATH=${bindir} ${EMULATOR} ${program})
    else()
        run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${program})
    endif()
    set(run_output "${run_output}" PARENT_SCOPE)
endfunction()

# build_pc_consumer(libdir pkg-config-command...): compiles the consumer
# (tests/consumer/main.cpp, under SOURCE_DIR) with the flags the given
# pkg-config answers, into WORK_DIR, and runs it against the libraries in
# libdir. Needs SOURCE_DIR, WORK_DIR and CXX; EMULATOR for a Windows build.
function(build_pc_consumer libdir)
    run(${ARGN} --cflags --libs KYR_Portability)
    string(STRIP "${run_output}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(program ${WORK_DIR}/consumer-pc)
    if(EMULATOR)
        set(program ${program}.exe)
    endif()
    run(${CXX} ${SOURCE_DIR}/tests/consumer/main.cpp -o ${program} ${flags})
    run_consumer(${program} ${libdir})
    message(STATUS "pkg-config: ${run_output}")
endfunction()
