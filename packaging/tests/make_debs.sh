#!/usr/bin/env bash
# The kit's five Debian packages, made by cpack from a build tree into OUT (emptied first). The
# package and lintian tests share one run of it: cpack strips, compresses and asks dpkg-shlibdeps
# about every file, which is most of their time.
#
#   make_debs.sh BUILD OUT
set -euo pipefail
build=${1:-} out=${2:-}
say() { printf 'make debs: %s\n' "$*" >&2; }
[ -d "$build" ] && [ -n "$out" ] || { say "usage: make_debs.sh BUILD OUT"; exit 64; }
command -v cpack >/dev/null || { say "cpack is missing"; exit 1; }
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) ||
  { cat "$out/cpack.log" >&2; say "cpack could not build the packages"; exit 1; }
mapfile -t debs < <(find "$out" -maxdepth 1 -name '*.deb' | sort)
[ "${#debs[@]}" -eq 5 ] || { say "cpack made ${#debs[@]} packages, not 5: ${debs[*]}"; exit 1; }
