# The checked build: every caller error the library can see for certain is
# named at the call that commits it (one line on standard error, then
# abort()). Off by default; with it off nothing of it is compiled in.
#
#   KYR_PORTABILITY_CHECKED  ON: check the caller's mutexes, conditions,
#                            composite locks and thread objects.
#
# The definition is visible to the build tree's own tests as well, which
# read the internal records (their layout differs in a checked build); an
# installed package never carries it, and the public headers do not use it.
option(KYR_PORTABILITY_CHECKED "Name caller errors at the call and abort (a checked build)" OFF)

if(KYR_PORTABILITY_CHECKED)
    target_sources(KYR_Portability PRIVATE ${PROJECT_SOURCE_DIR}/src/Port_ThrChecked.cpp)
    target_compile_definitions(KYR_Portability PUBLIC $<BUILD_INTERFACE:KYR_PORTABILITY_CHECKED=1>)
    message(STATUS "KYR_Portability checked build: caller errors abort with a line naming them")
endif()
