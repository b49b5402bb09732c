# The fault sweep fails each native call of each workload in turn. A failed
# mutex initialisation leaves a mutex without mutual exclusion by design, so
# ThreadSanitizer would report the injected fault's consequences rather than
# the library's: the sweep runs in the optimized and AddressSanitizer builds.
if(NOT KYR_PORTABILITY_SANITIZE STREQUAL "thread")
    kyr_add_test(NAME test_fault_sweep SOURCES test_fault_sweep.cpp LABELS sweep)
endif()
