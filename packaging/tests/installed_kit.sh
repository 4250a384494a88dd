#!/usr/bin/env bash
# The kit as a user gets it, then gone again:
#
#   installed_kit.sh staged  BUILD SOURCE   cmake --install into a staging prefix, moved elsewhere
#                                           (the run paths and the .pc file are relative)
#   installed_kit.sh package BUILD SOURCE [DEBS]
#                                           the Debian packages built with cpack (or those in
#                                           DEBS, made by make_debs.sh), installed with dpkg,
#                                           their dependencies checked, purged at the end
#
# Either way a C program is built with pkg-config and a C++ program with find_package against the
# installed kit, and both run against the emulated K310 of a private machine root, set up with
# the installed vtspool and setup. Whatever happens, the trap stops the Spooler service, removes
# the packages (and the account and group their installation made) and the files.
set -euo pipefail
mode=${1:-} build=${2:-} source=${3:-} debs_dir=${4:-}
packages=(libveltrane-platform1 libveltrane310-1 libveltrane310-dev veltrane310 veltrane310-gui)
headless=(libveltrane-platform1 libveltrane310-1 veltrane310)   # what a till without a screen installs
account=veltrane310

say() { printf 'installed kit: %s\n' "$*" >&2; }
fail() { say "$*"; exit 1; }
case $mode in staged | package) ;; *) say "usage: installed_kit.sh staged|package BUILD SOURCE"; exit 64 ;; esac
[ -d "$build" ] && [ -d "$source" ] || { say "usage: installed_kit.sh staged|package BUILD SOURCE"; exit 64; }
unset LD_LIBRARY_PATH VELTRANE_GROUP

work=$(mktemp -d "${TMPDIR:-/tmp}/k310-installed.XXXXXX")
root=$work/root
prefix=
installed_package=no had_account=yes had_group=yes
cleanup() {
  local status=$?
  set +e
  if [ -n "$prefix" ] && [ -x "$prefix/bin/vtspool" ]; then
    VELTRANE_ROOT=$root "$prefix/bin/vtspool" stop >/dev/null 2>&1
  fi
  if [ "$installed_package" = yes ]; then
    dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { say "dpkg --purge ${packages[*]} failed:"; cat "$work/purge.log" >&2; status=1; }
    if [ "$had_account" = no ] && getent passwd "$account" >/dev/null; then userdel "$account" || status=1; fi
    if [ "$had_group" = no ] && getent group "$account" >/dev/null; then groupdel "$account" || status=1; fi
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$mode" = staged ]; then
  cmake --install "$build" --prefix "$work/stage" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
  mv "$work/stage" "$work/prefix"   # a moved tree must still work
  prefix=$work/prefix
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  cmake_prefix=(-DCMAKE_PREFIX_PATH="$prefix")
  rpath=(-Wl,-rpath,"$prefix/lib")
else
  [ "$(id -u)" -eq 0 ] || fail "installing a package needs root (dpkg -i); this test runs as uid $(id -u)"
  command -v dpkg >/dev/null && command -v cpack >/dev/null || fail "dpkg or cpack is missing"
  # One package test on the machine at a time, whichever build tree or worktree runs it.
  exec 9>/run/lock/veltrane310-package-test.lock
  flock -w 900 9 || fail "another run of this test has held /run/lock/veltrane310-package-test.lock for 15 minutes"
  for package in "${packages[@]}" veltrane310; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
      fail "the package $package is already installed on this machine; this test would replace and remove it (dpkg --purge $package first)"
    fi
  done
  getent passwd "$account" >/dev/null || had_account=no
  getent group "$account" >/dev/null || had_group=no

  if [ -z "$debs_dir" ]; then
    "$source/packaging/tests/make_debs.sh" "$build" "$work/cpack" || exit 1
    debs_dir=$work/cpack
  fi
  debs=()
  for package in "${packages[@]}"; do
    deb=$(find "$debs_dir" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
    [ -n "$deb" ] || fail "cpack made no ${package}_*.deb"
    debs+=("$deb")
  done
  # A till without a screen: the libraries and the services pull in no Qt library.
  for package in "${headless[@]}"; do
    deb=$(find "$debs_dir" -maxdepth 1 -name "${package}_*.deb")
    if dpkg-deb -f "$deb" Depends | grep -qi 'qt'; then
      fail "$package depends on Qt: $(dpkg-deb -f "$deb" Depends)"
    fi
  done
  installed_package=yes
  if ! dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log" >&2
    grep -q 'lock' "$work/dpkg.log" && fail "dpkg is locked by another program (apt?); the packages could not be installed"
    fail "dpkg -i ${debs[*]} failed"
  fi
  prefix=/usr
  cmake_prefix=()
  rpath=()

  # Every shared library a file of a package names (DT_NEEDED) comes from that package itself
  # or from a package its Depends names.
  for package in "${packages[@]}"; do
    depends=$(dpkg-query -W -f='${Depends}' "$package")
    say "$package Depends: $depends"
    depends=" $(sed -E 's/ \([^)]*\)//g; s/[,|]/ /g' <<<"$depends") "
    mapfile -t files < <(dpkg -L "$package")
    for file in "${files[@]}"; do
      # (the links of the development files are their libraries' package's)
      [ -f "$file" ] && [ ! -L "$file" ] && [ "$(head -c 4 "$file" | tr -d '\177\000')" = ELF ] || continue
      resolved=$(ldd "$file" 2>/dev/null || true)
      for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        # "name => path (address)", or "path (address)" for the dynamic loader itself
        library=$(awk -v n="$needed" '$1 == n && $2 == "=>" { print $3 }
          substr($1, 1, 1) == "/" && substr($1, length($1) - length(n)) == "/" n { print $1 }' <<<"$resolved")
        [ -n "$library" ] && [ "$library" != "not" ] || fail "$file needs $needed, which is not found"
        case " ${files[*]} " in *" $library "*) continue ;; esac
        owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "$(readlink -f "$library")" 2>/dev/null || true)
        owner=${owner%%:*}
        [ -n "$owner" ] || fail "$file needs $library, which no package owns"
        [ "$owner" = "$package" ] && continue
        case $depends in *" $owner "*) ;; *) fail "$file needs $library of $owner, which $package does not depend on" ;; esac
      done
    done
  done
  getent group "$account" >/dev/null || fail "installing the package made no group $account"
  [ "$(stat -c '%a %U' /usr/lib/cups/backend/veltrane)" = "700 root" ] ||
    fail "the CUPS backend is not root's and 0700: $(stat -c '%a %U' /usr/lib/cups/backend/veltrane)"
