#!/usr/bin/env bash
# Installs what is missing, builds what it starts, and starts the main program.
#
#   bash scripts/run.sh --demo   the application against a loopback demo service
#   bash scripts/run.sh [ARGS]   the application against the service its
#                                information dictionary names (the real one)
#
# It installs and builds only what the application, the room provider and
# the demo need (scripts/test.sh adds the tests, benchmarks and fuzzing).
# CORVANE_SKIP_BUILD=1 starts what the build folder holds without installing
# or building; CORVANE_BUILD_DIR names the build folder (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${CORVANE_BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
demo=0
if [ "${1:-}" = --demo ]; then
  demo=1
  shift
fi

targets=(corvane-drive corvane-provider)
if [ "$demo" = 1 ]; then
  # One demo at a time: a second one would unmount the first one's room and
  # delete its state under it. The lock is held while this script (or the
  # application it starts) runs.
  state="$build/demo"
  mkdir -p "$state"
  exec 9>"$state/demo.lock"
  if ! flock -n 9; then
    echo "run: a demo runs already from $state; end it first (Ctrl+Q in its window, or Ctrl+C where it was started)" >&2
    exit 1
  fi
  targets+=(corvane_service_double corvane_demo_mount)
fi

if [ "${CORVANE_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
fi
# Without a display the application still runs, on Qt's offscreen platform.
offscreen=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  offscreen=1
fi
# The web login's Chromium refuses to run as root inside its sandbox.
if [ "$(id -u)" = 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
app=$build/app/corvane-drive

if [ "$demo" = 1 ]; then
  # --- Demo: the service double on 127.0.0.1 with a demo room, and the
  # application (and the room providers it starts) configured against it
  # through CORVANE_INFO_PLIST. Everything the demo keeps lives in build/demo.
  provider=$build/provider/corvane-provider
  double=$build/tests/support/corvane_service_double
  mounter=$build/tests/support/corvane_demo_mount
  for program in "$app" "$provider" "$double" "$mounter"; do
    [ -x "$program" ] || { echo "run: $program was not built" >&2; exit 1; }
  done
  # The mounts under the demo's mount folder, from the mount table (NUL after
  # each): a dead one, whose provider was killed, fails `mountpoint -q` and
  # `[ -d ]` ("Transport endpoint is not connected") but is listed there.
  demo_mounts() {
    python3 - "$state/mounts" <<'EOF'
import os, re, sys
root = os.fsencode(sys.argv[1]).rstrip(b"/") + b"/"
with open("/proc/self/mountinfo", "rb") as table:
    for line in table:
        point = re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), line.split()[4])
        if point.startswith(root):
            sys.stdout.buffer.write(point + b"\0")
EOF
  }
  # Detaches a mount, lazily: programs still in it see it go.
  detach() { fusermount3 -uz "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true; }
  # What a previous demo left: rooms still mounted are let go, the rest removed.
  while IFS= read -r -d '' mount; do detach "$mount"; done < <(demo_mounts)
  find "$state" -mindepth 1 -maxdepth 1 ! -name demo.lock -exec rm -rf {} +
  mkdir -p "$state/data" "$state/cache" "$state/mounts" "$state/run" "$state/state"
  chmod 700 "$state/run"
  mkfifo "$state/service.in"

  "$double" --demo --change-every "${CORVANE_DEMO_CHANGE_EVERY:-30}" <"$state/service.in" 9>&- \
    >"$state/service.json" 2>"$state/service.log" &
  double_pid=$!
  exec 3>"$state/service.in"  # the double runs while this stays open
  app_pid=
  stop_demo() {
    trap - INT TERM
    if [ -n "$app_pid" ]; then
      kill -TERM "$app_pid" 2>/dev/null || true
      wait "$app_pid" 2>/dev/null || true
    fi
    # Quitting the application leaves mounted rooms served; the demo ends
    # them: unmounted, each provider sends what is pending and ends. A dead
    # mount (a killed provider's) is only detached.
    while IFS= read -r -d '' mount; do
      if mountpoint -q "$mount" 2>/dev/null; then
        fusermount3 -u "$mount" 2>/dev/null || detach "$mount"
      else
        detach "$mount"
      fi
    done < <(demo_mounts)
    for lock in "$state"/data/*/FileProvider/tmp/*/provider.lock; do
      [ -e "$lock" ] || continue
      flock -w 60 "$lock" true 2>/dev/null || echo "run: a room's provider did not end ($lock)" >&2
    done
    exec 3>&-
    wait "$double_pid" 2>/dev/null || true
    echo "Corvane Drive demo ended."
  }
  trap stop_demo EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  for _ in $(seq 1 200); do
    [ -s "$state/service.json" ] && break
    kill -0 "$double_pid" 2>/dev/null || { cat "$state/service.log" >&2; exit 1; }
    sleep 0.05
  done
  [ -s "$state/service.json" ] || { echo "run: the demo service did not start" >&2; exit 1; }
  field() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())[sys.argv[2]])' "$state/service.json" "$1"; }

  # The application's information dictionary with the double's addresses.
  # Offscreen nobody can press the demo page's button: it presses itself.
  python3 - "$build/share/corvane/corvane-drive.plist" "$state/service.json" "$state/corvane-drive.plist" \
    "$offscreen" <<'EOF'
