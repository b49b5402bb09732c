# s390x: s390x-linux-gnu-g++, tests under qemu-s390x.
set(KYR_CROSS_TRIPLET s390x-linux-gnu)
set(KYR_CROSS_PROCESSOR s390x)
set(KYR_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/Cross.cmake)
