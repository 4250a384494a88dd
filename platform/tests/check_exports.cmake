# Checks the dynamic symbol table of LIBRARY (libveltrane_platform.so): every symbol it defines
# belongs to the public API (the platform namespace outside its internal namespaces, its classes'
# type information, and the C calls Vt*), none comes from an internal namespace or from the
# standard library, and the SONAME carries the ABI's major version.
execute_process(COMMAND nm -D --defined-only -C "${LIBRARY}" OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" _nm_lines "${_nm}")
set(_public 0)
set(_bad "")
foreach(_line IN LISTS _nm_lines)
  # "<address> <type> <name>"; absolute version-node symbols carry no code.
  if(NOT _line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    continue()
  endif()
  set(_type "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "@@?[A-Z0-9_]+$" "" _name "${CMAKE_MATCH_2}")  # the version node
  if(_type STREQUAL "A")
    continue()
  endif()
  if(_name MATCHES "(^|[ :])(detail|wire|sqlite|cups|internal)::")
    list(APPEND _bad "${_name}")
  elseif(_name MATCHES "^Vt[A-Z][A-Za-z]+$"
         OR _name MATCHES "^platform::"
         OR _name MATCHES "^(typeinfo|typeinfo name|vtable) for platform::")
    math(EXPR _public "${_public} + 1")
  else()
    list(APPEND _bad "${_name}")
  endif()
endforeach()
if(_bad)
  string(REPLACE ";" "\n  " _list "${_bad}")
  message(FATAL_ERROR "symbols outside the public API are exported:\n  ${_list}")
endif()
# Every entry point of the C API and of each public area is there.
foreach(_needed VtCreateMessageWindow VtGetMessage VtPostMessage VtDestroyWindow
                VtRegisterWindowMessage "platform::lastError()" "platform::machineRoot[abi:cxx11]()"
                "platform::Event::create(" "platform::registry::Key::open("
                "platform::spooler::openPrinter(" "platform::services::startService(")
  string(FIND "${_nm}" "${_needed}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "the public API lacks ${_needed}")
  endif()
endforeach()

execute_process(COMMAND objdump -p "${LIBRARY}" OUTPUT_VARIABLE _dyn RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _dyn MATCHES "SONAME +libveltrane_platform\\.so\\.[0-9]+")
  message(FATAL_ERROR "libveltrane_platform.so has no versioned SONAME")
endif()
message(STATUS "libveltrane_platform.so exports its public API only (${_public} symbols)")
