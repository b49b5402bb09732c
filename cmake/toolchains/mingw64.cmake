# Windows x86-64: Debian's mingw-w64 cross compiler with the POSIX threads
# model (winpthreads), and the tests run under Wine.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw64.cmake
#
# The compiler's run-time DLLs (libstdc++, libgcc, winpthreads) are found
# through the compiler itself and handed to the Wine wrapper, which puts
# their folders on Wine's search path; the library installs copies beside
# its own DLL (docs/building.md says why it links them shared).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KYR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KYR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KYR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KYR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KYR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The folders of the run-time DLLs, as the compiler finds them.
set(KYR_MINGW_RUNTIME_DLLS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
set(kyr_dll_dirs "")
foreach(dll ${KYR_MINGW_RUNTIME_DLLS})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE kyr_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${kyr_dll}" AND EXISTS "${kyr_dll}")
        get_filename_component(kyr_dll_dir ${kyr_dll} DIRECTORY)
        get_filename_component(kyr_dll_dir ${kyr_dll_dir} REALPATH)
        list(APPEND kyr_dll_dirs ${kyr_dll_dir})
    endif()
endforeach()
list(REMOVE_DUPLICATES kyr_dll_dirs)
set(kyr_wine_arguments "")
foreach(dir ${kyr_dll_dirs})
    list(APPEND kyr_wine_arguments --dll-dir ${dir})
endforeach()

# Every test executable, example and configure-time run goes through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${kyr_wine_arguments})
