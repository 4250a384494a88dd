#!/usr/bin/env bash
# lintian over the Debian packages cpack makes of a build tree: no error, and no warning that
# docs/install.md does not explain (its tag named there in backquotes).
#
#   lintian_packages.sh BUILD SOURCE [DEBS]   DEBS: the packages make_debs.sh made, else cpack runs here
set -euo pipefail
build=${1:-} source=${2:-} debs_dir=${3:-}
say() { printf 'lintian packages: %s\n' "$*" >&2; }
[ -d "$build" ] && [ -f "$source/docs/install.md" ] || { say "usage: lintian_packages.sh BUILD SOURCE"; exit 64; }
command -v lintian >/dev/null || { say "lintian is not installed (scripts/install-deps.sh installs it); nothing checked"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/k310-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -z "$debs_dir" ]; then
  "$source/packaging/tests/make_debs.sh" "$build" "$work/cpack" || exit 1
  debs_dir=$work/cpack
fi
mapfile -t debs < <(find "$debs_dir" -maxdepth 1 -name '*.deb' | sort)

# lintian judges the run only (--fail-on none); the tags are judged below.
lintian --no-cfg --fail-on none --display-level '>=warning' "${debs[@]}" >"$work/lintian.out" 2>"$work/lintian.err" ||
  { cat "$work/lintian.err" >&2; say "lintian could not check the packages"; exit 1; }
cat "$work/lintian.out"
status=0
while read -r level tag; do
  case $level in
    E) say "error $tag"; status=1 ;;
    W) grep -q "\`$tag\`" "$source/docs/install.md" || { say "warning $tag is not explained in docs/install.md"; status=1; } ;;
  esac
done < <(sed -nE 's/^([EW]): [^ ]+: ([^ ]+).*/\1 \2/p' "$work/lintian.out")
[ "$status" -eq 0 ] && say "$(grep -c '^E:' "$work/lintian.out" || true) errors, $(grep -c '^W:' "$work/lintian.out" || true) warnings, each explained"
exit "$status"
