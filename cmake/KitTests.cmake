# kit_add_tests(<dir> LIBS <libs...>): every <name>_test.cpp in <dir> becomes the test program
# <prefix>_<name>_test, its cases registered with CTest one by one (each runs in its own process,
# so every case can make its own machine root).
function(kit_add_tests prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  # The limit only catches a hang: a case that starts many processes (a thousand connections of
  # ended threads) takes a minute or two on a loaded two-core machine, several times that under a
  # sanitizer.
  set(_timeout 300)
  if(VELTRANE_SANITIZE)
    set(_timeout 600)
  endif()
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_target ${prefix}_${_name})
    add_executable(${_target} ${_src} ${ARG_EXTRA_SOURCES})
    target_link_libraries(${_target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout})
  endforeach()
endfunction()
