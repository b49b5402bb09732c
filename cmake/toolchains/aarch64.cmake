# aarch64: aarch64-linux-gnu-g++, tests under qemu-aarch64.
set(KYR_CROSS_TRIPLET aarch64-linux-gnu)
set(KYR_CROSS_PROCESSOR aarch64)
set(KYR_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/Cross.cmake)
