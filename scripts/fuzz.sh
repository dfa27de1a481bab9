#!/usr/bin/env bash
# Builds the libFuzzer targets (the server library's, and the foundation's JSON reader) with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer and runs each one for
# CORVANE_FUZZ_SECONDS (60 by default), starting from its corpus in
# fuzz/corpus/<name>. New inputs go to a scratch copy; the corpus in the tree
# stays as it is. A crash, leak or sanitizer report fails the script and
# leaves the input in build-fuzz/findings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${CORVANE_FUZZ_SECONDS:-60}
build="$root/build-fuzz"
targets=(http_parser websocket_frames server_pages json_text)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVANE_WITH_QT=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "${CORVANE_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  cp "fuzz/corpus/$target/"* "$scratch/$target/"
  echo "fuzz_$target: ${seconds}s"
  log="$scratch/$target.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=16384 -timeout=30 \
    -artifact_prefix="$build/findings/$target-" -print_final_stats=1 "$scratch/$target" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$log" >&2
    echo "fuzz_$target failed ($status); inputs in $build/findings" >&2
    exit 1
  fi
done
