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

# ratio <ours bytes/s> <reference bytes/s> <max rss kB> <name> <what>
report() {
  python3 - "$@" <<'PY'
import sys
ours, ref, rss, name, what = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
gb = lambda v: "%.2f GB/s" % (v / 1e9)
print("%s: %.2fx %s (%s vs %s), max RSS %d MB" % (name, ours / ref, what, gb(ours), gb(ref), round(rss / 1024)))
PY
}
