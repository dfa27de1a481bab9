#!/usr/bin/env bash
# Installs what is missing, builds, and starts the main program.
#
#   bash scripts/run.sh --demo   the application against a loopback demo service
#   bash scripts/run.sh [ARGS]   the application against the service its
#                                information dictionary names (the real one)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
demo=0
if [ "${1:-}" = --demo ]; then
  demo=1
  shift
fi
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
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

if [ "$demo" = 1 ]; then
  # --- Demo: the service double on 127.0.0.1 with a demo room, and the
  # application (and the room providers it starts) configured against it
  # through CORVANE_INFO_PLIST. Everything the demo keeps lives in build/demo.
  app=build/app/corvane-drive
  double=build/tests/support/corvane_service_double
  for program in "$app" "$double"; do
    [ -x "$program" ] || { echo "run: $program was not built" >&2; exit 1; }
  done
  state="$root/build/demo"
  # Rooms a previous demo left mounted are let go first.
  if [ -d "$state/mounts" ]; then
    for mount in "$state"/mounts/*; do
      [ -d "$mount" ] && { fusermount3 -uz "$mount" 2>/dev/null || true; }
    done
  fi
  rm -rf "$state"
  mkdir -p "$state/data" "$state/cache" "$state/mounts" "$state/run"
  chmod 700 "$state/run"
  mkfifo "$state/service.in"

  "$double" --demo --change-every "${CORVANE_DEMO_CHANGE_EVERY:-30}" <"$state/service.in" \
    >"$state/service.json" 2>"$state/service.log" &
  double_pid=$!
  exec 3>"$state/service.in"  # the double runs while this stays open
  stop_demo() {
    exec 3>&-
    for mount in "$state"/mounts/*; do
      [ -d "$mount" ] && { fusermount3 -uz "$mount" 2>/dev/null || true; }
    done
    wait "$double_pid" 2>/dev/null || true
  }
  trap stop_demo EXIT

  for _ in $(seq 1 200); do
    [ -s "$state/service.json" ] && break
    kill -0 "$double_pid" 2>/dev/null || { cat "$state/service.log" >&2; exit 1; }
    sleep 0.05
  done
  [ -s "$state/service.json" ] || { echo "run: the demo service did not start" >&2; exit 1; }

  # The application's information dictionary with the double's addresses.
  # Offscreen nobody can press the demo page's button: it presses itself.
  python3 - "build/share/corvane/corvane-drive.plist" "$state/service.json" "$state/corvane-drive.plist" \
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

  cat <<EOF
Corvane Drive demo
  service     $(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["baseURL"])' "$state/service.json") (log: build/demo/service.log)
  sign in     press "Login to Halvisk", then "Sign in" on the demo page (offscreen: automatic)
  rooms       "Demo Deal Room" (you manage it: Open in Finder mounts it) and a view-only room
  mounted at  build/demo/mounts/<room name>
  live change another user adds a file every ${CORVANE_DEMO_CHANGE_EVERY:-30} s; or run: echo change > build/demo/service.in
Quit the application (Ctrl+Q) to end the demo.
EOF
  export CORVANE_INFO_PLIST="$state/corvane-drive.plist"
  export XDG_DATA_HOME="$state/data" XDG_CACHE_HOME="$state/cache" XDG_RUNTIME_DIR="$state/run"
  export CORVANE_MOUNT_ROOT="$state/mounts"
  status=0
  "$app" "$@" || status=$?
  exit "$status"
fi

for candidate in build/app/corvane-drive build/httpserver/sample/corvane-sample-server; do
  if [ -x "$candidate" ]; then exec "$candidate" "$@"; fi
done
echo "run: nothing to start yet; the build succeeded" >&2
