# Checks the two archives behind the link-time defaults:
#   CORE      defines no weak function and refers weakly to none, so a real
#             definition there is never shadowed by a default (weak objects,
#             V, are C++ inline variables such as the wire constants);
#   DEFAULTS  defines, weakly, exactly the functions in EXPECTED (the list
#             the link names undefined, comma-separated) and no other
#             external symbol.
# Names starting with _Z (C++ inline functions and templates) or __ (the
# compiler's and the sanitizers') are not ours and are skipped.
# Usage: cmake -DNM=nm -DCORE=liblumo.a -DDEFAULTS=liblumo_defaults.a
#              -DEXPECTED=a,b,c -P check_link_defaults.cmake

function(read_symbols archive out)
  execute_process(COMMAND ${NM} ${archive} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${archive} failed")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(syms)
  foreach(l ${lines})
    if(l MATCHES "^[0-9a-fA-F ]* ([A-Za-z]) ([A-Za-z_.$][^ ]*)$")
      set(type ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      if(NOT name MATCHES "^(_Z|__|\\.)")
        list(APPEND syms "${type}:${name}")
      endif()
    endif()
  endforeach()
  set(${out} ${syms} PARENT_SCOPE)
endfunction()

set(errors)

read_symbols(${CORE} core)
foreach(s ${core})
  if(s MATCHES "^[Ww]:(.*)$")
    list(APPEND errors "weak symbol ${CMAKE_MATCH_1} in the core archive: a default belongs in a <module>_defaults.cpp file")
  endif()
endforeach()

read_symbols(${DEFAULTS} defaults)
set(found)
foreach(s ${defaults})
  if(s MATCHES "^W:(.*)$")
    list(APPEND found ${CMAKE_MATCH_1})
  elseif(s MATCHES "^[A-TX-Z]:(.*)$")
    list(APPEND errors "strong symbol ${CMAKE_MATCH_1} in lumo_defaults: mark it LUMO_WEAK")
  endif()
endforeach()
string(REPLACE "," ";" expected "${EXPECTED}")
list(SORT found)
list(REMOVE_DUPLICATES found)
list(SORT expected)
if(NOT found STREQUAL expected)
  list(APPEND errors "lumo_defaults defines [${found}] but the link names [${expected}]")
endif()

list(LENGTH expected n)
if(errors)
  string(REPLACE ";" "\n  " text "${errors}")
  message(FATAL_ERROR "link defaults:\n  ${text}")
endif()
message(STATUS "link defaults: ${n} weak defaults, none in the core archive")
