#!/usr/bin/env bash
# Installs every Debian package the kit needs to build, test and run. Idempotent, no prompts.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  mold                             # the test command's linker (docs/build.md)
  clang libclang-rt-dev            # libFuzzer targets and sanitizer runtimes
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev               # tests read mvl's JSON output
  libcups2-dev cups-daemon cups-client cups-bsd
  qt6-base-dev libgl-dev           # appkit: Qt 6 Widgets, PrintSupport and Test
  fonts-liberation                 # the dialog font (docs/appkit.md)
  libudev-dev usb.ids pci.ids      # hubservice: the USB tree and the id lists
  libpng-dev                       # the emulated K310 keeps what it printed as PNG images
  xvfb                             # Hubscope's screenshot under a real X server
  scdoc groff-base                 # manual pages: built from their sources, checked by rendering
  lintian                          # the Debian packages are checked by it (docs/install.md)
)
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
