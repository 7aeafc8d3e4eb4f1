#!/usr/bin/env bash
# Checks that the main window's rooms stay apart from its frame: a room's
# code (not its tests, benchmarks or fuzz targets) may include, of the
# frame's own headers in app/desktop/internal/desktopui/, only those listed
# for it below, each of which offers functions that take no window state
# (app/desktop/README.md says what each is for). Prints every other
# include it finds and fails when there is one.
#
# Usage: scripts/room-includes.sh [<source tree>]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
ui="$root/app/desktop/internal/desktopui"

declare -A allowed=(
  [history]="display_helpers.h image.h keyed_gap.h view.h"
  [devices]="display_helpers.h sidebar_announcement.h"
  [plugins]="workspace_hooks.h activity_rail.h"
  [audit]="display_helpers.h"
  [account]="display_helpers.h"
  [settings]="display_helpers.h image.h"
  [quickpanel]="keyed_gap.h"
  [transfers]=""
  [perf]=""
)

bad=0
for room in "${!allowed[@]}"; do
  [ -d "$ui/$room" ] || { echo "room-includes: no folder $room" >&2; bad=1; continue; }
  while IFS= read -r -d '' file; do
    case "$file" in *_test.cc | *_test.h | *_bench.cc | *_fuzz.cc | *testutil*) continue ;; esac
    while IFS= read -r header; do
      case " ${allowed[$room]} " in *" $header "*) continue ;; esac
      echo "${file#"$root"/}: includes the frame's $header"
      bad=1
    done < <(sed -n 's|^#include "app/desktop/internal/desktopui/\([a-z_]*\.h\)".*|\1|p' "$file")
  done < <(find "$ui/$room" -maxdepth 1 \( -name '*.cc' -o -name '*.h' \) -print0)
done
if ((bad)); then
  echo "room-includes: a room includes a frame header it may not (app/desktop/README.md)" >&2
  exit 1
fi
echo "room-includes: every room includes only the frame headers it may"
