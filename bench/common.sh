# Shared by the bench scripts: tools, the ixotool build, and timing through /usr/bin/time.
set -euo pipefail

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${IXO_BENCH_WORK:-$BENCH_ROOT/build/bench}
IXOTOOL=${IXOTOOL:-$BENCH_ROOT/build/engine-native/src/tools/ixotool}
mkdir -p "$WORK"

# Peers come from Debian's archive; installing needs root and is skipped when present.
ensure_tools() {
  local missing=()
  command -v xdelta3 >/dev/null || missing+=(xdelta3)
  command -v bsdiff >/dev/null || missing+=(bsdiff)
  command -v zstd >/dev/null || missing+=(zstd)
  [ -x /usr/bin/time ] || missing+=(time)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]}" >&2
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

build_ixotool() {
  if [ -z "${IXOTOOL_PREBUILT:-}" ]; then
    cmake -S "$BENCH_ROOT" -B "$BENCH_ROOT/build/engine-native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BENCH_ROOT/build/engine-native" --target ixotool -j2 >/dev/null
  fi
}

# timed LOG TOOL PHASE command...: runs the command, appends "TOOL PHASE seconds peakKiB" to LOG.
timed() {
  local log=$1 tool=$2 phase=$3
  shift 3
  local t
  t=$(mktemp)
  /usr/bin/time -f "%e %M" -o "$t" "$@"
  echo "$tool $phase $(cat "$t")" >>"$log"
  rm -f "$t"
}

# "seconds peakMiB" of TOOL PHASE in LOG: the loop's wall time when it was measured
# (PHASE-wall), else the sum over processes; the largest peak RSS of any one process.
total() {
  awk -v tool="$2" -v phase="$3" '$1 == tool && $2 == phase { s += $3; if ($4 > m) m = $4 }
    $1 == tool && $2 == phase "-wall" { w = $3; hasw = 1 }
    END { printf "%.2f %.1f", hasw ? w : s, m / 1024 }' "$1"
}

# Byte-for-byte comparison of two trees: "yes" or "NO".
same_tree() {
  if diff -r "$1" "$2" >/dev/null 2>&1; then echo yes; else echo NO; fi
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# Per-file peers: builds each peer's patches for the files of NEW that differ from OLD
# (unchanged files need no patch; added files are patched against an empty file), then
# applies them over a copy of OLD. Time is the wall time of the whole loop (one process
# per file, as such a patcher would run them); peak RSS the largest of any one process.
run_per_file_peers() {
  local old=$1 new=$2 out=$3 log=$4 sizes=$5
  local list="$out/changed.list" empty="$out/empty" one="$out/one" f name src bsrc
  : >"$empty"
  printf '\n' >"$one"
  # path <TAB> patch name <TAB> source for xdelta3/zstd <TAB> source for bsdiff, which
  # cannot map an empty file and diffs against a one-byte file instead.
  (cd "$new" && find . -type f | sed 's|^\./||' | sort) | while read -r f; do
    if [ -f "$old/$f" ] && cmp -s "$old/$f" "$new/$f"; then continue; fi
    local src="$old/$f"
    [ -f "$src" ] || src="$empty"
    local bsrc="$src"
    [ -s "$bsrc" ] || bsrc="$one"
    printf '%s\t%s\t%s\t%s\n' "$f" "$(echo "$f" | tr '/' '_')" "$src" "$bsrc"
  done >"$list"
  for tool in xdelta3 bsdiff zstd; do
    local pdir="$out/$tool.patches" adir="$out/$tool.applied"
    rm -rf "$pdir" "$adir"
    mkdir -p "$pdir"
    local t0
    t0=$(now)
    while IFS=$'\t' read -r f name src bsrc; do
      local p="$pdir/$name"
      case $tool in
        xdelta3) /usr/bin/time -a -o "$log" -f "$tool build %e %M" xdelta3 -9 -D -R -e -f -s "$src" "$new/$f" "$p" ;;
        bsdiff) /usr/bin/time -a -o "$log" -f "$tool build %e %M" bsdiff "$bsrc" "$new/$f" "$p" ;;
        zstd) /usr/bin/time -a -o "$log" -f "$tool build %e %M" \
          zstd -q -f -19 --long=31 --patch-from="$src" "$new/$f" -o "$p" 2>/dev/null ;;
      esac
    done <"$list"
    echo "$tool build-wall $(since "$t0")" >>"$log"
    echo "$tool $(find "$pdir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')" >>"$sizes"
    cp -a "$old" "$adir"
    (cd "$new" && find . -type d) | (cd "$adir" && xargs mkdir -p)
    t0=$(now)
    while IFS=$'\t' read -r f name src bsrc; do
      local p="$pdir/$name" dst="$adir/$f"
      case $tool in
        xdelta3) /usr/bin/time -a -o "$log" -f "$tool apply %e %M" xdelta3 -d -D -R -f -s "$src" "$p" "$dst" ;;
        bsdiff) /usr/bin/time -a -o "$log" -f "$tool apply %e %M" bspatch "$bsrc" "$dst" "$p" ;;
        zstd) /usr/bin/time -a -o "$log" -f "$tool apply %e %M" \
          zstd -q -d -f --long=31 --patch-from="$src" "$p" -o "$dst" ;;
      esac
    done <"$list"
    echo "$tool apply-wall $(since "$t0")" >>"$log"
    # Files of OLD that NEW no longer has.
    (cd "$old" && find . -type f | sed 's|^\./||') | while read -r f; do [ -e "$new/$f" ] || rm -f "$adir/$f"; done
    (cd "$old" && find . -depth -type d | sed 's|^\./||') | while read -r d; do [ -e "$new/$d" ] || rmdir "$adir/$d"; done
    echo "$tool $(same_tree "$new" "$adir")" >>"$out/verified"
    rm -rf "$adir"
  done
}

