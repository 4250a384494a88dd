#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three times, each in its own
# build tree under build/: optimised with clang (the benchmarks and the libFuzzer targets built, each
# fuzz target run for a bounded number of inputs, the product's sources checked by clang-tidy and
# clang-format), then AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer with GCC.
# --quick builds and runs the optimised tree only, for the day's work. How the trees are kept
# quick to build: docs/build.md.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: scripts/test.sh [--quick]"; }
trees=${VELTRANE_TEST_TREES:-"release asan tsan"}
case "${1:-}" in
  "") ;;
  --quick) trees=release ;;
  -h|--help) usage; echo "Builds and runs every test in every tree; --quick: the optimised tree only."; exit 0 ;;
  *) usage >&2; exit 64 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 64; }
scripts/install-deps.sh

parallel=$(( $(nproc) * 2 ))   # most cases wait on the emulated printer, not on the CPU
summary=()
failed=()
tests_pid="" tests_tree=""

# Waits for the tests running in the background and shows what they printed.
collect_tests() {
  [ -n "$tests_pid" ] || return 0
  local rc=0
  wait "$tests_pid" || rc=$?
  echo "=== build/$tests_tree: the tests"
  cat "build/$tests_tree/tests.log"
  summary+=("build/$tests_tree: $(cat "build/$tests_tree/tests.time")")
  [ "$rc" -eq 0 ] || failed+=("$tests_tree")
  tests_pid=""
}
trap '[ -z "$tests_pid" ] || kill "$tests_pid" 2>/dev/null' EXIT

# run_tree <name> <target> <cmake options...>: builds the tree, then starts its tests in the
# background once the tests of the tree before have ended. The cases mostly wait on the emulated
# printer, so the next tree builds meanwhile, at a lower priority than the tests.
run_tree() {
  local name=$1 target=$2; shift 2
  echo "=== build/$name"
  # A tree made by another compiler is made again: CMake keeps the compiler it first found.
  local cache="build/$name/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -qx "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "${CXX:-c++}")" "$cache"; then
    rm -rf "build/$name"
  fi
  cmake -S . -B "build/$name" -G Ninja -DVELTRANE_WERROR=ON -DVELTRANE_LINE_TABLES_ONLY=ON \
    -DVELTRANE_QUICK_TEST_PROGRAMS=ON -DVELTRANE_LINKER=mold "$@" >/dev/null
  local start=$SECONDS
  if ! nice -n 19 cmake --build "build/$name" --target "$target"; then
    collect_tests
    echo "=== build/$name did not build" >&2
    exit 1
  fi
  local built=$((SECONDS - start))
  collect_tests
  (
    cd "build/$name"
    began=$SECONDS rc=0
    ctest --output-on-failure --timeout 180 -j "$parallel" >tests.log 2>&1 || rc=$?
    echo "built in $built s, tested in $((SECONDS - began)) s" >tests.time
    exit "$rc"
  ) &
  tests_pid=$! tests_tree=$name
}

began=$SECONDS
for tree in $trees; do
  case $tree in
    # The optimised tree takes no precompiled header, so a source that forgets an include
    # fails here as it would in a user's plain build. clang: its lock analysis runs on the whole
    # kit, and the fuzz targets and the source checks need it.
    release) CC=clang CXX=clang++ \
               run_tree release all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_BUILD_FUZZ=ON \
               -DVELTRANE_SOURCE_CHECKS=ON ;;
    # GCC, the compiler of a user's own build, builds the sanitizer trees.
    asan) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
            run_tree asan all -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE="address;undefined" \
            -DVELTRANE_BUILD_BENCH=OFF -DVELTRANE_PRECOMPILED_HEADERS=ON ;;
    tsan) TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            run_tree tsan all -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=thread \
            -DVELTRANE_BUILD_BENCH=OFF -DVELTRANE_PRECOMPILED_HEADERS=ON ;;
    *) echo "unknown tree $tree" >&2; exit 2 ;;
  esac
done
collect_tests
printf '%s\n' "${summary[@]}" "all trees in $((SECONDS - began)) s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "tests failed in: ${failed[*]}" >&2
  exit 1
fi
