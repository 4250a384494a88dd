#!/usr/bin/env bash
# The kit's main job on its embedded defaults: a fresh machine root with its Spooler service, the
# K310 installed by `setup` from the installation directory (the MVL language monitor, its driver
# and a printer named "K310" on "LPT1:", in front of an emulated K310), driven by `mvl` through
# libVeltrane310 and by the emulator's scenario tool `k310ctl`. Stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >/dev/null

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELTRANE_BUILD_TESTS=OFF -DVELTRANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target mvl vtspool spoolerd mvlmon k310ctl Stationcheck driver_files hubctl hubserviced hublink \
      Hubscope setup_kit >/dev/null
bin=$build/bin

export VELTRANE_ROOT
VELTRANE_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/k310-demo.XXXXXX")
watcher=
cleanup() {
  [ -n "$watcher" ] && kill -INT "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  "$bin/vtspool" stop >/dev/null 2>&1 || true
  "$bin/hubctl" stop >/dev/null 2>&1 || true
  rm -rf "$VELTRANE_ROOT"
}
trap cleanup EXIT

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "A fresh machine root: $VELTRANE_ROOT"
show "$bin/vtspool" start

step "Install the K310 with setup, from its installation directory"
(cd "$build/kit" && show ./setup --install --printer K310 --port LPT1:)
show "$bin/vtspool" printers

step "The printer's status, as the library caches it"
show "$bin/mvl" status

step "Open cash drawer 1, cut the receipt"
show "$bin/mvl" drawer 1
show "$bin/mvl" cut
show "$bin/k310ctl" state

step "Remote diagnostics: serial number (035) and knife-cut tally (135)"
show "$bin/mvl" diag-read 035
show "$bin/mvl" diag-read 135

step "A cheque goes into the slip station; claim the MICR, read and eject it"
show "$bin/k310ctl" cheque "T021000021T 123456789O 1001"
show "$bin/mvl" micr-read

step "A status change reaches an EASB subscription"
"$bin/mvl" watch > "$VELTRANE_ROOT/watch.out" 2>&1 &
watcher=$!
for _ in $(seq 100); do grep -q watching "$VELTRANE_ROOT/watch.out" && break; sleep 0.1; done
sleep 0.5
show "$bin/k310ctl" paper-low on
for _ in $(seq 50); do grep -q RECEIPT_PAPER_LOW "$VELTRANE_ROOT/watch.out" && break; sleep 0.1; done
kill -INT "$watcher"; wait "$watcher" || true; watcher=
cat "$VELTRANE_ROOT/watch.out"
show "$bin/mvl" status --json

step "Stationcheck, the test program, on the same emulated K310"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Stationcheck opens: press \"MVL Init.\", choose K310 on LPT1:, pick commands and press"
  echo "\"Execute Commands\"; close its window to go on."
  show "$bin/Stationcheck"
else
  echo "No display here: Stationcheck runs on Qt's offscreen platform and saves its window."
  QT_QPA_PLATFORM=offscreen show "$bin/Stationcheck" --screenshot "$build/stationcheck.png"
fi

step "Stationcheck prints its sample cheque on the slip station; the emulated K310 keeps it"
show "$bin/k310ctl" slip in
QT_QPA_PLATFORM=offscreen show "$bin/Stationcheck" --print-cheque K310 --paper-source 257
show "$bin/k310ctl" printed
show "$bin/k310ctl" printed save 1 "$build/cheque.png"
echo "The printed cheque is in $build/cheque.png (its text in $build/cheque.txt)."

step "What the Spooler service handled"
show "$bin/vtspool" jobs

step "The USB tree the hub service serves to Hubscope (a fixture tree in place of /sys)"
show "$bin/hubctl" fixture "$VELTRANE_ROOT/usb-fixture"
show "$bin/hubctl" install --fixture "$VELTRANE_ROOT/usb-fixture"
show "$bin/hubctl" start
show "$bin/hubctl" tree
show "$bin/hubctl" plug "$VELTRANE_ROOT/usb-fixture" 1-1.2 --text "Plugged in now"
sleep 1  # the service follows the plug by itself, after its debounce
show "$bin/hubctl" tree

step "Hubscope, the USB tree from the notification area"
if [ -n "$(ls /sys/bus/usb/devices 2>/dev/null)" ]; then
  echo "This machine has a USB tree: the hub service reads it in place of the fixture."
  show "$bin/hubctl" stop
  show "$bin/hubctl" install
  show "$bin/hubctl" start
  select=()
else
  echo "This machine has no USB tree (no /sys/bus/usb/devices): Hubscope shows the fixture's."
  select=(--select "[Port5] - VID_5E6F_PID_0310_2-1.5")
fi
rm -f "$build/hubscope.log"
show "$bin/Hubscope" --log "$build/hubscope.log"
sed -n '1,12p' "$build/hubscope.log"
echo "..."
show "$bin/Hubscope" --screenshot "$build/hubscope.png" "${select[@]}"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Run $bin/Hubscope (with VELTRANE_ROOT set) to keep its icon in the notification area."
fi
show "$bin/hubctl" stop

step "Done; stopping the Spooler service"