# Our own round trip: diff, then apply to a copy of OLD. Appends as run_per_file_peers does.
run_ours() {
  local old=$1 new=$2 out=$3 log=$4 sizes=$5
  rm -rf "$out/ours.applied"
  timed "$log" ixotool build "$IXOTOOL" diff "$old" "$new" -o "$out/ours.ixo" >/dev/null
  echo "ixotool $(stat -c %s "$out/ours.ixo")" >>"$sizes"
  cp -a "$old" "$out/ours.applied"
  timed "$log" ixotool apply "$IXOTOOL" apply "$out/ours.ixo" "$out/ours.applied" >/dev/null
  echo "ixotool $(same_tree "$new" "$out/ours.applied")" >>"$out/verified"
  rm -rf "$out/ours.applied"
}

run_baselines() {
  local old=$1 new=$2 out=$3 log=$4 sizes=$5
  timed "$log" tar+zstd build bash -c "tar -C '$new' -cf - . | zstd -q -19 --long=31 -T1 -o '$out/tree.tar.zst' -f"
  echo "tar+zstd $(stat -c %s "$out/tree.tar.zst")" >>"$sizes"
  rm -rf "$out/tar.applied" && mkdir -p "$out/tar.applied"
  timed "$log" tar+zstd apply bash -c "zstd -q -d --long=31 -c '$out/tree.tar.zst' | tar -C '$out/tar.applied' -xf -"
  echo "tar+zstd $(same_tree "$new" "$out/tar.applied")" >>"$out/verified"
  rm -rf "$out/tar.applied" "$out/cp.applied"
  timed "$log" "cp-r" apply cp -r "$new" "$out/cp.applied"
  echo "cp-r $(same_tree "$new" "$out/cp.applied")" >>"$out/verified"
  rm -rf "$out/cp.applied"
}

# Writes the markdown table of one case to stdout.
report_table() {
  local out=$1 log=$2 sizes=$3
  local ours
  ours=$(awk '$1 == "ixotool" { print $2 }' "$sizes")
  local oursApply
  oursApply=$(total "$log" ixotool apply | cut -d' ' -f1)
  echo "| tool | patch bytes | size vs ours | build s | build peak MiB | apply s | apply peak MiB | apply time vs ours | tree verified |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---|"
  for tool in ixotool xdelta3 bsdiff zstd tar+zstd cp-r; do
    local bytes build apply ver
    bytes=$(awk -v t=$tool '$1 == t { print $2 }' "$sizes")
    build=$(total "$log" $tool build)
    apply=$(total "$log" $tool apply)
    ver=$(awk -v t=$tool '$1 == t { print $2 }' "$out/verified")
    [ -n "$ver" ] || continue
    local ratio="-" aratio
    [ -n "$bytes" ] && ratio=$(awk -v a="$bytes" -v b="$ours" 'BEGIN { printf "%.3f", a / b }')
    aratio=$(awk -v a="${apply%% *}" -v b="$oursApply" 'BEGIN { printf "%.2f", a / b }')
    if [ "$tool" = cp-r ]; then build="- -"; fi
    echo "| $tool | ${bytes:--} | $ratio | ${build% *} | ${build#* } | ${apply% *} | ${apply#* } | $aratio | $ver |"
  done
}
