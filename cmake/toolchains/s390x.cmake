# Cross build for s390x (s390x-linux-gnu) with Debian's crossbuild-essential-s390x:
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x.cmake \
#         -DLUMO_SYSROOT=<dir> -DLUMO_IDLGEN=<host idlgen> -DLUMO_CONFGEN=<host lumo_confgen>
# LUMO_SYSROOT (or the environment variable of that name) is a directory
# holding the target's libraries as unpacked from its Debian packages
# (tools/install-deps makes build/sysroot/s390x). Without it, target libraries
# are looked up under /usr/s390x-linux-gnu only. Programs run under qemu-s390x with
# the cross toolchain's C library, so tests and try-runs work on the host.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(LUMO_TARGET_TRIPLET s390x-linux-gnu)
set(LUMO_QEMU_NAME qemu-s390x)

include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
