# Shared by the mount benchmarks: runs the real corvane-provider process
# against the service double (a process of its own, with its hub), as the
# desktop application leaves things after a login and "Open in Finder": the
# token in the token cache, the room's domain registered, the information
# dictionary with the service's and the hub's URLs. Everything lives in the
# run's own folder (home, data, cache and mount root).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
provider_pid=
mnt=
penv=(env "HOME=$work/home" "XDG_DATA_HOME=$work/data" "XDG_CACHE_HOME=$work/cache"
  "XDG_CONFIG_HOME=$work/config" "CORVANE_MOUNT_ROOT=$work/drive" "CORVANE_INFO_PLIST=$work/provider.plist")

# build_provider [more targets...]: the provider, its set-up and the double.
build_provider() {
  bench_tools
  command -v fusermount3 >/dev/null || { echo "bench: fusermount3 is missing (apt-get install fuse3)" >&2; exit 1; }
  [ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "bench: /dev/fuse is not usable here" >&2; exit 1; }
  build_drivers corvane-provider bench_mount_setup "$@"
  provider="$(find "$build" -name corvane-provider -type f -perm -u+x | head -n1)"
  [ -n "$provider" ] || { echo "bench: corvane-provider was not built (FUSE development files missing?)" >&2; exit 1; }
}

# double_value <key>: a value of the double's first line.
double_value() {
  python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline()).get(sys.argv[2], ""))' \
    "$work/double.json" "$1"
}

# setup_provider: the state a provider finds at its start; sets domain, mnt.
setup_provider() {
  mkdir -p "$work/home" "$work/data" "$work/cache" "$work/config" "$work/drive"
  local line
  line=$("${penv[@]}" "$build/bench_mount_setup" "$base" "$token" "$(double_value hubURL)" "$site" "Bench Room" \
    "$work/provider.plist")
  domain=${line%%$'\t'*}
  mnt=${line#*$'\t'}
}

# start_provider: a new provider process and a fresh mount (cold caches).
start_provider() {
  [ -n "$mnt" ] || setup_provider
  "${penv[@]}" "$provider" "$domain" >"$work/provider.log" 2>&1 &
  provider_pid=$!
  for _ in $(seq 600); do
    grep -q "info: mounted " "$work/provider.log" && return 0
    kill -0 "$provider_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: the provider did not mount:" >&2
  cat "$work/provider.log" >&2
  exit 1
}

# provider_rss: the provider's peak resident memory so far, in kB.
provider_rss() { awk '/^VmHWM:/ {print $2}' "/proc/$provider_pid/status"; }
# provider_rss_now: its resident memory now, in kB.
provider_rss_now() { awk '/^VmRSS:/ {print $2}' "/proc/$provider_pid/status"; }

stop_provider() {
  if [ -n "$provider_pid" ]; then
    kill -TERM "$provider_pid" 2>/dev/null || true
    wait "$provider_pid" 2>/dev/null || true
    provider_pid=
  fi
  # Whether or not the mount is alive: a dead one (its provider killed, or
  # its connection aborted by a bench) fails `mountpoint -q` but must go too.
  if [ -n "$mnt" ]; then
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
}
# Unmount before the run's folder (with the mount point in it) goes.
trap 'stop_provider; cleanup' EXIT


# timed <output file> <command...>: runs the command with its standard
# output in the file and prints how long it took, in seconds.
timed() {
  local out=$1 t0 t1
  shift
  t0=$(now)
  "$@" >"$out"
  t1=$(now)
  python3 -c "print($t1 - $t0)"
}

# listing_curl_config <config> <request log JSON>: a curl configuration that
# fetches the listing pages of the log (same URLs, same headers, one
# connection); prints the number of pages.
listing_curl_config() {
  python3 -c '
import json, re, sys
origin, conf = sys.argv[1:3]
want = re.compile(r"/api/sites/\d+/(folders\?parentId=\d+&|folders/\d+/files\?)")
seen = [r for r in json.loads(sys.stdin.read())["requests"] if r["method"] == "GET" and want.search(r["target"])]
if not seen:
    sys.exit("bench: the double logged no listing request")
with open(conf, "w") as c:
    for name, value in seen[0]["headers"]:
        if name.lower() not in ("host", "content-length"):
            c.write("header = \"%s: %s\"\n" % (name, value.replace("\"", "\\\"")))
    for r in seen:
        c.write("url = \"%s%s\"\noutput = \"/dev/null\"\nwrite-out = \"%%{time_total}\\n\"\n" % (origin, r["target"]))
print(len(seen))
' "${base%/api}" "$1"
}

# curl_seconds <config>: runs one curl over the configuration and prints the
# sum of the times it reports for its transfers (its start-up left out).
curl_seconds() {
  curl -sS --fail -K "$1" | python3 -c 'import sys; print(sum(float(l) for l in sys.stdin if l.strip()))'
}

mb() { echo $(( ($1 + 512) / 1024 )); }
ms() { python3 -c "print('%.0f' % ($1 * 1000))"; }
gbs() { python3 -c "print('%.2f GB/s' % ($1 / $2 / 1e9))"; }
