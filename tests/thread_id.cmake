# Thread identifiers: printing and comparing. What a printed number is
# depends on the platform path: the kernel's thread id on Linux (label
# linux-number), the Windows thread id on Windows, a number the library
# assigns on the portable path.
kyr_add_test(NAME test_thread_id SOURCES test_thread_id.cpp LABELS threads)
if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "linux")
    kyr_add_test(NAME test_thread_number_linux SOURCES test_thread_number_linux.cpp LABELS threads linux-number)
elseif(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "windows")
    kyr_add_test(NAME test_thread_number_windows SOURCES test_thread_number_windows.cpp LABELS threads)
else()
    kyr_add_test(NAME test_thread_number_posix SOURCES test_thread_number_posix.cpp LABELS threads)
endif()
