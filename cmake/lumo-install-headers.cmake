# Run by `cmake --install`: installs the header roots and every header of
# include/ they include, directly or not. Scanned at install time, so a new
# #include is followed without configuring again.
# In: LUMO_INC (the tree's include/), LUMO_HEADER_ROOTS (paths below it),
#     LUMO_EMITTERS (generator sources whose emitted #include lines are roots
#     too: the generated units' record layouts), LUMO_INCLUDEDIR.
cmake_policy(VERSION 3.25) # the install script starts with the oldest policies
block()
set(queue ${LUMO_HEADER_ROOTS})
foreach(emitter ${LUMO_EMITTERS})
  # lines such as  << "#include \"lumo/core/cdr/helpers.h\"\n"
  file(STRINGS ${emitter} lines REGEX "#include \\\\\"[a-z]+/")
  foreach(l ${lines})
    string(REGEX MATCHALL "#include \\\\\"[A-Za-z0-9_/.]+\\.h\\\\\"" found "${l}")
    foreach(f ${found})
      string(REGEX REPLACE "^#include \\\\\"(.*)\\\\\"$" "\\1" f "${f}")
      list(APPEND queue ${f})
    endforeach()
  endforeach()
endforeach()

set(done)
while(queue)
  list(POP_FRONT queue h)
  if(h IN_LIST done)
    continue()
  endif()
  if(NOT EXISTS ${LUMO_INC}/${h})
    message(FATAL_ERROR "header to install ${h} is not in ${LUMO_INC}")
  endif()
  list(APPEND done ${h})
  file(STRINGS ${LUMO_INC}/${h} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(l ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" f "${l}")
    if(EXISTS ${LUMO_INC}/${f})
      list(APPEND queue ${f})
    endif()
  endforeach()
endwhile()

list(SORT done)
foreach(h ${done})
  get_filename_component(dir ${h} DIRECTORY)
  file(INSTALL ${LUMO_INC}/${h} DESTINATION ${CMAKE_INSTALL_PREFIX}/${LUMO_INCLUDEDIR}/${dir})
endforeach()
endblock()
