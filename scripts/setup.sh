#!/usr/bin/env bash
# Installs every Debian 12 package Kivo needs to build, test and run.
# Idempotent: installs only what is missing, and refreshes the package lists
# only when something is. Nothing is downloaded from anywhere but Debian.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libgumbo-dev
  libjemalloc-dev  # kivod's allocator, which gives the memory of a burst of requests back
  libssl-dev libsodium-dev libzstd-dev zlib1g-dev libpng-dev
  libnghttp2-dev  # HTTP/2 on the pinned connections of LAN direct transfers
  libargon2-dev  # Argon2id with several lanes, which libsodium cannot do, for earlier-version passphrases
  libdbus-1-dev dbus-daemon  # the Secret Service keyring that held earlier-version profile keys, and the tests' own bus
  bison libicu-dev
  unicode-data libbz2-dev  # the Unihan readings the desktop search's pinyin table is generated from at build time
  libtomlplusplus-dev
  libboost1.81-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev
  libheif-dev  # HEIC and HEIF pictures in the desktop's previews
  libcurl4-openssl-dev
  golang-go  # source builds of Go plug-ins by the installer, and the Go side of the plug-in protocol with its tests
  libssh-dev  # SSH and SFTP (server side) of the overlay's remote shell, command and file services
  openssh-client  # an independent ssh and sftp client in those services' tests
  libre2-dev
  libqrencode-dev  # terminal QR codes of `kivo pair`
  wireguard-go wireguard-tools iproute2  # a standard WireGuard for the overlay transport's interop test
  nftables  # the NAT and packet loss of the overlay transport's network-namespace topology test
  libxcb1-dev libxcb-xfixes0-dev libxau-dev  # the X11 clipboard board (libXau: the display cookie)
  libzip-dev libexpat1-dev libzxing-dev  # table, archive and QR previews
  libgtk-3-dev librsvg2-dev  # desktop windows (hosting only), icons
  libgtk-layer-shell0 libayatana-appindicator3-1  # layer surfaces and the tray, opened at run time
  libxtst-dev  # real pointer drags in the desktop host tests (GTK already pulls it in)
  libxdamage-dev  # what a window draws, timed from outside by the Quick Panel benchmark
  libxkbcommon-dev  # the Wayland paste tests compile the uploaded keymap (the platform opens libxkbcommon0 at run time)
  fonts-inter-variable fonts-noto-cjk fonts-dejavu-core  # the desktop's Latin and CJK faces
  # display servers and clipboard clients the clipboard and desktop tests start
  xvfb xauth x11-utils xclip xsel sway wl-clipboard
  xdotool  # keyboard and pointer input in the desktop process tests
  openbox xcompmgr x11-xserver-utils wev  # a window manager (work areas, focus), a compositor and event viewers for the gui sizing, overlay and paste tests
  bootstrap-icons  # the outlines of the widget kit's glyphs (scripts/kit-glyphs.py)
  python3-cryptography  # an independent check of the relay's envelope crypto in tests
  gdb  # the stacks a test program prints when one of its tests hangs
  universal-ctags  # function spans for scripts/long-code.sh
  desktop-file-utils  # desktop-file-validate on the installed desktop entry (scripts/install-check.sh)
  dpkg-dev lintian  # the Debian package's Depends (dpkg-shlibdeps) and its check (make package-check)
  mmdebstrap  # a clean Debian 12 root that the package is installed into and removed from (scripts/clean-install-check.sh)
  curl jq  # that root's kivod asked for GET /v1/status from outside it, and its answer read
  zsh fish  # the installed completion files, loaded and asked to complete by the shells they are for
  clang-format-16  # the style check against .clang-format (same LLVM as the clang-16 tree)
  # reference tools only, for tests and side-by-side benchmarks; nothing links them
  lua5.1 b3sum
  imagemagick webp libheif-examples  # pictures of every format made by the preview tests
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ccache keeps rebuilds fast across sessions and CI runs on one machine.
# One run of every tree caches some 4 GB; the rest of a larger cache only
# keeps objects of older commits, on a disk the build trees need.
if command -v ccache >/dev/null; then
  ccache --max-size=6G >/dev/null 2>&1 || true
fi
