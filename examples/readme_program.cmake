# Fails unless the program the README shows under "A first program" is
# examples/first.cpp without its opening comment, so that the copy a
# newcomer reads is the program the tests compile and run.
#   cmake -DREADME=<README.md> -DEXAMPLE=<first.cpp> -P readme_program.cmake

file(READ ${README} readme)
string(FIND "${readme}" "\n## A first program\n" section)
if(section EQUAL -1)
    message(FATAL_ERROR "${README}: no section \"A first program\"")
endif()
string(SUBSTRING "${readme}" ${section} -1 readme)
string(FIND "${readme}" "\n```cpp\n" open)
if(open EQUAL -1)
    message(FATAL_ERROR "${README}: no C++ block under \"A first program\"")
endif()
math(EXPR open "${open} + 8")
string(SUBSTRING "${readme}" ${open} -1 readme)
string(FIND "${readme}" "\n```\n" close)
if(close EQUAL -1)
    message(FATAL_ERROR "${README}: the C++ block under \"A first program\" is not closed")
endif()
math(EXPR close "${close} + 1")
string(SUBSTRING "${readme}" 0 ${close} shown)

# The example's opening comment says why the file exists; the README says
# that in its own words.
file(READ ${EXAMPLE} program)
string(REGEX REPLACE "^(//[^\n]*\n)+\n" "" program "${program}")

if(NOT shown STREQUAL program)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_program.cpp "${shown}")
    message(FATAL_ERROR "The README's first program differs from ${EXAMPLE}: compare it with "
        "${CMAKE_CURRENT_BINARY_DIR}/readme_program.cpp (the README's copy) and make them the same")
endif()
message(STATUS "The README shows ${EXAMPLE}")
