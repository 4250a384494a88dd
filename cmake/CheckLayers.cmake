# cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake: the product's folders use only folders of a
# lower layer. Every source of the product (tests, fuzz targets, benchmarks and the test support
# left out) is read for its #include lines; an include that names a header of another folder of a
# higher or the same layer fails, naming the file and the include. docs/README.md shows the same order.
#
# The layers, lowest first. Folders on one line are peers: none may use another.
set(_layers
  "platform"
  "devicefile exchange printing"
  "kernel api appkit hubservice monitor"
  "usbstack mvl testapp setup tray"
  "drvhost driver")
# Folders that hold no product code, or only tests and their support.
set(_not_product bench e2e testsupport man completions packaging)

cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<source tree> -P CheckLayers.cmake")
endif()

set(_level 0)
foreach(_line IN LISTS _layers)
  string(REPLACE " " ";" _folders "${_line}")
  foreach(_folder IN LISTS _folders)
    set(_level_of_${_folder} ${_level})
  endforeach()
  math(EXPR _level "${_level} + 1")
endforeach()

# A folder of the tree with its own CMakeLists.txt is a part of the build: it needs a layer.
file(GLOB _folders RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES true ${SOURCE_DIR}/*)
set(_problems "")
set(_sources "")
foreach(_top IN LISTS _folders)
  if(NOT EXISTS ${SOURCE_DIR}/${_top}/CMakeLists.txt OR _top IN_LIST _not_product)
    continue()
  endif()
  if(NOT DEFINED _level_of_${_top})
    list(APPEND _problems "${_top}/: a folder with no layer in cmake/CheckLayers.cmake")
    continue()
  endif()
  file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
       ${SOURCE_DIR}/${_top}/*.h ${SOURCE_DIR}/${_top}/*.hpp ${SOURCE_DIR}/${_top}/*.c
       ${SOURCE_DIR}/${_top}/*.cpp)
  list(FILTER _files EXCLUDE REGEX "/(tests|fuzz)/")
  list(APPEND _sources ${_files})
endforeach()
foreach(_file IN LISTS _sources)
  string(REGEX REPLACE "/.*" "" _top "${_file}")
  # Each header is found by every tail of its path: "platform/registry.h" and "registry.h" both
  # name platform/include/platform/registry.h.
  string(REPLACE "/" ";" _parts "${_file}")
  list(LENGTH _parts _count)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 1 ${_last})
    list(SUBLIST _parts ${_i} -1 _tail)
    string(REPLACE ";" "/" _tail "${_tail}")
    string(MAKE_C_IDENTIFIER "${_tail}" _key)
    list(APPEND _owners_${_key} ${_top})
  endforeach()
endforeach()

foreach(_file IN LISTS _sources)
  string(REGEX REPLACE "/.*" "" _top "${_file}")
  file(STRINGS ${SOURCE_DIR}/${_file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(_include IN LISTS _includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" _name "${_include}")
    string(MAKE_C_IDENTIFIER "${_name}" _key)
    set(_owners ${_owners_${_key}})
    # Not a header of the product (the system's, a library's), or one of the folder's own.
    if(NOT _owners OR _top IN_LIST _owners)
      continue()
    endif()
    list(REMOVE_DUPLICATES _owners)
    set(_below FALSE)
    foreach(_owner IN LISTS _owners)
      if(DEFINED _level_of_${_owner} AND _level_of_${_owner} LESS _level_of_${_top})
        set(_below TRUE)
      endif()
    endforeach()
    if(NOT _below)
      string(REPLACE ";" ", " _owners "${_owners}")
      list(APPEND _problems "${_file} includes ${_name} of ${_owners}/, not a layer below ${_top}/")
    endif()
  endforeach()
endforeach()

list(LENGTH _sources _checked)
if(_problems)
  message(NOTICE "A folder uses one built on top of it, or beside it:")
  foreach(_problem IN LISTS _problems)
    message(NOTICE "  ${_problem}")
  endforeach()
  message(FATAL_ERROR "The layers are listed in cmake/CheckLayers.cmake and docs/README.md.")
endif()
message(STATUS "${_checked} sources: every include stays within its folder or goes down a layer")
