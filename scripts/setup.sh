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
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev  # ixotool.exe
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

# Libraries that the Windows builds compile from Debian's source packages (Debian has no mingw
# build of them), at pinned versions, fetched and checked by apt-get source into
# third_party/src, which git ignores; nothing is downloaded at build time:
# - xz-utils: liblzma, its LZMA2 decoder alone for the engine DLL, encoder and decoder for
#   ixotool.exe (the same 5.4.1 as the native tool's liblzma-dev, so the same bytes);
# - libdivsufsort: the suffix arrays of ixotool.exe's diff builder.
# apt needs the deb-src lines of the same suites.
src_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/src"

enable_deb_src() {
  local list=/etc/apt/sources.list.d/ixopatch-src.sources
  [ -f "$list" ] && return 0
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
}

# fetch_source PACKAGE VERSION TREE FILE: the unpacked source (Debian's patches applied) in
# third_party/src/TREE, FILE (relative to it) being there and PACKAGE.version naming VERSION.
fetch_source() {
  local package=$1 version=$2 tree=$3 probe=$4
  if [ -f "$src_dir/$tree/$probe" ] &&
    [ "$(cat "$src_dir/$package.version" 2>/dev/null)" = "$version" ]; then
    echo "setup: $package $version source present"
    return 0
  fi
  # (the whole listing read first: grep -q stopping early would fail the pipe under pipefail)
  if ! grep -qxF "Version: $version" <<<"$(apt-cache showsrc "$package" 2>/dev/null)"; then
    enable_deb_src
    $SUDO apt-get update -q
  fi
  echo "setup: fetching the $package $version source into $src_dir"
  rm -rf "${src_dir:?}/$tree"
  mkdir -p "$src_dir"
  (cd "$src_dir" && apt-get source -q "$package=$version" >/dev/null)
  [ -f "$src_dir/$tree/$probe" ] ||
    { echo "setup: apt-get source $package=$version left no $tree/$probe" >&2; exit 1; }
  echo "$version" >"$src_dir/$package.version"
}

fetch_source xz-utils 5.4.1-1+deb12u2 xz-utils-5.4.1 src/liblzma/lzma/lzma2_decoder.c
fetch_source libdivsufsort 2.0.1-5 libdivsufsort-2.0.1 lib/divsufsort.c
