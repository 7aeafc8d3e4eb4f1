#!/usr/bin/env bash
# Writes the Layers and Layout tables of README.md from the packages'
# kivo_package(... LAYER ... SUMMARY "...") calls (cmake/package_map.cmake);
# with --check, only says whether they are in step (the "layers" test runs
# the same check).
#
# Usage: scripts/package-map.sh [--check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=write
case ${1:-} in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: scripts/package-map.sh [--check]" >&2; exit 2 ;;
esac
exec cmake -DSOURCE_DIR="$root" -DMODE="$mode" -P "$root/cmake/package_map.cmake"
