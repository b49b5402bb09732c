# Runs an example and fails unless it exits with 0 and prints exactly the
# text of its .expected file (line ends compared without carriage returns,
# which a Windows build writes).
#   cmake -DPROGRAM=<executable> -DEXPECTED=<file> [-DEMULATOR=<command line>]
#         -P check_output.cmake
# EMULATOR is the build's CMAKE_CROSSCOMPILING_EMULATOR, its words joined by
# spaces.

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
string(REPLACE "\r" "" printed "${printed}")
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ended with ${status}; it printed:\n${printed}${errors}")
endif()
if(NOT printed STREQUAL expected)
    message(FATAL_ERROR "${PROGRAM} printed:\n${printed}\ninstead of what ${EXPECTED} holds:\n${expected}")
endif()
message(STATUS "${PROGRAM} printed what ${EXPECTED} holds")
