# KYR_PORTABILITY_SANITIZE=address builds everything with AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer; =thread with ThreadSanitizer.
# Either way a report ends the process (no recovery), so a test that provokes
# one fails.

if(KYR_PORTABILITY_SANITIZE STREQUAL "address")
    set(kyr_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(KYR_PORTABILITY_SANITIZE STREQUAL "thread")
    set(kyr_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KYR_PORTABILITY_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KYR_PORTABILITY_SANITIZE must be empty, address or thread")
endif()

if(kyr_sanitize_flags)
    add_compile_options(${kyr_sanitize_flags})
    add_link_options(${kyr_sanitize_flags})
endif()
