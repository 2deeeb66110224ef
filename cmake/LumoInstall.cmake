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
# host port and an RPC program include. Everything they pull in is installed
# with them; the rest of include/ stays private to the core.
set(inc ${CMAKE_SOURCE_DIR}/include)
file(GLOB lumo_header_roots
  ${inc}/lumo/rte/*.h ${inc}/lumo/port/*.h ${inc}/mcdr/*.h ${inc}/rpc/*.h)
list(APPEND lumo_header_roots
  ${inc}/lumo/lumo.h ${inc}/lumo/lumo_opts.h ${inc}/lumo/errno.h
  ${inc}/lumo/diag/query.h                 # the monitoring side's requests
  ${inc}/lumo/utils/log.h ${inc}/lumo/utils/weak.h # a port's log levels and defaults
  ${inc}/lumo/utils/mm.h ${inc}/lumo/core/netio/socket.h # started by an RPC program
  ${inc}/lumo/core/netio/utils.h ${inc}/lumo/core/netio/tcp.h)
# The generated units include core headers for the record layouts they
# define; the generators' emitters name them.
foreach(emitter ${CMAKE_SOURCE_DIR}/tools/idlgen/idl_gen.cpp ${CMAKE_SOURCE_DIR}/tools/confgen/conf_emit.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${emitter})
  file(STRINGS ${emitter} lines REGEX "#include \\\\\"[a-z]+/")
  foreach(l ${lines})
    string(REGEX MATCHALL "#include \\\\\"[A-Za-z0-9_/.]+\\.h\\\\\"" found "${l}")
    foreach(f ${found})
      string(REGEX REPLACE "^#include \\\\\"(.*)\\\\\"$" "\\1" f "${f}")
      list(APPEND lumo_header_roots ${inc}/${f})
    endforeach()
  endforeach()
endforeach()

# Closure over quoted includes that resolve inside include/.
set(lumo_installed_headers)
set(queue ${lumo_header_roots})
while(queue)
  list(POP_FRONT queue h)
  if(h IN_LIST lumo_installed_headers)
    continue()
  endif()
  if(NOT EXISTS ${h})
    message(FATAL_ERROR "installed header ${h} does not exist")
  endif()
  list(APPEND lumo_installed_headers ${h})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${h})
  file(STRINGS ${h} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(l ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" f "${l}")
    if(EXISTS ${inc}/${f})
      list(APPEND queue ${inc}/${f})
    endif()
  endforeach()
endwhile()
foreach(h ${lumo_installed_headers})
  file(RELATIVE_PATH rel ${inc} ${h})
  get_filename_component(dir ${rel} DIRECTORY)
  install(FILES ${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/posix_aux/include/lumo_aux
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# ---- libraries and generators ----
set_target_properties(lumo_defaults PROPERTIES EXPORT_NAME defaults)
set_target_properties(lumo_aux PROPERTIES EXPORT_NAME aux)
set_target_properties(lumo_rpc PROPERTIES EXPORT_NAME rpc)
install(TARGETS lumo lumo_defaults lumo_aux lumo_rpc
        EXPORT lumoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT lumoTargets NAMESPACE lumo:: DESTINATION ${LUMO_CMAKE_DIR})
# The generators the build ran: in a cross build those of the build machine,
# which is where the application's build runs them too.
install(PROGRAMS $<TARGET_FILE:idlgen> $<TARGET_FILE:lumo_confgen>
        DESTINATION ${CMAKE_INSTALL_BINDIR})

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
