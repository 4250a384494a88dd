# Strict warnings for every target of the kit. Warnings are errors only where the project's own
# test command builds (scripts/test.sh sets VELTRANE_WERROR): a user's build with another
# compiler or optimisation level must not fail on a warning that compiler invents.
option(VELTRANE_WERROR "Treat warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(VELTRANE_WERROR)
  add_compile_options(-Werror)
endif()
# clang checks the lock annotations of platform/thread_safety.h wherever it builds.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()
