#!/usr/bin/env bash
# build_pe.sh DST: our own PE pair for bench/run.sh. DST/old and DST/new hold ixopatch.exe
# and patchw32.dll built with the win32 preset (targets ixopatch and patchw32 only) at two
# commits far apart: PE_OLD_COMMIT (default f028a25, the first commit that builds both) and
# PE_NEW_COMMIT (default HEAD). Each is built in a temporary git worktree under the bench
# work folder, removed afterwards; the programs of a commit are kept and reused, so a re-run
# builds nothing. Prints one line naming the commits; fails with a message if a build fails.
source "$(dirname "$0")/common.sh"

dst=$1
old_commit=$(git -C "$BENCH_ROOT" rev-parse --short "${PE_OLD_COMMIT:-f028a25}")
new_commit=$(git -C "$BENCH_ROOT" rev-parse --short "${PE_NEW_COMMIT:-HEAD}")
ensure_packages cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev \
  libz-mingw-w64-dev libgcrypt-mingw-w64-dev googletest >&2

# build COMMIT: leaves ixopatch.exe and patchw32.dll in $WORK/pe-bin/KEY, KEY naming the
# commit's build inputs (not its bench scripts).
build() {
  local commit=$1 src=$WORK/pe-src-$1 key
  key=$(git -C "$BENCH_ROOT" ls-tree "$commit" src cmake tests CMakeLists.txt CMakePresets.json | sha256sum | cut -c1-16)
  local bin=$WORK/pe-bin/$key
  echo "$bin" >"$WORK/pe-bin-$commit"
  if [ -f "$bin/ixopatch.exe" ] && [ -f "$bin/patchw32.dll" ]; then return 0; fi
  git -C "$BENCH_ROOT" worktree remove --force "$src" >/dev/null 2>&1 || rm -rf "$src"
  git -C "$BENCH_ROOT" worktree prune
  git -C "$BENCH_ROOT" worktree add --detach "$src" "$commit" >/dev/null 2>&1
  # The Debian source packages that setup fetched (not in git), for commits that build from them.
  if [ -d "$BENCH_ROOT/third_party/src" ]; then
    mkdir -p "$src/third_party"
    ln -s "$BENCH_ROOT/third_party/src" "$src/third_party/src"
  fi
  local ok=1
  (cd "$src" && cmake --preset win32 >"$WORK/pe-build-$commit.log" 2>&1 &&
    cmake --build --preset win32 --target ixopatch patchw32 -j2 >>"$WORK/pe-build-$commit.log" 2>&1) || ok=0
  if [ $ok = 1 ]; then
    mkdir -p "$bin"
    cp "$(find "$src/build/win32" -name ixopatch.exe | head -1)" "$(find "$src/build/win32" -name patchw32.dll | head -1)" "$bin/"
  fi
  git -C "$BENCH_ROOT" worktree remove --force "$src"
  if [ $ok = 0 ]; then
    echo "the win32 build of $commit failed (log: $WORK/pe-build-$commit.log)"
    return 1
  fi
}

build "$old_commit" || exit 1
build "$new_commit" || exit 1
rm -rf "$dst"
mkdir -p "$dst/old" "$dst/new"
cp "$(cat "$WORK/pe-bin-$old_commit")"/* "$dst/old/"
cp "$(cat "$WORK/pe-bin-$new_commit")"/* "$dst/new/"
echo "Old: commit $old_commit ($(git -C "$BENCH_ROOT" log -1 --format=%s "$old_commit" | cut -c1-60)...);" \
  "new: commit $new_commit ($(git -C "$BENCH_ROOT" rev-list --count "$old_commit..$new_commit") commits later)," \
  "both built with the win32 preset (mingw-w64 i686, MinSizeRel, static runtime)."
