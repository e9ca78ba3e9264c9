#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's packages.
# Idempotent and non-interactive; must run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  libcli11-dev libfmt-dev libdivsufsort-dev zlib1g-dev libgcrypt20-dev liblzma-dev
  dpkg-dev  # apt-get source unpacks with dpkg-source
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev
  libz-mingw-w64-dev libgcrypt-mingw-w64-dev
  wine wine32:i386 wine64
  xvfb xauth imagemagick x11-apps x11-utils
  osslsigncode openssl
  unicode-data python3  # src/engine/format/make_windows_upcase.py: the case table from the Unicode data
)

SUDO=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root (apt-get needs it)" >&2; exit 1; }
  SUDO=sudo
fi

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The LZMA2 decoder of the engine DLL is built from Debian's xz-utils source package (Debian
# has no mingw build of liblzma): the pinned version, fetched and checked by apt-get source
# into third_party/src, which git ignores. apt needs the deb-src lines of the same suites.
XZ_VERSION=5.4.1-1+deb12u2
src_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/src"
if [ ! -f "$src_dir/xz-utils-5.4.1/src/liblzma/lzma/lzma2_decoder.c" ] ||
  [ "$(cat "$src_dir/xz-utils.version" 2>/dev/null)" != "$XZ_VERSION" ]; then
  list=/etc/apt/sources.list.d/ixopatch-src.sources
  if ! apt-cache showsrc "xz-utils=$XZ_VERSION" 2>/dev/null | grep -qx "Version: $XZ_VERSION"; then
    if [ ! -f "$list" ]; then
      echo "setup: enabling Debian's source packages ($list)"
      $SUDO tee "$list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    fi
    $SUDO apt-get update -q
  fi
  echo "setup: fetching the xz-utils $XZ_VERSION source into $src_dir"
  rm -rf "$src_dir/xz-utils-5.4.1"
  mkdir -p "$src_dir"
  (cd "$src_dir" && apt-get source -q "xz-utils=$XZ_VERSION" >/dev/null)
  echo "$XZ_VERSION" >"$src_dir/xz-utils.version"
else
  echo "setup: xz-utils $XZ_VERSION source present"
fi
