#!/usr/bin/env bash
# The kit's systemd units as installed, checked by systemd-analyze verify: the units of the
# system root, and each template unit under an instance name. Any complaint (systemd only warns
# about unknown keys and bad values) fails the test. Every service program has its pair, says
# when it is ready (Type=notify), runs the installed program and is hardened like the others.
set -euo pipefail
build=${1:-}
[ -d "$build" ] || { echo "usage: verify_units.sh BUILD" >&2; exit 64; }
if ! command -v systemd-analyze >/dev/null; then
  echo "verify units: systemd-analyze is not installed (package systemd); nothing checked" >&2
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/k310-units.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; echo "verify units: cmake --install failed" >&2; exit 1; }
units=$work/prefix/lib/systemd/system
mapfile -t files < <(find "$units" -name 'veltrane310-*.service' | sort)
[ "${#files[@]}" -gt 0 ] || { echo "verify units: no units installed in $units" >&2; exit 1; }
status=0
# Every service program of a root has its pair of units.
for name in veltrane310-spooler veltrane310-hub veltrane310-lptbridge; do
  for file in "$name.service" "$name@.service"; do
    [ -f "$units/$file" ] || { echo "verify units: $file is not installed" >&2; status=1; }
  done
done
for unit in "${files[@]}"; do
  name=$(basename "$unit")
  # Each says when it is ready, runs the installed program, and is hardened alike.
  for line in Type=notify NoNewPrivileges=yes ProtectSystem=full ProtectHome=yes PrivateTmp=yes \
              UMask=0007; do
    grep -qx "$line" "$unit" || { echo "verify units: $name lacks $line" >&2; status=1; }
  done
  program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  [ -x "$program" ] ||
    { echo "verify units: $name runs $program, which is not installed" >&2; status=1; }
done
for unit in "${files[@]}"; do
  name=$(basename "$unit")
  case $name in *@.service) target=$units/${name%@.service}@shop2.service ;; *) target=$unit ;; esac
  if ! systemd-analyze verify "$target" >"$work/out" 2>&1 || [ -s "$work/out" ]; then
    echo "verify units: $name:" >&2
    cat "$work/out" >&2
    status=1
  else
    echo "verify units: $(basename "$target") verified"
  fi
done
exit "$status"
