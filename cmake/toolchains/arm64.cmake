# Cross build for arm64 (aarch64-linux-gnu) with Debian's crossbuild-essential-arm64:
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake \
#         -DLUMO_SYSROOT=<dir> -DLUMO_IDLGEN=<host idlgen> -DLUMO_CONFGEN=<host lumo_confgen>
# LUMO_SYSROOT (or the environment variable of that name) is a directory
# holding the target's libraries as unpacked from its Debian packages
# (tools/install-deps makes build/sysroot/arm64). Without it, target libraries
# are looked up under /usr/aarch64-linux-gnu only. Programs run under qemu-aarch64 with
# the cross toolchain's C library, so tests and try-runs work on the host.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LUMO_TARGET_TRIPLET aarch64-linux-gnu)
set(LUMO_QEMU_NAME qemu-aarch64)

include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
