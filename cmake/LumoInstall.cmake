# What `cmake --install` puts: the libraries, the headers an application, its
# generated units and a host port need, the two generators, the CMake package
# (find_package(lumo CONFIG)) and lumo.pc. Included at the end of the
# top-level list file, once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LUMO_PACKAGE_VERSION 0.1.0)
set(LUMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lumo)

# ---- headers ----
# Roots: what an application, the generated type and configuration units, a
# host port and an RPC program include. They are installed with every header
# they include; the rest of include/ stays private to the core.
set(lumo_header_roots
  lumo/lumo.h lumo/lumo_opts.h lumo/errno.h
  lumo/diag/query.h                # the monitoring side's requests
  lumo/utils/log.h lumo/utils/weak.h # a port's log levels and defaults
  lumo/utils/mm.h lumo/core/netio/socket.h lumo/core/netio/utils.h
  lumo/core/netio/tcp.h)           # what an RPC program starts
set(lumo_header_dirs lumo/rte lumo/port mcdr rpc)
if(TARGET lumo_security)
  list(APPEND lumo_header_dirs lumo/security) # the security module's interface
endif()
foreach(dir ${lumo_header_dirs})
  file(GLOB hs RELATIVE ${CMAKE_SOURCE_DIR}/include CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/include/${dir}/*.h)
  list(APPEND lumo_header_roots ${hs})
endforeach()
install(CODE "
  set(LUMO_INC \"${CMAKE_SOURCE_DIR}/include\")
  set(LUMO_HEADER_ROOTS \"${lumo_header_roots}\")
  set(LUMO_EMITTERS \"${CMAKE_SOURCE_DIR}/tools/idlgen/idl_gen.cpp;${CMAKE_SOURCE_DIR}/tools/confgen/conf_emit.cpp\")
  set(LUMO_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/lumo-install-headers.cmake\")")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/posix_aux/include/lumo_aux
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# ---- libraries and generators ----
set_target_properties(lumo_defaults PROPERTIES EXPORT_NAME defaults)
set_target_properties(lumo_aux PROPERTIES EXPORT_NAME aux)
set_target_properties(lumo_rpc PROPERTIES EXPORT_NAME rpc)
set(lumo_installed_libs lumo lumo_defaults lumo_aux lumo_rpc)
# The security module, when built: linked before the core, as its
# definitions replace the core's defaults; it brings OpenSSL's libcrypto.
set(LUMO_PACKAGE_SECURITY OFF)
if(TARGET lumo_security)
  set_target_properties(lumo_security PROPERTIES EXPORT_NAME security)
  list(APPEND lumo_installed_libs lumo_security)
  set(LUMO_PACKAGE_SECURITY ON)
endif()
install(TARGETS ${lumo_installed_libs}
        EXPORT lumoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT lumoTargets NAMESPACE lumo:: DESTINATION ${LUMO_CMAKE_DIR})
# The generators the build ran: in a cross build those of the build machine,
# which is where the application's build runs them too.
install(PROGRAMS $<TARGET_FILE:idlgen> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME idlgen)
install(PROGRAMS $<TARGET_FILE:lumo_confgen> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME lumo_confgen)

# ---- CMake package ----
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/lumo-config.cmake.in
  ${CMAKE_BINARY_DIR}/lumo-config.cmake INSTALL_DESTINATION ${LUMO_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/lumo-config-version.cmake
  VERSION ${LUMO_PACKAGE_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/lumo-config.cmake ${CMAKE_BINARY_DIR}/lumo-config-version.cmake
              ${CMAKE_SOURCE_DIR}/cmake/lumo-generators.cmake
        DESTINATION ${LUMO_CMAKE_DIR})

# Toolchain files of the target architectures, for the application's own
# cross build.
file(GLOB lumo_toolchains CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/toolchains/*.cmake)
if(lumo_toolchains)
  install(FILES ${lumo_toolchains} DESTINATION ${CMAKE_INSTALL_DATADIR}/lumo/toolchains)
endif()

# ---- pkg-config ----
# Relocatable: the prefix is found from the file's own place.
file(RELATIVE_PATH LUMO_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" LUMO_PC_PREFIX "${LUMO_PC_PREFIX}")
list(TRANSFORM LUMO_LINK_DEFAULTS PREPEND "-Wl,--undefined=" OUTPUT_VARIABLE lumo_pc_undefined)
list(JOIN lumo_pc_undefined " " LUMO_PC_UNDEFINED)
configure_file(${CMAKE_SOURCE_DIR}/cmake/lumo.pc.in ${CMAKE_BINARY_DIR}/lumo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lumo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
