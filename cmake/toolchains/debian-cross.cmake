# The part every Debian cross toolchain file shares; the including file sets
# CMAKE_SYSTEM_PROCESSOR, LUMO_TARGET_TRIPLET (the GNU triplet of Debian's
# crossbuild-essential-<arch>) and LUMO_QEMU_NAME (the qemu-user program).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${LUMO_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LUMO_TARGET_TRIPLET}-g++)

if(NOT LUMO_SYSROOT AND DEFINED ENV{LUMO_SYSROOT})
  set(LUMO_SYSROOT $ENV{LUMO_SYSROOT})
endif()
# try_compile projects read this file again: hand them the sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMO_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${LUMO_TARGET_TRIPLET})
if(LUMO_SYSROOT)
  get_filename_component(LUMO_SYSROOT ${LUMO_SYSROOT} ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${LUMO_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${LUMO_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      ${LUMO_SYSROOT}/usr/lib/${LUMO_TARGET_TRIPLET}/pkgconfig:${LUMO_SYSROOT}/usr/share/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: the loader and C library of the cross toolchain. The sysroot holds no
# C library (one there would shadow the toolchain's), only the other
# libraries, which the target's loader finds through LD_LIBRARY_PATH (-E).
find_program(LUMO_QEMU ${LUMO_QEMU_NAME})
if(LUMO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_QEMU} -L /usr/${LUMO_TARGET_TRIPLET})
  if(LUMO_SYSROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR
         -E LD_LIBRARY_PATH=${LUMO_SYSROOT}/usr/lib/${LUMO_TARGET_TRIPLET})
  endif()
endif()
