# The build-time generators for an application built against the installed
# package. They run on the build machine: the package's bin/ holds the ones
# its own build ran; LUMO_IDLGEN and LUMO_CONFGEN name others (say, a native
# install's, when the package's were built for the target).
set(LUMO_IDLGEN "" CACHE FILEPATH "idlgen to run at build time (empty: the package's)")
set(LUMO_CONFGEN "" CACHE FILEPATH "lumo_confgen to run at build time (empty: the package's)")

function(_lumo_generator var target override)
  if(override)
    set(${var} ${override} PARENT_SCOPE)
  else()
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
  endif()
endfunction()

# lumo_add_idl(<target> <file.idl>...)
#
# Generates the type plug-ins <name>Plugin.h and <name>Plugin.cpp of each IDL
# file at build time and adds them to <target>, whose sources then
# #include "<name>Plugin.h". The IDL files' directories are remembered for
# lumo_add_configuration() of the same target, so call this first.
function(lumo_add_idl target)
  _lumo_generator(idlgen lumo::idlgen "${LUMO_IDLGEN}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/lumo_idl/${target})
  file(MAKE_DIRECTORY ${out})
  foreach(idl ${ARGN})
    get_filename_component(idl_abs ${idl} ABSOLUTE)
    get_filename_component(name ${idl_abs} NAME_WE)
    get_filename_component(dir ${idl_abs} DIRECTORY)
    set(base ${name}Plugin)
    add_custom_command(
      OUTPUT ${out}/${base}.h ${out}/${base}.cpp
      COMMAND ${idlgen} ${idl_abs} ${out} ${base}
      DEPENDS ${idlgen} ${idl_abs}
      COMMENT "Generating type plug-ins ${base}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out}/${base}.h ${out}/${base}.cpp)
    set_property(TARGET ${target} APPEND PROPERTY LUMO_IDL_DIRS ${dir})
  endforeach()
  target_include_directories(${target} PRIVATE ${out})
endfunction()

# lumo_add_configuration(<target> <file.xml> [INCLUDE_ONLY] [IDL_DIRS dirs...]
#                        [DEPENDS files...])
#
# Generates the static configuration <name>.h and <name>.cpp from <file.xml>
# (name: the file's name without extension) at build time and adds them to
# <target>, whose sources then #include "<name>.h". IDL files named in the XML
# are looked up beside it, then in IDL_DIRS, then in the directories of the
# target's lumo_add_idl() files. INCLUDE_ONLY generates the unit without
# compiling it into the target. DEPENDS lists generated IDL files.
function(lumo_add_configuration target xml)
  cmake_parse_arguments(ARG "INCLUDE_ONLY" "" "IDL_DIRS;DEPENDS" ${ARGN})
  _lumo_generator(confgen lumo::confgen "${LUMO_CONFGEN}")
  get_filename_component(xml_abs ${xml} ABSOLUTE)
  get_filename_component(base ${xml_abs} NAME_WE)
  get_target_property(idl_dirs ${target} LUMO_IDL_DIRS)
  if(NOT idl_dirs)
    set(idl_dirs)
  endif()
  set(idl_args)
  foreach(d ${ARG_IDL_DIRS} ${idl_dirs})
    get_filename_component(d ${d} ABSOLUTE)
    list(APPEND idl_args --idl-dir ${d})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/lumo_config/${target})
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/${base}.h ${out}/${base}.cpp
    COMMAND ${confgen} ${idl_args} --depfile ${out}/${base}.d ${xml_abs} ${out} ${base}
    DEPENDS ${confgen} ${xml_abs} ${ARG_DEPENDS}
    DEPFILE ${out}/${base}.d
    COMMENT "Generating the configuration ${base} of ${target}"
    VERBATIM)
  target_include_directories(${target} PRIVATE ${out})
  target_sources(${target} PRIVATE ${out}/${base}.h ${out}/${base}.cpp)
  if(ARG_INCLUDE_ONLY)
    set_source_files_properties(${out}/${base}.cpp TARGET_DIRECTORY ${target}
                                PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endfunction()
