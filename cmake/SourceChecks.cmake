# The product's sources checked by clang's own tools, as tests of the tree that turns this on
# (the test command's optimised tree, built with clang): clang-format --dry-run -Werror
# with .clang-format, and clang-tidy with .clang-tidy (functions within 80 lines among others)
# on every product source, one test per top folder so that CTest runs them side by side. What the
# product is: cmake/ProductSources.cmake.
option(VELTRANE_SOURCE_CHECKS "Check the product's sources with clang-tidy and clang-format" OFF)
if(NOT VELTRANE_SOURCE_CHECKS)
  return()
endif()
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
find_program(VELTRANE_CLANG_TIDY NAMES clang-tidy-14 clang-tidy REQUIRED)
find_program(VELTRANE_CLANG_FORMAT NAMES clang-format-14 clang-format REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/ProductSources.cmake)
kit_product_folders(_product_folders ${PROJECT_SOURCE_DIR})

# Headers are checked where a product source includes them, never the build tree's generated ones.
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" _source_regex "${PROJECT_SOURCE_DIR}")
list(JOIN _product_folders "|" _folder_regex)
set(_header_filter "^${_source_regex}/(${_folder_regex})/")
set(_all_sources "")
foreach(_folder ${_product_folders})
  kit_product_sources(_sources ${PROJECT_SOURCE_DIR} ${_folder})
  list(APPEND _all_sources ${_sources})
  set(_compiled ${_sources})
  list(FILTER _compiled INCLUDE REGEX "\\.(cpp|c)$")
  if(_compiled)
    add_test(NAME source_tidy_${_folder}
             COMMAND ${VELTRANE_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet --warnings-as-errors=*
                     --header-filter=${_header_filter}
                     ${_compiled}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    # Parsing is most of it: the longest of the tests, started first.
    set_tests_properties(source_tidy_${_folder} PROPERTIES COST 50 TIMEOUT 900)
  endif()
endforeach()
add_test(NAME source_format
         COMMAND ${VELTRANE_CLANG_FORMAT} --dry-run -Werror ${_all_sources}
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
