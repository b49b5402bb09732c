# riscv64: riscv64-linux-gnu-g++, tests under qemu-riscv64.
set(KYR_CROSS_TRIPLET riscv64-linux-gnu)
set(KYR_CROSS_PROCESSOR riscv64)
set(KYR_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/Cross.cmake)
