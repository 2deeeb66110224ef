# Cross build for armhf (arm-linux-gnueabihf) with Debian's crossbuild-essential-armhf:
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake \
#         -DLUMO_SYSROOT=<dir> -DLUMO_IDLGEN=<host idlgen> -DLUMO_CONFGEN=<host lumo_confgen>
# LUMO_SYSROOT (or the environment variable of that name) is a directory
# holding the target's libraries as unpacked from its Debian packages
# (tools/install-deps makes build/sysroot/armhf). Without it, target libraries
# are looked up under /usr/arm-linux-gnueabihf only. Programs run under qemu-arm with
# the cross toolchain's C library, so tests and try-runs work on the host.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LUMO_TARGET_TRIPLET arm-linux-gnueabihf)
set(LUMO_QEMU_NAME qemu-arm)

# g++ notes that the passing of some aggregates changed in GCC 7.1: only an
# ABI note for code mixed with objects of GCC 6 and older.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
