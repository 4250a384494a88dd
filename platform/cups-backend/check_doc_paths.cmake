# Run with -DSOURCE=<source tree> -DBUILD=<build tree>. Every path docs/cups.md names is there
# once the kit is built and installed: a file of the source tree, a file of the build tree (its
# build/<tree>/... and build/release/...), or an absolute path of the kit installed with the
# prefix /usr (staged here with DESTDIR, as the Debian package installs it) or of the machine.
set(_doc ${SOURCE}/docs/cups.md)
file(READ ${_doc} _text)
# Paths of the machine's own CUPS server that exist only while it runs.
set(_machine_only /run/cups/cups.sock)

string(RANDOM LENGTH 10 _tag)
set(_stage ${BUILD}/Testing/cups-doc-paths-${_tag})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${_stage} ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr
                RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  file(REMOVE_RECURSE ${_stage})
  message(FATAL_ERROR "cmake --install ${BUILD} --prefix /usr failed: ${_err}")
endif()

string(REGEX MATCHALL "[^] \t\r\n`()\",;[]+" _words "${_text}")
set(_checked 0)
set(_problems "")
foreach(_word IN LISTS _words)
  string(REGEX REPLACE "[.:]+$" "" _path "${_word}")
  if(NOT _path MATCHES "/" OR _path MATCHES "^[a-z]+:" OR _path MATCHES "^/path/to/" OR _path MATCHES "->")
    continue()  # not a path: a URI, an arrow of a diagram, a placeholder
  endif()
  if(_path MATCHES "^build/[^/]+/(.+)$")
    set(_where "${BUILD}/${CMAKE_MATCH_1}")
  elseif(_path MATCHES "<")
    continue()  # a path under a machine root or another placeholder
  elseif(_path MATCHES "^/")
    list(FIND _machine_only "${_path}" _at)
    if(NOT _at EQUAL -1)
      continue()
    endif()
    set(_where "${_stage}${_path}")
    if(NOT EXISTS "${_where}")
      set(_where "${_path}")
    endif()
  else()
    string(REGEX REPLACE "/.*" "" _top "${_path}")
    if(NOT IS_DIRECTORY "${SOURCE}/${_top}")
      continue()  # words such as "on/off"
    endif()
    set(_where "${SOURCE}/${_path}")
  endif()
  math(EXPR _checked "${_checked} + 1")
  if(NOT EXISTS "${_where}")
    string(APPEND _problems "docs/cups.md names ${_path}, which is not there (${_where})\n")
  endif()
endforeach()

# The backend is installed owner-only, as the page says.
execute_process(COMMAND stat -c %a ${_stage}/usr/lib/cups/backend/veltrane OUTPUT_VARIABLE _mode
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _mode STREQUAL "700")
  string(APPEND _problems "the installed backend has the mode ${_mode}, not 700\n")
endif()
file(REMOVE_RECURSE ${_stage})
if(_checked LESS 5)
  string(APPEND _problems "only ${_checked} paths found in docs/cups.md: the reading of the page is broken\n")
endif()
if(NOT _problems STREQUAL "")
  message(FATAL_ERROR "${_problems}")
endif()
message(STATUS "${_checked} paths of docs/cups.md are there")
