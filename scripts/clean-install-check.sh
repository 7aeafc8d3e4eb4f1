#!/usr/bin/env bash
# Installs the Debian package that `make package` built into a clean Debian
# 12 root made for the purpose, runs the installed programs there, removes
# the package again and lists what it left outside the user's profile.
#
#   scripts/clean-install-check.sh TREE|DEB
#
# The root is a minimal Debian 12 system (mmdebstrap's minbase variant, the
# system a Debian container starts from) with one ordinary user, made from
# the Debian archive this machine's apt uses, in a mount and PID namespace
# of its own: nothing is installed on this machine, and nothing started in
# the root outlives the check. In it:
#
#   - `apt install ./kivo_<version>_<arch>.deb`, apt resolving its Depends
#     (without the Recommends, so the Depends alone must be enough); what
#     they bring in is installed just before kivo itself;
#   - as the user, with loopback only: `kivo --version`, `kivo init`, `kivod`
#     on that profile answering GET /v1/status (asked from outside the root)
#     and `kivo status` reading it, SIGTERM ending it in order, and
#     `kivo-desktop --version`;
#   - `apt remove --purge kivo`, then every path of /usr, /etc and /var/lib
#     compared with the list taken just before kivo was installed: a path
#     left over, or one gone that was there before, fails the check, as
#     does a program still running from the root.
#
# Where no clean root can be made (not root, no mmdebstrap, no namespaces,
# the archive out of reach) it says why and exits 0 without checking.
set -euo pipefail
export LC_ALL=C

say() { printf 'clean-install-check: %s\n' "$*"; }
skip() {
  say "skipped: $*"
  exit 0
}

if [ "${1:-}" = --inside ]; then
  inside=1
  shift
else
  inside=0
fi

# ---------------------------------------------------------------- outside
if ((!inside)); then
  arg=${1:?usage: clean-install-check.sh TREE|DEB}
  if [[ $arg == *.deb ]]; then
    deb=$arg
  else
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$arg/CMakeCache.txt")
    deb="$arg/kivo_${version}_$(dpkg --print-architecture).deb"
  fi
  [ -f "$deb" ] || { say "no $deb (run make package)" >&2; exit 1; }
  deb=$(realpath "$deb")

  [ "$(id -u)" -eq 0 ] || skip "making and entering a root needs root"
  command -v mmdebstrap >/dev/null || skip "no mmdebstrap (scripts/setup.sh installs it)"
  for tool in curl jq; do
    command -v $tool >/dev/null || skip "no $tool (scripts/setup.sh installs it)"
  done
  unshare --mount --pid --fork --net true 2>/dev/null || skip "no mount, PID or network namespaces here"

  work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-clean-XXXXXX")
  # The root's user reaches its service's socket in there from outside.
  chmod 755 "$work"
  # Every mount in the root is made in the namespace and ends with it, so
  # the directory holds plain files again by the time it is removed; one
  # still seen here leaves the directory in place rather than reach into it.
  cleanup() {
    local mounts
    mounts=$(findmnt -rn -o TARGET) || mounts="$work/ (findmnt failed)"
    if grep -q "^$work/" <<<"$mounts"; then
      say "left $work in place: something is still mounted in it" >&2
    else
      rm -rf "$work"
    fi
  }
  trap cleanup EXIT

  # The Debian archive this machine installs from (its own mirror, updates
  # and security suites); on a machine whose apt knows none, mmdebstrap's
  # own choice.
  apt-get indextargets --format '$(ORIGIN)|$(REPO_URI)|$(CODENAME)|$(COMPONENT)|$(IDENTIFIER)' |
    awk -F'|' '$1 == "Debian" && $3 ~ /^bookworm/ && $5 == "Packages" { print "deb " $2 " " $3 " " $4 }' |
    sort -u >"$work/sources.list"
  if [ -s "$work/sources.list" ]; then
    first=$(awk '$3 == "bookworm" { print $2; exit }' "$work/sources.list")
    if [ -n "$first" ] &&
      ! /usr/lib/apt/apt-helper -o Acquire::Retries=2 download-file "${first%/}/dists/bookworm/InRelease" \
        "$work/InRelease" >"$work/probe.log" 2>&1; then
      skip "the Debian archive is out of reach ($(tail -1 "$work/probe.log"))"
    fi
  fi

  start=$SECONDS
  set +e
  unshare --mount --propagation private --pid --fork --mount-proc -- bash "$0" --inside "$work" "$deb"
  rc=$?
  set -e
  removing=$SECONDS
  cleanup
  trap - EXIT
  say "took $((SECONDS - start)) s, $((SECONDS - removing)) s of it removing the root"
  exit $rc
