#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite:
# first the full build (with the Qt application), then the non-Qt modules
# under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh test
jobs=$(nproc)
# A full disk shows up as odd compiler errors; say up front how much there is.
echo "test.sh: $(df -Pk "$root" | awk 'NR==2 { printf "%.1f", $4 / 1048576 }') GiB free on the disk of $root"
# CORVANE_PRUNE_BUILDS=1 (CI) removes each sanitizer build once its tests
# passed, so the three builds never sit on the disk together.
prune() { [ "${CORVANE_PRUNE_BUILDS:-0}" != 1 ] || rm -rf "$1"; }
# Every test runs once, with no retry: a test that fails on a loaded machine
# is a fault to fix, not to hide.

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# The desktop entry and the MIME type as the desktop's own tools read them.
desktop-file-validate build/share/applications/corvane-drive.desktop
xmllint --noout build/share/mime/packages/corvane-drive.xml
data=$(mktemp -d)
mkdir -p "$data/mime/packages"
cp build/share/mime/packages/corvane-drive.xml "$data/mime/packages/"
# update-mime-database only warns about a file it cannot read: any word fails.
warnings=$(XDG_DATA_HOME="$data" update-mime-database "$data/mime" 2>&1)
registered=$(cat "$data/mime/types" "$data/mime/globs2")
rm -rf "$data"
[ -z "$warnings" ] || { echo "$warnings" >&2; exit 1; }
grep -q '^application/x-halvisk-login$' <<<"$registered" && grep -q ':application/x-halvisk-login:\*\.halviskaction' <<<"$registered" ||
  { echo "test.sh: the MIME type of login documents was not registered" >&2; exit 1; }

# The FUSE host's locks checked by clang's thread-safety analysis (warnings
# are errors), and its suites run from that build.
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_WITH_QT=OFF -DCORVANE_BUILD_TESTS=ON -DCORVANE_THREAD_SAFETY=ON
cmake --build build-clang -j "$jobs" --target fuse_tests mounted_room_tests provider_tests
(cd build-clang && ctest --output-on-failure -j "$jobs" -R '^(fuse_tests|mounted_room_tests|provider_tests)\.')
prune build-clang

if [ "${CORVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WITH_QT=OFF -DCORVANE_BUILD_TESTS=ON \
    -DCORVANE_SANITIZE=address,undefined -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  cmake --build build-asan -j "$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")
  prune build-asan

  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WITH_QT=OFF -DCORVANE_BUILD_TESTS=ON \
    -DCORVANE_SANITIZE=thread \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  cmake --build build-tsan -j "$jobs"
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    ctest --output-on-failure -j "$jobs")
  prune build-tsan

  # The fuzz targets, a minute each (clang, ASan + UBSan).
  bash scripts/fuzz.sh
fi
