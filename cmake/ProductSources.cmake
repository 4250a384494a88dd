# What the product is, for the checks that read its sources (cmake/CheckLayers.cmake,
# cmake/SourceChecks.cmake): every top folder with a CMakeLists.txt except those below, and in
# them every C and C++ source and header outside tests/ and fuzz/.
#
# The layers, lowest first. Folders on one line are peers: none may use another.
set(KIT_LAYERS
  "platform"
  "devicefile exchange printing"
  "kernel api appkit hubservice monitor"
  "usbstack mvl testapp setup tray"
  "drvhost driver")
# Folders that hold no product code, or only tests and their support.
set(KIT_NOT_PRODUCT bench e2e testsupport man completions packaging)

# kit_product_folders(<out> <source dir>): the top folders that hold product code.
function(kit_product_folders out source_dir)
  file(GLOB _folders RELATIVE ${source_dir} LIST_DIRECTORIES true ${source_dir}/*)
  set(_product "")
  foreach(_top IN LISTS _folders)
    if(EXISTS ${source_dir}/${_top}/CMakeLists.txt AND NOT _top IN_LIST KIT_NOT_PRODUCT)
      list(APPEND _product ${_top})
    endif()
  endforeach()
  set(${out} ${_product} PARENT_SCOPE)
endfunction()

# kit_product_sources(<out> <source dir> <folder>): the folder's product sources, relative to
# the source dir.
function(kit_product_sources out source_dir folder)
  set(_again "")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(_again CONFIGURE_DEPENDS)  # a configured tree looks again at each build
  endif()
  file(GLOB_RECURSE _files RELATIVE ${source_dir} LIST_DIRECTORIES false ${_again}
       ${source_dir}/${folder}/*.h ${source_dir}/${folder}/*.hpp ${source_dir}/${folder}/*.c
       ${source_dir}/${folder}/*.cpp)
  list(FILTER _files EXCLUDE REGEX "/(tests|fuzz)/")
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
