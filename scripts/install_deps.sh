#!/bin/sh
# Installs the Debian packages that building, testing, benchmarking,
# packaging, linting and documenting the library need. Idempotent: it asks
# apt only for what is missing, and runs `apt-get update` at most once.
# Without root it only reports what is missing (and succeeds when nothing is).
set -eu

# Each entry is "package[:command]": when a command is given and found on
# PATH the package counts as present even if dpkg does not list it (a tool
# built by hand, or a container that ships it otherwise).
#
# The cross compilers (each brings its target's C library under
# /usr/<triplet>) serve scripts/cross.sh, which runs their builds under
# qemu-user, and the 32-bit build of scripts/portability.sh (i686). They
# conflict with g++-multilib, which apt removes if it is installed; nothing
# here needs it. spin checks the models of scripts/model_check.sh; clang-query
# finds the atomics that scripts/harness_check.py ties to their harnesses.
#
# scripts/windows.sh builds with the mingw-w64 cross compiler of the POSIX
# threads model (it brings winpthreads and the C++ run-time DLLs) and runs
# the build under 64-bit Wine (wine64 beside the wine front end), with
# GoogleTest compiled from Debian's sources (googletest).
PACKAGES="
cmake:cmake
ninja-build:ninja
g++:g++
clang:clang++
libgtest-dev
googletest
libgmock-dev
libbenchmark-dev
libboost-thread-dev
valgrind:valgrind
pkg-config:pkg-config
git:git
doxygen:doxygen
abigail-tools:abidw
libc++-14-dev
libc++abi-14-dev
g++-i686-linux-gnu:i686-linux-gnu-g++
g++-aarch64-linux-gnu:aarch64-linux-gnu-g++
g++-arm-linux-gnueabihf:arm-linux-gnueabihf-g++
g++-riscv64-linux-gnu:riscv64-linux-gnu-g++
g++-s390x-linux-gnu:s390x-linux-gnu-g++
qemu-user:qemu-aarch64
qemu-user:qemu-arm
qemu-user:qemu-riscv64
qemu-user:qemu-s390x
g++-mingw-w64-x86-64-posix:x86_64-w64-mingw32-g++-posix
wine:wine
wine64
spin:spin
relacy-dev
clang-tidy:clang-tidy
clang-tools:clang-query
clang-format:clang-format
cppcheck:cppcheck
dpkg-dev:dpkg-architecture
gnuplot-nox:gnuplot
python3:python3
"

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# `install_deps.sh demo`: only what scripts/demo.sh needs to build the
# library and its demo with CMake's default generator: a C++ compiler (any
# that answers to c++), CMake and make.
if [ "${1:-}" = demo ]; then
    PACKAGES="g++:c++ cmake:cmake make:make"
fi

missing=""
for entry in $PACKAGES; do
    pkg=${entry%%:*}
    cmd=""
    case $entry in *:*) cmd=${entry#*:} ;; esac
    if installed "$pkg"; then
        continue
    fi
    if [ -n "$cmd" ] && command -v "$cmd" >/dev/null 2>&1; then
        continue
    fi
    missing="$missing $pkg"
done

if [ -z "$missing" ]; then
    echo "install_deps: everything is present"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install_deps: missing:$missing" >&2
    echo "install_deps: run as root to install them" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086  # one word per package
apt-get install -y --no-install-recommends $missing
echo "install_deps: installed$missing"
