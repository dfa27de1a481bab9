# Shared by the bench/ scripts: builds the drivers and runs the loopback
# service double as a separate process.
set -euo pipefail
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench_dir/.." && pwd)
# Each script builds in a folder of its own, so that two benchmarks (or two
# engineers) never configure one build folder differently at once.
build="${CORVANE_BENCH_BUILD:-$root/build-bench-$(basename "$0")}"
work=$(mktemp -d /tmp/corvane-bench.XXXXXX)
double_pid=

cleanup() {
  stop_rclone 2>/dev/null || true
  stop_bindfs 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  if [ -n "$double_pid" ]; then wait "$double_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# build_drivers [more targets...]
build_drivers() {
  command -v curl >/dev/null || { echo "bench: the curl tool is missing (apt-get install curl)" >&2; exit 1; }
  cmake -S "$bench_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target bench_transfer corvane_service_double "$@" >/dev/null
  driver="$build/bench_transfer"
  double="$(find "$build" -name corvane_service_double -type f -perm -u+x | head -n1)"
}

# start_double <file size> [more options of the double...]: sets base, token,
# site, folder, file_id.
start_double() {
  mkfifo "$work/stdin"
  "$double" --file-size "$@" <"$work/stdin" >"$work/double.json" &
  double_pid=$!
  exec 3>"$work/stdin"
  for _ in $(seq 600); do
    [ -s "$work/double.json" ] && break
    sleep 0.1
  done
  [ -s "$work/double.json" ] || { echo "bench: the service double did not start" >&2; exit 1; }
  read -r base token site folder file_id < <(python3 -c '
import json, sys
d = json.loads(open(sys.argv[1]).readline())
print(d["baseURL"], d["token"], d["siteId"], d["folderId"], d["fileId"])' "$work/double.json")
}

# ask_double <command>: prints the double's one-line answer.
ask_double() {
  local lines
  lines=$(wc -l <"$work/double.json")
  echo "$1" >&3
  for _ in $(seq 600); do
    (( $(wc -l <"$work/double.json") > lines )) && break
    sleep 0.05
  done
  tail -n1 "$work/double.json"
}

now() { date +%s.%N; }

# bench_tools: installs the reference tools of scripts/bench-packages.txt that
# are missing (rclone, bindfs), with apt-get as root.
bench_tools() {
  local missing=() pkg
  while read -r pkg; do
    [ -n "$pkg" ] && [ "${pkg#\#}" = "$pkg" ] || continue
    command -v "$pkg" >/dev/null || missing+=("$pkg")
  done <"$root/scripts/bench-packages.txt"
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench: ${missing[*]} missing (apt-get install ${missing[*]})" >&2
    exit 1
  fi
  apt-get install -y -qq "${missing[@]}" >/dev/null ||
    { apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null; }
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

rclone_serve_pid= rclone_mount_pid= rmnt= rclone_url=
# start_rclone <folder>: the reference mount. rclone serves the folder over
# WebDAV on loopback, and rclone mount mounts that (--vfs-cache-mode full,
# rclone's default caches otherwise) at $rmnt; a fresh cache each time.
start_rclone() {
  local served=$1 port
  port=$(free_port)
  rclone_url="http://127.0.0.1:$port"
  : >"$work/rclone.conf"
  rclone --config "$work/rclone.conf" serve webdav "$served" --addr "127.0.0.1:$port" >"$work/rclone-serve.log" 2>&1 &
  rclone_serve_pid=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null "$rclone_url/" && break
    sleep 0.05
  done
  rmnt="$work/rclone-mnt"
  mkdir -p "$rmnt"
  rm -rf "$work/rclone-cache"
  rclone --config "$work/rclone.conf" mount :webdav: "$rmnt" --webdav-url "$rclone_url" --vfs-cache-mode full \
    --cache-dir "$work/rclone-cache" >"$work/rclone-mount.log" 2>&1 &
  rclone_mount_pid=$!
  for _ in $(seq 200); do
    mountpoint -q "$rmnt" && return 0
    sleep 0.05
  done
  echo "bench: rclone mount did not mount:" >&2
  cat "$work/rclone-mount.log" >&2
  exit 1
}

stop_rclone() {
  if [ -n "$rclone_mount_pid" ]; then
    kill -TERM "$rclone_mount_pid" 2>/dev/null || true
    wait "$rclone_mount_pid" 2>/dev/null || true
    rclone_mount_pid=
  fi
  if [ -n "$rmnt" ] && mountpoint -q "$rmnt" 2>/dev/null; then
    fusermount3 -u "$rmnt" 2>/dev/null || fusermount3 -uz "$rmnt" 2>/dev/null || true
  fi
  if [ -n "$rclone_serve_pid" ]; then
    kill -TERM "$rclone_serve_pid" 2>/dev/null || true
    wait "$rclone_serve_pid" 2>/dev/null || true
    rclone_serve_pid=
  fi
}

bindfs_mnt=
# start_bindfs <folder>: the FUSE floor, a passthrough mount of the folder at
# $bindfs_mnt.
start_bindfs() {
  bindfs_mnt="$work/bindfs-mnt"
  mkdir -p "$bindfs_mnt"
  bindfs "$1" "$bindfs_mnt"
}

stop_bindfs() {
  if [ -n "$bindfs_mnt" ] && mountpoint -q "$bindfs_mnt" 2>/dev/null; then
    fusermount3 -u "$bindfs_mnt" 2>/dev/null || fusermount3 -uz "$bindfs_mnt" 2>/dev/null || true
  fi
}

# ratio <ours bytes/s> <reference bytes/s> <max rss kB> <name> <what>
report() {
  python3 - "$@" <<'PY'
import sys
ours, ref, rss, name, what = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
gb = lambda v: "%.2f GB/s" % (v / 1e9)
print("%s: %.2fx %s (%s vs %s), max RSS %d MB" % (name, ours / ref, what, gb(ours), gb(ref), round(rss / 1024)))
PY
}
