# Switches that make the test command's trees build faster (docs/build.md gives what each
# saves). All are off by default: a user's build stays a plain CMake build with any compiler.

# Line tables are all a sanitizer report, a backtrace or a profile needs; full debug
# information costs a quarter of the compile time and most of the link.
option(VELTRANE_LINE_TABLES_ONLY "Debug information as line tables only (-g1)" OFF)
if(VELTRANE_LINE_TABLES_ONLY)
  foreach(_lang C CXX)
    foreach(_config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${_lang}_FLAGS_${_config}
             "${CMAKE_${_lang}_FLAGS_${_config}}")
    endforeach()
  endforeach()
endif()

# The test programs' own sources are compiled unoptimised; the product code they test keeps
# the tree's optimisation.
option(VELTRANE_QUICK_TEST_PROGRAMS "Compile the test programs' own sources unoptimised" OFF)

# Headers precompiled once per tree: GoogleTest and GoogleMock for the tests, Qt for the GUI
# tests and the GUI libraries. A precompiled header is included into every source, so it hides
# an include a source forgets: the test command keeps one tree without them.
option(VELTRANE_PRECOMPILED_HEADERS "Precompile GoogleTest, GoogleMock and Qt headers" OFF)

# kit_pch_anchor(<name> [FOR_PROGRAMS] LIBRARIES <libs...> HEADERS <headers...> [OPTIONS <flags...>]):
# a target made only to hold a header precompiled once per tree, which other targets reuse. Its
# kind follows its users' (programs are compiled -fPIE, libraries -fPIC), or the header is
# refused. Made once; later calls with the same name do nothing.
function(kit_pch_anchor name)
  cmake_parse_arguments(ARG "FOR_PROGRAMS" "" "LIBRARIES;HEADERS;OPTIONS" ${ARGN})
  if(TARGET ${name})
    return()
  endif()
  set(_anchor ${PROJECT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${_anchor} CONTENT "// Only made to hold a precompiled header.\n")
  if(ARG_FOR_PROGRAMS)
    add_executable(${name} EXCLUDE_FROM_ALL ${_anchor})
  else()
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${_anchor})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# kit_precompile_qt(<target>): a GUI library's sources over one Qt header precompiled per tree.
function(kit_precompile_qt target)
  if(NOT VELTRANE_PRECOMPILED_HEADERS)
    return()
  endif()
  kit_pch_anchor(kit_qt_pch LIBRARIES Qt6::Widgets Qt6::PrintSupport
                 HEADERS <QtWidgets/QtWidgets> <QtPrintSupport/QtPrintSupport>)
  target_precompile_headers(${target} REUSE_FROM kit_qt_pch)
endfunction()

# Another linker for every link of the tree (mold, lld or gold); empty: the compiler's own.
set(VELTRANE_LINKER "" CACHE STRING "Linker passed as -fuse-ld=")
if(VELTRANE_LINKER)
  add_link_options(-fuse-ld=${VELTRANE_LINKER})
endif()
