# A Windows build: where the DLLs go, and the compiler's run-time DLLs
# installed beside the library's.
#
# The library links the C++ run time (libstdc++, libgcc) and winpthreads as
# DLLs, the compiler's default, and never statically into its own DLL:
# exceptions and std::error_code values cross the DLL boundary, and a
# category is compared by its address, so the library and its users must
# share one C++ run time; and a process must have one winpthreads, whose
# thread handles, keys and cancellation the library and its users share.
# docs/building.md gives the details.

# A Windows program finds the DLLs it loads in its own folder first: the
# library, the examples and the tests are built into one.
if(KYR_PORTABILITY_TOP_LEVEL AND NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()

# The run-time DLLs the library needs, as the compiler finds them; empty for
# a compiler that links them statically or does not say where they are.
set(KYR_PORTABILITY_RUNTIME_DLLS "")
if(MINGW)
    foreach(kyr_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${kyr_dll}
            OUTPUT_VARIABLE kyr_dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(IS_ABSOLUTE "${kyr_dll_path}" AND EXISTS "${kyr_dll_path}")
            get_filename_component(kyr_dll_path ${kyr_dll_path} REALPATH)
            list(APPEND KYR_PORTABILITY_RUNTIME_DLLS ${kyr_dll_path})
        else()
            message(WARNING "${CMAKE_CXX_COMPILER} does not find ${kyr_dll}: the installed package will lack it")
        endif()
    endforeach()
endif()