fi

# ----------------------------------------------------------------- inside
work=$1 deb=$2
root=$work/root user=tester
home=/home/$user profile=/home/$user/.config/kivo
fail=0
bad() {
  say "FAIL: $*" >&2
  fail=1
}
# The root's own tools, as its administrator runs them.
admin() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# A program run by the user, in a network namespace whose only interface is
# loopback: nothing of the check reaches past this machine.
as_user=(unshare --net -- sh -c 'ip link set lo up && exec "$@"' offline
  chroot "--userspec=$user:$user" "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "HOME=$home" "USER=$user")
# Every path under /usr, /etc and /var/lib of the root.
snapshot() { (cd "$root" && find usr etc var/lib -xdev) | sed 's|^|/|' | sort; }
count() { if [ -z "$1" ]; then echo 0; else wc -l <<<"$1"; fi; }
# A child of this shell that has ended (a zombie until it is waited for).
ended() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 0
  [ "$state" = Z ]
}
phase() {
  say "$1 ($((SECONDS - t)) s)"
  t=$SECONDS
}
t=$SECONDS

# The root lives in memory: no disk write waits on the other builds of a
# shared machine, and it is gone with the namespace (some 700 MB).
mkdir "$root"
mount -t tmpfs -o size=3G,mode=755 tmpfs "$root"
sources=/dev/null mirror=()
if [ -s "$work/sources.list" ]; then sources=$work/sources.list mirror=(-); fi
if ! mmdebstrap --mode=root --variant=minbase --skip=cleanup/apt/lists --aptopt='Acquire::Retries "3"' \
  bookworm "$root" "${mirror[@]}" <"$sources" >"$work/mmdebstrap.log" 2>&1; then
  tail -20 "$work/mmdebstrap.log" >&2
  say "mmdebstrap could not make the root" >&2
  exit 1
fi
# What a running system has mounted; all of it goes with the namespace.
mount -t proc proc "$root/proc"
mount -t sysfs -o ro sysfs "$root/sys"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
admin useradd --create-home --shell /bin/bash $user
admin sh -c 'echo "Acquire::Retries \"3\";" >/etc/apt/apt.conf.d/80retries'
phase "made a clean Debian $(cat "$root/etc/debian_version") root (minbase, $(admin dpkg-query -W -f '.\n' | wc -l) packages)"

# apt resolves the package's Depends as `apt install ./kivo_*.deb` does and
# installs what they bring in first, so that the list of paths taken before
# kivo itself is installed is the system it must leave behind: whatever a
# dependency adds stays with the dependency, and anything else that is new
# after the removal is kivo's.
name=$(basename "$deb")
cp "$deb" "$root/tmp/$name"
if ! admin apt-get install -s --no-install-recommends "./tmp/$name" >"$work/resolve.log" 2>&1 </dev/null; then
  cat "$work/resolve.log" >&2
  say "apt cannot resolve the Depends of ./$name" >&2
  exit 1
