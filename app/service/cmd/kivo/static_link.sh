#!/bin/sh
# Link launcher for the kivo executable only: runs the link command with the
# shared libraries named in KIVO_STATIC_LIBS replaced by their static
# archives (when the archive exists), so that `kivo` starts without the
# dynamic loader mapping and relocating ICU, OpenSSL and SQLite. Every other
# program keeps linking them as shared libraries.
#   static_link.sh <lib dir> <names...> -- <link command...>
dir=$1
shift
names=
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  names="$names $1"
  shift
done
shift
cmd=
for arg in "$@"; do
  case "$arg" in
    *.so|*.so.*)
      base=$(basename "$arg")
      stem=${base%%.so*}
      for n in $names; do
        if [ "$stem" = "lib$n" ] && [ -f "$dir/lib$n.a" ]; then
          arg="$dir/lib$n.a"
          break
        fi
      done
      ;;
  esac
  cmd="$cmd '$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")'"
done
# ICU's data and the system libraries the archives need come last.
extra=
for n in $names; do
  if [ "$n" = icuuc ] && [ -f "$dir/libicudata.a" ]; then extra="$extra '$dir/libicudata.a'"; fi
done
eval "exec $cmd $extra -ldl -lpthread -lm"