fi

# Nothing installed lacks a library (no LD_LIBRARY_PATH here).
for program in "$prefix"/bin/{vtspool,mvl,k310ctl,Stationcheck,hubctl} \
               "$prefix"/libexec/veltrane310/{spoolerd,drvhost,hubserviced} \
               "$prefix/lib/veltrane310/kit/setup" "$prefix/lib/cups/backend/veltrane"; do
  [ -x "$program" ] || fail "$program is not installed"
  if ldd "$program" | grep -q 'not found'; then
    ldd "$program" >&2
    fail "$program does not find its libraries"
  fi
done
# The backend in CUPS's own directory, as docs/cups.md installs it for a kit outside /usr: a link
# to the installed file loads its libraries (the run path is taken from the file's own place).
if [ "$mode" = staged ]; then
  mkdir -p "$work/cups-backend"
  ln -s "$prefix/lib/cups/backend/veltrane" "$work/cups-backend/veltrane"
  "$work/cups-backend/veltrane" --version >/dev/null 2>&1 ||
    fail "the backend linked into another directory does not run: $("$work/cups-backend/veltrane" --version 2>&1)"
fi
# The service programs are off the users' PATH, found by the platform where they are.
for program in spoolerd drvhost hubserviced; do
  [ ! -e "$prefix/bin/$program" ] || fail "$program is installed in $prefix/bin as well"
done
[ -f "$prefix/lib/veltrane310/hublink.dll" ] && [ ! -e "$prefix/lib/hublink.dll" ] ||
  fail "hublink.dll is not installed as $prefix/lib/veltrane310/hublink.dll (alone)"
# A manual page for every page of the source (gzip-compressed), each rendered by man; a completion for every tool
# that has one, which bash loads and registers.
for source_page in "$source"/man/*.scd; do
  page=$(basename "$source_page" .scd)
  file=$prefix/share/man/man${page##*.}/$page.gz
  [ -f "$file" ] || fail "the manual page $page is not installed as $file"
  MANWIDTH=80 man -l "$file" >"$work/man.out" 2>"$work/man.err" && [ -s "$work/man.out" ] &&
    [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man -l does not render $file"; }
done
for source_completion in "$source"/completions/*; do
  case $(basename "$source_completion") in CMakeLists.txt | *.*) continue ;; esac
  tool=$(basename "$source_completion")
  file=$prefix/share/bash-completion/completions/$tool
  [ -f "$file" ] || fail "the bash completion of $tool is not installed as $file"
  bash -c 'source "$1" && complete -p "$2"' _ "$file" "$tool" >/dev/null 2>"$work/complete.err" ||
    { cat "$work/complete.err" >&2; fail "bash does not load the completion of $tool from $file"; }
done
pkg-config --exists veltrane310 || fail "pkg-config does not know veltrane310"
say "pkg-config --libs veltrane310: $(pkg-config --libs veltrane310)"

# A private machine root with the K310 installed by the installed setup.
mkdir -m 0700 "$root"
export VELTRANE_ROOT=$root
"$prefix/bin/vtspool" start >/dev/null || fail "the installed vtspool could not start the Spooler service"
(cd "$prefix/lib/veltrane310/kit" && QT_QPA_PLATFORM=offscreen ./setup --install --printer K310 --port LPT1:) \
  >"$work/setup.log" 2>&1 || { cat "$work/setup.log" >&2; fail "the installed setup could not install the K310"; }

# C with pkg-config.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/status" "$source/packaging/tests/consumer/status.c" \
   $(pkg-config --cflags --libs veltrane310) "${rpath[@]}" || fail "the C program did not build with pkg-config"
"$work/status" K310 LPT1: >"$work/status.out" || { cat "$work/status.out" >&2; fail "the C program failed"; }
cat "$work/status.out"
grep -Eq '^model [1-9]' "$work/status.out" || fail "the C program saw no model id"
grep -qx 'door 0' "$work/status.out" || fail "the C program did not see the printer's door closed"
grep -Eq '^printer status 0x[0-9A-F]{2}$' "$work/status.out" || fail "the C program had no printer status"

# C++ with find_package.
cmake -S "$source/packaging/tests/consumer" -B "$work/drawer-build" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release "${cmake_prefix[@]}" >"$work/drawer-configure.log" 2>&1 ||
  { cat "$work/drawer-configure.log" >&2; fail "find_package(Veltrane310) failed"; }
cmake --build "$work/drawer-build" >"$work/drawer-build.log" 2>&1 ||
  { cat "$work/drawer-build.log" >&2; fail "the C++ program did not build"; }
"$work/drawer-build/drawer" K310 LPT1: >"$work/drawer.out" || { cat "$work/drawer.out" >&2; fail "the C++ program failed"; }
cat "$work/drawer.out"
grep -qx 'drawer open' "$work/drawer.out" || fail "the C++ program did not see the drawer open"
say "$mode: passed"