fi
mapfile -t deps < <(awk '$1 == "Inst" && $2 != "kivo" { print $2 }' "$work/resolve.log")
if ((${#deps[@]})) && ! { admin apt-get install -y --no-install-recommends "${deps[@]}" &&
  admin apt-mark auto "${deps[@]}"; } >"$work/deps.log" 2>&1 </dev/null; then
  cat "$work/deps.log" >&2
  say "the packages kivo depends on did not install" >&2
  exit 1
fi
phase "apt resolved ./$name to kivo and ${#deps[@]} packages it brings in; those installed"
say "brought in: ${deps[*]}"
snapshot >"$work/before.paths"
admin dpkg-query -W -f '${Package}\n' | sort >"$work/before.packages"

if ! admin apt install -y --no-install-recommends "./tmp/$name" >"$work/install.log" 2>&1 </dev/null; then
  cat "$work/install.log" >&2
  say "apt install ./$name failed" >&2
  exit 1
fi
added=$(comm -13 "$work/before.packages" <(admin dpkg-query -W -f '${Package}\n' | sort) | tr '\n' ' ')
[ "$added" = "kivo " ] || bad "apt install ./$name installed $added"
phase "apt install ./$name (the root now $(df -m --output=used "$root" | tail -1 | tr -d ' ') MB)"
say "Depends: $(admin dpkg-query -W -f '${Depends}' kivo)"
say "dpkg -L kivo:"
admin dpkg -L kivo | grep -vx '/\.'
snapshot >"$work/installed.paths"

# The programs, as the user runs them.
version=$(admin dpkg-query -W -f '${Version}' kivo)
for program in kivo kivo-desktop; do
  if out=$("${as_user[@]}" $program --version 2>&1); then
    [[ $out == "$program $version ("*")" ]] || bad "$program --version said: $out"
    say "$program --version: $out"
  else
    bad "$program --version exited $?: $out"
  fi
done
out=$("${as_user[@]}" kivo init 2>&1) || bad "kivo init exited $?: $out"
"${as_user[@]}" kivod >"$work/kivod.log" 2>&1 &
kivod=$!
sock=$root$profile/kivo.sock
for _ in $(seq 300); do
  { [ -S "$sock" ] || ended $kivod; } && break
  sleep 0.1
done
if [ -S "$sock" ]; then
  # The service answers its own user only, so this machine's curl asks
  # as that user (the root's programs cannot reach this one's).
  reply=$(setpriv --reuid "$(admin id -u $user)" --regid "$(admin id -g $user)" --clear-groups \
    curl -sS --max-time 30 --unix-socket "$sock" -w '\n%{http_code}' http://kivo/v1/status) || reply=$'\nnone'
  code=${reply##*$'\n'} body=${reply%$'\n'*}
  id=$(jq -r '.id // empty' <<<"$body" 2>/dev/null || true)
  { [ "$code" = 200 ] && [ -n "$id" ]; } || bad "GET /v1/status answered $code: $body"
  say "kivod: GET /v1/status $code, device $id"
  shown=$("${as_user[@]}" kivo --json status 2>&1) || bad "kivo status exited $?: $shown"
  { [ "$(jq -r '.id' <<<"$shown" 2>/dev/null)" = "$id" ] &&
    [ "$(jq -r '.daemon.pid' <<<"$shown" 2>/dev/null)" = $kivod ]; } ||
    bad "kivo status does not show the running kivod (pid $kivod, device $id): $shown"
  kill -TERM $kivod
  for _ in $(seq 300); do
    ended $kivod && break
    sleep 0.1
  done
  ended $kivod || { bad "kivod still ran 30 s after SIGTERM"; kill -KILL $kivod; }
  code=0
  wait $kivod || code=$?
  [ $code -eq 0 ] || bad "kivod exited $code on SIGTERM: $(tail -5 "$work/kivod.log")"
  [ ! -e "$sock" ] || bad "kivod left its socket behind"
else
  bad "kivod made no socket at $profile: $(tail -5 "$work/kivod.log")"
  kill -KILL $kivod 2>/dev/null || true
  wait $kivod || true
fi
phase "ran the installed programs as $user"

if ! admin apt remove -y --purge kivo >"$work/remove.log" 2>&1 </dev/null; then
  cat "$work/remove.log" >&2
  bad "apt remove --purge kivo failed"
fi
state=$(admin dpkg-query -W -f '${db:Status-Status}' kivo 2>/dev/null || echo gone)
[ "$state" = gone ] || [ "$state" = not-installed ] || bad "dpkg still knows kivo as $state"
snapshot >"$work/removed.paths"
left=$(comm -13 "$work/before.paths" "$work/removed.paths")
lost=$(comm -23 "$work/before.paths" "$work/removed.paths")
[ -z "$left" ] || bad "left behind after apt remove --purge kivo:"$'\n'"$left"
[ -z "$lost" ] || bad "gone after apt remove --purge kivo though there before kivo:"$'\n'"$lost"
# Anything still running from the root (the PID namespace would end it).
running=$(for p in /proc/[0-9]*; do
  [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && tr '\0' ' ' <"$p/cmdline" && echo
done || true)
[ -z "$running" ] || bad "still running in the root: $running"
taken=$(comm -23 "$work/installed.paths" "$work/removed.paths")
phase "apt remove --purge kivo: $(count "$taken") paths taken, $(count "$left") left behind outside $home"
[ $fail -eq 0 ] && say "passed: installed, ran and removed without leftovers outside the profile"
exit $fail
