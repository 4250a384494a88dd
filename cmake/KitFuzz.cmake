# kit_add_fuzz(<target> SOURCES <files...> [INCLUDES <dirs...>] [LIBS <libs...>] RUNS <n>
#              MAX_LEN <bytes> [CORPUS <folder>]): a libFuzzer program built with ASan and UBSan,
# and a bounded run over its committed seed corpus (default `corpus`) as a test. New inputs go to
# the build tree, never into the committed corpus. Every fuzz program belongs to the `fuzzers`
# target. The product's libraries that a fuzz program links are built with the tree's flags.
function(kit_add_fuzz target)
  cmake_parse_arguments(ARG "" "RUNS;MAX_LEN;CORPUS" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS corpus)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(fuzzers ${target})

  set(_found ${CMAKE_CURRENT_BINARY_DIR}/${ARG_CORPUS}-found)
  file(MAKE_DIRECTORY ${_found})
  add_test(NAME ${target}
    COMMAND ${target} -runs=${ARG_RUNS} -max_len=${ARG_MAX_LEN} ${_found}
            ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
endfunction()
