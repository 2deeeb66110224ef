# Keeps the core host-independent: it reaches the operating system only
# through the port headers (include/lumo/port). Flags, in the core's files,
#  - includes of host headers (threads, sockets, clocks, descriptors, signals,
#    the event library, the C++ thread and clock headers, streams),
#  - includes of the POSIX host's own headers,
#  - console and file output (printf, puts, fprintf, fflush, std::cout, ...);
#    formatting into a buffer (snprintf, vsnprintf) is allowed.
#
#   cmake -DROOT=<source dir> [-DSTAMP=<file>] -P check-host-includes.cmake
# scans the core's folders and fails listing every finding; on success it
# touches STAMP. include() it to use lumo_host_check_text() alone.

set(LUMO_HOST_HEADERS
    "pthread\\.h" "unistd\\.h" "sys/[^>]*" "arpa/[^>]*" "netinet/[^>]*" "net/[^>]*"
    "netdb\\.h" "ifaddrs\\.h" "poll\\.h" "fcntl\\.h" "signal\\.h" "csignal" "sched\\.h"
    "semaphore\\.h" "time\\.h" "ctime" "errno\\.h" "cerrno" "dlfcn\\.h" "termios\\.h"
    "event2/[^>]*" "event\\.h" "windows\\.h" "winsock2\\.h" "ws2tcpip\\.h"
    "thread" "mutex" "shared_mutex" "condition_variable" "future" "chrono"
    "iostream" "fstream")
string(JOIN "|" _lumo_host_alt ${LUMO_HOST_HEADERS})
set(LUMO_HOST_INCLUDE_RE "\n[ \t]*#[ \t]*include[ \t]*<(${_lumo_host_alt})>")
set(LUMO_HOST_PRIVATE_RE "\n[ \t]*#[ \t]*include[ \t]*\"[^\"]*(adapter_socket|lumo_adapter_|lumo_aux/|adapter/)[^\"]*\"")
set(LUMO_HOST_CALL_RE
    "[^A-Za-z0-9_](printf|vprintf|puts|putchar|fputs|fputc|fprintf|vfprintf|fflush|fwrite|fopen|freopen|perror|setvbuf|getchar|fgets|scanf)[ \t]*\\(|std::(cout|cerr|clog)")

# Findings of one text (source code) in OUT, empty when clean.
function(lumo_host_check_text text out)
  set(found)
  string(REGEX MATCHALL "${LUMO_HOST_INCLUDE_RE}" inc "\n${text}")
  string(REGEX MATCHALL "${LUMO_HOST_PRIVATE_RE}" priv "\n${text}")
  # calls are looked for outside comments
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " code "\n${text}")
  string(REGEX REPLACE "//[^\n]*" "" code "${code}")
  string(REGEX MATCHALL "${LUMO_HOST_CALL_RE}" calls "${code}")
  foreach(m IN LISTS inc priv calls)
    string(STRIP "${m}" m)
    list(APPEND found "${m}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT ROOT)
    message(FATAL_ERROR "usage: cmake -DROOT=<source dir> [-DSTAMP=<file>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  set(globs)
  foreach(dir include src/core src/mcdr src/rte gen)
    foreach(ext c cpp h hpp)
      list(APPEND globs "${ROOT}/${dir}/*.${ext}")
    endforeach()
  endforeach()
  file(GLOB_RECURSE files ${globs})
  list(SORT files)
  set(bad 0)
  foreach(f IN LISTS files)
    file(READ "${f}" text)
    lumo_host_check_text("${text}" found)
    foreach(m IN LISTS found)
      file(RELATIVE_PATH rel "${ROOT}" "${f}")
      message(NOTICE "${rel}: reaches the host directly: ${m}")
      math(EXPR bad "${bad} + 1")
    endforeach()
  endforeach()
  if(bad GREATER 0)
    message(FATAL_ERROR "${bad} direct host use(s) in host-independent code; use include/lumo/port")
  endif()
  list(LENGTH files n)
  message(STATUS "host check: ${n} files clean")
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
endif()
