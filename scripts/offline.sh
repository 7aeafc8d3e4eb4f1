#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is
# loopback, so nothing it starts can send a packet off this machine: a
# service left at its defaults, which names its maker's relay map and
# rendezvous service, fails at once instead of reaching them. Tests that
# build networks of their own (namespaces, bridges) still can, inside it.
# Beside loopback the namespace has one interface with a private IPv4 and
# IPv6 address (one end of a veth pair whose other end is only up), so LAN
# direct endpoints find a local network; what is sent to it stays in the
# namespace. Where the pair cannot be made those tests skip, as they say.
#
# Making a namespace needs root (as CI and the setup run); anyone else runs
# the command as it is, and is told so.
set -euo pipefail
if (($# == 0)); then
  echo "usage: offline.sh COMMAND [ARG...]" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c '
    ip link set lo up || exit 1
    if ip link add eth0 type veth peer name eth1 2>/dev/null; then
      ip link set eth1 up && ip link set eth0 up &&
        ip addr add 10.77.0.1/24 dev eth0 && ip -6 addr add fd77::1/64 dev eth0 nodad
    fi
    exec "$@"' offline "$@"
fi
echo "offline.sh: cannot make a network namespace here (not root?); running with the machine's network" >&2
exec "$@"
