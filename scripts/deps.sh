#!/usr/bin/env bash
# Installs the Debian packages that are missing (with their recommended
# packages: WebEngine and Chromium want fonts and more).
#   deps.sh        what building and running the application needs
#                  (scripts/debian-packages.txt)
#   deps.sh test   that and what the tests, benchmarks and fuzzing add
#                  (scripts/debian-packages-test.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/debian-packages.txt")
case "${1:-}" in
  "") ;;
  test) lists+=("$here/debian-packages-test.txt") ;;
  *) echo "usage: deps.sh [test]" >&2; exit 2 ;;
esac
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
