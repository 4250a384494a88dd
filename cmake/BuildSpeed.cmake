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

# kit_precompile_qt(<target>): a GUI library's sources over one Qt header precompiled per tree.
function(kit_precompile_qt target)
  if(NOT VELTRANE_PRECOMPILED_HEADERS)
    return()
  endif()
  if(NOT TARGET kit_qt_pch)
    set(_anchor ${PROJECT_BINARY_DIR}/kit_qt_pch.cpp)
    file(CONFIGURE OUTPUT ${_anchor} CONTENT "// Only made to hold the GUI libraries' precompiled header.\n")
    add_library(kit_qt_pch STATIC EXCLUDE_FROM_ALL ${_anchor})
    target_link_libraries(kit_qt_pch PRIVATE Qt6::Widgets Qt6::PrintSupport)
    target_precompile_headers(kit_qt_pch PRIVATE <QtWidgets/QtWidgets> <QtPrintSupport/QtPrintSupport>)
  endif()
  target_precompile_headers(${target} REUSE_FROM kit_qt_pch)
endfunction()

# Another linker for every link of the tree (mold, lld or gold); empty: the compiler's own.
set(VELTRANE_LINKER "" CACHE STRING "Linker passed as -fuse-ld=")
if(VELTRANE_LINKER)
  add_link_options(-fuse-ld=${VELTRANE_LINKER})
endif()
