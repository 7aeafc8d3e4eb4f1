#!/usr/bin/env bash
# Installs a built tree into a scratch directory (cmake --install with
# DESTDIR) and runs the installed tree's tests (app/dist/installed_test.cc)
# against the programs there, with the installed bin directory first on
# PATH and no build tree on it or beside the programs.
#
#   scripts/install-check.sh BUILD_DIR INSTALLED_TEST [GTEST_ARG...]
#
# Run as root where mount namespaces can be made (as CI runs), the scratch
# tree is bound over its own prefix (by default /usr/local) in a mount
# namespace of its own, so the programs run at the very paths an install
# gives them, which decide, for one, who updates the desktop program; the
# machine's own prefix is untouched and seen by nothing else. Elsewhere the
# programs run from the scratch directory, and the tests say what that
# changes.
set -euo pipefail
if (($# < 2)); then
  echo "usage: install-check.sh BUILD_DIR INSTALLED_TEST [GTEST_ARG...]" >&2
  exit 2
fi
build=$1 test=$2
shift 2
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root=$(mktemp -d "${TMPDIR:-/tmp}/kivo-install-XXXXXX")
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" >"$root.log" 2>&1 || { cat "$root.log" >&2; rm -f "$root.log"; exit 1; }
rm -f "$root.log"

if [ "$(id -u)" -eq 0 ] && [ -d "$prefix" ] && unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private -- bash -c '
    mount --bind "$1" "$2" || exit 1
    export KIVO_INSTALLED_PREFIX="$2" PATH="$2/bin:/usr/bin:/bin"
    shift 2
    exec "$@"' install-check "$root$prefix" "$prefix" "$test" --gtest_brief=1 "$@"
else
  echo "install-check.sh: no mount namespace here (not root?); the programs run from $root$prefix" >&2
  KIVO_INSTALLED_PREFIX="$root$prefix" PATH="$root$prefix/bin:/usr/bin:/bin" "$test" --gtest_brief=1 "$@"
fi