import json, plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
with open(sys.argv[2]) as f:
    where = json.loads(f.readline())
info["HalviskBaseAPIURL"] = where["baseURL"]
info["OstrelLoginURL"] = where["loginURL"] + ("&auto=1" if sys.argv[4] == "1" else "")
info["HalviskHubURL"] = where["hubURL"]
with open(sys.argv[3], "wb") as f:
    plistlib.dump(info, f)
EOF

  export CORVANE_INFO_PLIST="$state/corvane-drive.plist"
  export XDG_DATA_HOME="$state/data" XDG_CACHE_HOME="$state/cache" XDG_RUNTIME_DIR="$state/run"
  export XDG_STATE_HOME="$state/state"
  export CORVANE_MOUNT_ROOT="$state/mounts"
  # Where the programs' log lines go (besides the terminal): the journal
  # when the machine has one, else files of the demo's state folder.
  if [ -S /dev/log ]; then
    logs="journalctl --user -t corvane-drive -t corvane-provider"
  else
    logs="$state/state/corvane/ (corvane-drive.log, corvane-provider.log)"
  fi
  changes="another user adds a file every ${CORVANE_DEMO_CHANGE_EVERY:-30} s"
  [ "${CORVANE_DEMO_CHANGE_EVERY:-30}" = 0 ] && changes="off (CORVANE_DEMO_CHANGE_EVERY=0)"
  cat <<EOF
Corvane Drive demo
  service     $(field baseURL) (log: $state/service.log)
  logs        $logs
  rooms       "Demo Deal Room" (you manage it) and a view-only room
  live change $changes; or run: echo change > $state/service.in
EOF
  if [ "$offscreen" = 0 ]; then
    cat <<EOF
  sign in     press "Sign in" on the demo page that opens
  mount       "Open in Finder" on "Demo Deal Room" mounts it under $state/mounts/
  window      closing it keeps the demo running; bring it back with:
              XDG_RUNTIME_DIR=$state/run $app
Quit the application (Ctrl+Q) or press Ctrl+C here to end the demo.
EOF
  fi
  # The demo's runtime folder holds the application's socket, so a second
  # launch with it reaches this instance; descriptor 3 stays with the script.
  "$app" "$@" 3>&- &
  app_pid=$!

  if [ "$offscreen" = 1 ]; then
    # Nobody can press "Open in Finder" without a display: once the
    # application has signed in by itself, the demo mounts the room as that
    # button does and starts the room's provider.
    echo "  sign in     automatic (no display)"
    placed=$("$mounter" "$(field baseURL)" "$(field siteId)" "Demo Deal Room" 9>&- 3>&-) ||
      { echo "run: the demo room could not be mounted" >&2; exit 1; }
    domain=${placed%%$'\t'*}
    mounted=${placed#*$'\t'}
    setsid "$provider" "$domain" </dev/null 3>&- 9>&- >"$state/provider.log" 2>&1 &
    provider_pid=$!
    for _ in $(seq 1 600); do
      grep -q "info: mounted " "$state/provider.log" 2>/dev/null && break
      kill -0 "$provider_pid" 2>/dev/null || break
      sleep 0.05
    done
    if ! grep -q "info: mounted " "$state/provider.log" 2>/dev/null; then
      cat "$state/provider.log" >&2
      echo "run: the demo room could not be mounted" >&2
      exit 1
    fi
    cat <<EOF
  mounted at  $mounted
Try, in another terminal:
  ls -l "$mounted"
  cat "$mounted/Welcome.txt"
  echo hello > "$mounted/hello.txt"     (goes to the service a few seconds later: grep upload $state/service.log)
  echo change > $state/service.in   (another user adds a file; ls shows it)
Press Ctrl+C here to end the demo (the room is unmounted; what was written goes first).
EOF
  fi
  status=0
  wait "$app_pid" || status=$?
  app_pid=
  exit "$status"
fi

[ -x "$app" ] || { echo "run: $app was not built" >&2; exit 1; }
exec "$app" "$@"
