# Shared part of the cross toolchains: Debian's cross compiler for
# KYR_CROSS_TRIPLET, its libraries under /usr/<triplet>, and the tests run
# under qemu-user with that directory as the emulated root.
#
# Included by one small file per architecture, which sets KYR_CROSS_TRIPLET,
# KYR_CROSS_PROCESSOR and KYR_CROSS_QEMU.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KYR_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${KYR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KYR_CROSS_TRIPLET}-g++)

set(KYR_CROSS_SYSROOT /usr/${KYR_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KYR_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test executable and example runs under the emulator; -L makes the
# target's dynamic loader and C library the ones it finds.
find_program(KYR_CROSS_QEMU_PROGRAM ${KYR_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KYR_CROSS_QEMU_PROGRAM} -L ${KYR_CROSS_SYSROOT})
