# One sanitizer set per build tree (see scripts/test.sh).
if(VELTRANE_SANITIZE)
  string(REPLACE ";" "," _vt_san "${VELTRANE_SANITIZE}")
  add_compile_options(-fsanitize=${_vt_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_vt_san})
endif()
