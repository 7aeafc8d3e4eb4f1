#!/bin/sh
# Runs the Go toolchain for the tree's own Go code with nothing downloaded
# and nothing of the caller's environment or Go settings: PATH, a private
# HOME holding the caches (removed afterwards), no module proxy, no
# toolchain switch.
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kivo-go-XXXXXX")
trap 'chmod -R u+w "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
env -i PATH="$PATH" HOME="$tmp" GOCACHE="$tmp/cache" GOPATH="$tmp/gopath" GOPROXY=off GOFLAGS=-mod=mod \
  GOTOOLCHAIN=local GOENV=off GOWORK=off CGO_ENABLED=0 go "$@"
