# kit_add_tests(<dir> LIBS <libs...> [LONG <names...>]): every <name>_test.cpp in <dir> becomes
# the test program <prefix>_<name>_test, its cases registered with CTest one by one (each runs in
# its own process, so every case can make its own machine root). The cases of the LONG programs
# start first: on a fresh tree CTest knows no case's time and would start them last.
function(kit_add_tests prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS;EXTRA_SOURCES;LONG" ${ARGN})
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
    kit_quicken_test_program(${_target} TEST_SOURCES ${_src})
    set(_cost 0)
    if(_name IN_LIST ARG_LONG)
      set(_cost 100)
    endif()
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout} COST ${_cost})
  endforeach()
endfunction()

# The test command's build switches for a test program (cmake/BuildSpeed.cmake). Quick test
# programs: the test's own sources are compiled unoptimised. Precompiled headers: those sources
# take GoogleTest and GoogleMock from a header precompiled once per tree (kit_test_pch; with
# Qt's Widgets and Test for the GUI tests, kit_gui_test_pch). Product sources compiled into a
# test keep the tree's flags and parse their own headers.
function(kit_quicken_test_program target)
  cmake_parse_arguments(ARG "GUI" "" "TEST_SOURCES" ${ARGN})
  set(_quick "")
  if(VELTRANE_QUICK_TEST_PROGRAMS)
    set(_quick -O0)
  endif()
  set(_own_sources ${ARG_TEST_SOURCES})
  if(ARG_GUI)
    # Every source of a GUI test is its own. QtTest names each folder's directories in macros,
    # which a header precompiled in another folder refuses; no test finds its data by them.
    target_compile_options(${target} PRIVATE ${_quick})
    if(VELTRANE_PRECOMPILED_HEADERS)
      target_compile_options(${target} PRIVATE -UQT_TESTCASE_BUILDDIR -UQT_TESTCASE_SOURCEDIR)
      # The moc sources of a test are empty: loading the header would cost more than it saves.
      set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  elseif(_quick)
    set_source_files_properties(${_own_sources} PROPERTIES COMPILE_OPTIONS ${_quick})
  endif()
  if(NOT VELTRANE_PRECOMPILED_HEADERS)
    return()
  endif()
  set(_pch kit_test_pch)
  if(ARG_GUI)
    set(_pch kit_gui_test_pch)
  endif()
  set(_libraries GTest::gtest GTest::gtest_main GTest::gmock)
  set(_headers <gtest/gtest.h> <gmock/gmock.h>)
  set(_options ${_quick})
  if(ARG_GUI)
    list(APPEND _libraries Qt6::Widgets Qt6::PrintSupport Qt6::Test)
    list(APPEND _headers <QtTest/QTest> <QtWidgets/QtWidgets>)
    list(APPEND _options -UQT_TESTCASE_BUILDDIR -UQT_TESTCASE_SOURCEDIR)
  endif()
  kit_pch_anchor(${_pch} FOR_PROGRAMS LIBRARIES ${_libraries} HEADERS ${_headers} OPTIONS ${_options})
  if(NOT ARG_GUI)
    get_target_property(_sources ${target} SOURCES)
    foreach(_source ${_sources})
      if(NOT _source IN_LIST _own_sources AND NOT _source MATCHES "^\\$<")
        set_source_files_properties(${_source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_pch})
endfunction()
