# --help and --version answer and succeed; an unknown argument is a usage error (64) told in words.
foreach(_case "--help;0;Usage: Stationcheck" "--version;0;Stationcheck 1.0" "--frobnicate;64;unknown argument"
              "--screenshot;64;needs the name of the PNG file" "--print-cheque;64;needs the name of a printer"
              "--paper-source;64;needs a number" "--root;64;--root needs a directory")
  list(GET _case 0 _arg)
  list(GET _case 1 _status)
  list(GET _case 2 _text)
  execute_process(COMMAND "${PROGRAM}" ${_arg} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL _status)
    message(FATAL_ERROR "${_arg}: exit ${_rc}, not ${_status}")
  endif()
  string(FIND "${_out}${_err}" "${_text}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "${_arg}: '${_text}' not in: ${_out}${_err}")
  endif()
endforeach()
