#!/usr/bin/env bash
# scripts/run.sh --demo as a user without a display runs it: it signs in,
# mounts the demo room and says where; a second demo meanwhile is refused
# and deletes nothing; Ctrl+C ends the demo with its service double and the
# room's provider, and leaves no mount behind.
#   run_demo_test.sh <source folder> <build folder>
# Exits 77 (skipped) where FUSE cannot be used.
set -uo pipefail
root=$1
build=$2
[ -w /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE here"; exit 77; }
out=$(mktemp -d)
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
export CORVANE_SKIP_BUILD=1 CORVANE_BUILD_DIR=$build CORVANE_DEMO_CHANGE_EVERY=0
unset DISPLAY WAYLAND_DISPLAY
state=$build/demo

# Waits until `condition` (a command) holds, for up to `seconds`.
await() {
  local seconds=$1
  shift
  local until=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

# The first demo, in a process group of its own as a terminal would start it
# (a job started with & here would ignore SIGINT, which a terminal's does not).
setsid env --default-signal=INT bash "$root/scripts/run.sh" --demo >"$out/first.out" 2>"$out/first.err" &
first=$!
cleanup() {
  kill -TERM -- "-$first" 2>/dev/null
  for m in "$state"/mounts/*; do mountpoint -q "$m" 2>/dev/null && fusermount3 -uz "$m"; done
  rm -rf "$out"
}
trap cleanup EXIT
mounted_or_ended() { grep -qs "^  mounted at  " "$out/first.out" || ! kill -0 "$first" 2>/dev/null; }
await 180 mounted_or_ended
if ! grep -qs "^  mounted at  " "$out/first.out"; then
  if grep -qs "cannot mount.*\(not permitted\|Permission denied\)" "$state/provider.log"; then
    echo "mounting is not permitted here: $(cat "$state/provider.log")"
    exit 77
  fi
  echo "the demo did not mount its room:" >&2
  cat "$out/first.out" "$out/first.err" "$state/provider.log" >&2 2>/dev/null
  exit 1
fi
mounted=$(sed -n 's/^  mounted at  //p' "$out/first.out")
grep -q "^Try, in another terminal:" "$out/first.out" || fail "no hint of what to try"
[ -f "$mounted/Welcome.txt" ] || fail "the mounted room shows no Welcome.txt"
mountpoint -q "$mounted" || fail "$mounted is not a mount"

# A second demo meanwhile: refused with a reason, and nothing of the first is touched.
status=0
timeout 60 bash "$root/scripts/run.sh" --demo >"$out/second.out" 2>"$out/second.err" || status=$?
[ "$status" = 1 ] || fail "the second demo exited with $status"
grep -q "a demo runs already" "$out/second.err" || fail "the second demo said: $(cat "$out/second.err")"
[ -s "$state/service.json" ] || fail "the first demo's service address is gone"
[ -S "$state/run/corvane-drive.sock" ] || fail "the first demo's application socket is gone"
ls "$state"/data/*/FileProvider/domains.json >/dev/null 2>&1 || fail "the first demo's domains are gone"
[ -f "$mounted/Welcome.txt" ] || fail "the first demo's room is no longer mounted"

# Ctrl+C where the demo was started.
port=$(python3 -c 'import json,sys,urllib.parse; print(urllib.parse.urlsplit(json.loads(open(sys.argv[1]).readline())["baseURL"]).port)' "$state/service.json")
kill -INT -- "-$first"
ended() { ! kill -0 "$first" 2>/dev/null; }
await 120 ended || fail "the demo did not end after Ctrl+C"
status=0
wait "$first" || status=$?
[ "$status" = 130 ] || fail "the demo ended with $status after Ctrl+C: $(cat "$out/first.err")"
grep -q "demo ended" "$out/first.out" || fail "the demo did not say it ended"
mountpoint -q "$mounted" 2>/dev/null && fail "the room is still mounted"
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "the service double still runs"
for lock in "$state"/data/*/FileProvider/tmp/*/provider.lock "$state/demo.lock"; do
  [ -e "$lock" ] || continue
  flock -n "$lock" true || fail "$lock is still held: a process of the demo still runs"
done
[ "$failed" = 0 ] || { cat "$out/first.out" "$out/first.err" >&2; }
exit "$failed"
