#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three times: a plain
# optimised build (with the benchmarks built), AddressSanitizer + UndefinedBehaviorSanitizer,
# and ThreadSanitizer, each in its own build tree under build/; then builds the libFuzzer
# targets with clang (only them: the programs were built and tested in the other trees) and runs
# each for a bounded number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

parallel=$(( $(nproc) * 2 ))   # most cases wait on the emulated printer, not on the CPU
# run_tree <name> <target> <cmake options...>
run_tree() {
  local name=$1 target=$2; shift 2
  echo "=== build/$name"
  cmake -S . -B "build/$name" -G Ninja -DVELTRANE_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" --target "$target"
  (cd "build/$name" && ctest --output-on-failure --timeout 180 -j "$parallel")
}

trees=${VELTRANE_TEST_TREES:-"release asan tsan fuzz"}
for tree in $trees; do
  case $tree in
    release) run_tree release all -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
            run_tree asan all -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE="address;undefined" \
            -DVELTRANE_BUILD_BENCH=OFF ;;
    tsan) TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            run_tree tsan all -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=thread \
            -DVELTRANE_BUILD_BENCH=OFF ;;
    fuzz) CC=clang CXX=clang++ \
            run_tree fuzz fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_BUILD_FUZZ=ON \
            -DVELTRANE_BUILD_TESTS=OFF -DVELTRANE_BUILD_BENCH=OFF ;;
    *) echo "unknown tree $tree" >&2; exit 2 ;;
  esac
done
