#!/usr/bin/env bash
# Completes command lines with the tools' completion functions, as bash would on Tab, and
# compares the offered words. Usage: check_completions.sh COMPLETIONS_DIR BIN_DIR
set -u
dir=$1 bin=$2
failures=0
# complete TOOL WORDS...: the last word is the one being completed.
complete_line() {
  local tool=$1; shift
  COMP_WORDS=("$bin/$tool" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  "_$tool"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local want=$1; shift
  local got
  got=$(complete_line "$@")
  if [[ $got != "$want" ]]; then
    echo "completing '$*': got '$got', want '$want'"
    failures=$((failures + 1))
  fi
}
# Every command the tool's help lists, offered for an empty word.
expect_all_commands() {
  local tool=$1; shift
  local want
  want=$("$bin/$tool" --help | sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
  expect "$want" "$tool" "$@"
}

for tool in mvl vtspool k310ctl; do
  # shellcheck disable=SC1090
  source "$dir/$tool"
done

expect_all_commands mvl ""
expect_all_commands mvl --json --printer K310 ""
expect "drawer" mvl dr
expect "micr-claim micr-exception micr-parse micr-read micr-release micr-reread micr-set-exception" mvl micr-
expect "1 2" mvl drawer ""
expect "receipt slip" mvl --timeout 5 station ""
expect "1 2 3 4 5 6" mvl rt-status ""
expect "store" mvl micr-parse "P" ""
expect "" mvl cut ""
expect "--json" mvl --js
expect "--help" mvl cut --h
expect "" mvl --printer ""
expect "batch" mvl ba
expect "--cut --help --slip" mvl print --
expect "--slip" mvl print --cut x --s

expect "--root" vtspool --ro
expect "printers" vtspool --root /tmp pri
expect "--data" vtspool jobs --d
expect "--data-file --monitor" vtspool add-driver D --
expect "add-driver add-monitor add-printer" vtspool add-

expect "paper-exhausted paper-low" k310ctl paper-
expect "off on" k310ctl --port LPT1: paper-low ""
expect "closed open" k310ctl door ""
expect "in out" k310ctl slip ""
expect "back lost" k310ctl communication ""
expect "log" k310ctl lo
expect "save" k310ctl printed ""

exit $((failures > 0))
