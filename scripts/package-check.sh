#!/usr/bin/env bash
# Checks the Debian package that `make package` built in TREE: prints its
# control fields (dpkg-deb -I) and contents (dpkg-deb -c); fails unless it
# holds exactly the installed tree, its Depends were computed from the
# programs' libraries (the C library and GTK among them) and name the
# programs it runs, and lintian reports no error on it.
#
#   scripts/package-check.sh TREE
set -euo pipefail
tree=${1:?usage: package-check.sh TREE}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$tree/kivo_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "package-check: no $deb (run make package)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dpkg-deb -I "$deb"
dpkg-deb -c "$deb" | tee "$work/contents"

fail=0
# Every file and link of the package (directories aside), as installed.
awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $6 ($7 == "->" ? " -> " $8 : "") }' "$work/contents" | sort >"$work/files"
{
  printf '%s\n' /usr/bin/kivo /usr/bin/kivod /usr/bin/kivo-desktop /usr/libexec/kivo/kivo-migrate \
    /usr/share/applications/app.kivoria.desktop.desktop \
    /usr/share/icons/hicolor/scalable/apps/app.kivoria.desktop.svg \
    /usr/share/man/man1/kivo.1.gz /usr/share/man/man1/kivod.1.gz /usr/share/man/man1/kivo-desktop.1.gz \
    /usr/share/bash-completion/completions/kivo '/usr/share/bash-completion/completions/kivlet -> kivo' \
    /usr/share/zsh/vendor-completions/_kivo /usr/share/fish/vendor_completions.d/kivo.fish \
    /usr/share/doc/kivo/copyright /usr/share/doc/kivo/changelog.gz
  for side in 16 32 48 64 128 256 512; do
    echo "/usr/share/icons/hicolor/${side}x${side}/apps/app.kivoria.desktop.png"
  done
} | sort >"$work/want"
if ! diff -u "$work/want" "$work/files"; then
  echo "package-check: the package's files are not the installed tree's (- wanted, + found)" >&2
  fail=1
fi

depends=$(dpkg-deb -f "$deb" Depends)
for need in libc6 libgtk-3-0 libsqlite3-0 libjemalloc2 xdg-utils; do
  if ! grep -Eq "(^|, )$need( |,|$)" <<<"$depends"; then
    echo "package-check: Depends lacks $need: $depends" >&2
    fail=1
  fi
done

# No error; the warnings lintian still gives are named in README.md's
# "Install" section, each with its reason.
if ! lintian --fail-on error --info --no-tag-display-limit "$deb"; then
  echo "package-check: lintian reports errors" >&2
  fail=1
fi
exit $fail
