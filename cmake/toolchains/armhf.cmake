# armhf: arm-linux-gnueabihf-g++, tests under qemu-arm.
set(KYR_CROSS_TRIPLET arm-linux-gnueabihf)
set(KYR_CROSS_PROCESSOR arm)
set(KYR_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/Cross.cmake)
