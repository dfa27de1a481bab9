#!/usr/bin/env bash
# corvane-drive --help, --version and an unknown option, as a user types
# them: each answers at once and exits, without starting the window.
#   command_line_test.sh <corvane-drive>
set -uo pipefail
app=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# expect <exit status> <text on stdout, or ""> <text on stderr, or ""> -- <arguments>
expect() {
  local status=$1 out=$2 err=$3
  shift 4
  local got=0
  # A launch that started the window would not end; no instance may be reached.
  XDG_RUNTIME_DIR="$scratch" QT_QPA_PLATFORM=offscreen timeout 20 "$app" "$@" >"$scratch/out" 2>"$scratch/err" || got=$?
  [ "$got" = "$status" ] || fail "$* exited with $got, not $status ($(cat "$scratch/err"))"
  if [ -n "$out" ]; then
    grep -q -- "$out" "$scratch/out" || fail "$*: no \"$out\" on standard output: $(cat "$scratch/out")"
  else
    [ ! -s "$scratch/out" ] || fail "$*: wrote to standard output: $(cat "$scratch/out")"
  fi
  if [ -n "$err" ]; then
    grep -q -- "$err" "$scratch/err" || fail "$*: no \"$err\" on standard error: $(cat "$scratch/err")"
  else
    [ ! -s "$scratch/err" ] || fail "$*: wrote to standard error: $(cat "$scratch/err")"
  fi
}

expect 0 "^Usage: corvane-drive" "" -- --help
expect 0 "^Usage: corvane-drive" "" -- -h
expect 0 "^corvane-drive [0-9]" "" -- --version
expect 2 "" "unknown option --frobnicate" -- --frobnicate
expect 2 "" "^Usage: corvane-drive" -- halviskaction://eject/production-1 -x
exit "$failed"
