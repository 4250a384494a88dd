# --help and --version answer and succeed; a wrong argument is a usage error (64) told in words.
foreach(_case "--help;0;Usage: Hubscope" "--version;0;Hubscope 1.2.2" "--frobnicate;64;unknown argument"
              "--screenshot;64;needs the name of the PNG file" "--log;64;needs the name of the log file"
              "--select@x;64;--select needs --screenshot"
              "--root;64;--root needs a directory" "--refresh@--log@x;64;--refresh goes alone")
  list(GET _case 0 _args)
  string(REPLACE "@" ";" _args "${_args}")
  list(GET _case 1 _status)
  list(GET _case 2 _text)
  execute_process(COMMAND "${PROGRAM}" ${_args} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL _status)
    message(FATAL_ERROR "${_args}: exit ${_rc}, not ${_status}")
  endif()
  string(FIND "${_out}${_err}" "${_text}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "${_args}: '${_text}' not in: ${_out}${_err}")
  endif()
endforeach()
