#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is
# loopback, so nothing it starts can send a packet off this machine: a
# service left at its defaults, which names its maker's relay map and
# rendezvous service, fails at once instead of reaching them. Tests that
# build networks of their own (namespaces, bridges) still can, inside it.
#
# Making a namespace needs root (as CI and the setup run); anyone else runs
# the command as it is, and is told so.
set -euo pipefail
if (($# == 0)); then
  echo "usage: offline.sh COMMAND [ARG...]" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' offline "$@"
fi
echo "offline.sh: cannot make a network namespace here (not root?); running with the machine's network" >&2
exec "$@"
