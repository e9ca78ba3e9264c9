# Shared by the bench scripts: tools, the ixotool build, timing through /usr/bin/time, one
# pair run by every tool, and its data file and table.
set -euo pipefail

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${IXO_BENCH_WORK:-$BENCH_ROOT/build/bench}
IXOTOOL=${IXOTOOL:-$BENCH_ROOT/build/engine-native/src/tools/ixotool}
RESULTS=$BENCH_ROOT/bench/results
mkdir -p "$WORK" "$RESULTS/data"

# ensure_packages PKG...: installs from Debian's archive what is not installed yet (needs root).
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The bench's own tools: the peers, GNU time, and matplotlib for bench/plot.py.
ensure_tools() {
  ensure_packages xdelta3 bsdiff zstd time python3-matplotlib
}

build_ixotool() {
  if [ -z "${IXOTOOL_PREBUILT:-}" ]; then
    cmake -S "$BENCH_ROOT" -B "$BENCH_ROOT/build/engine-native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BENCH_ROOT/build/engine-native" --target ixotool -j2 >/dev/null
  fi
}

# timed LOG TOOL PHASE command...: runs the command, appends "TOOL PHASE seconds peakKiB" to LOG
# (wall time from the clock in ns, /usr/bin/time's own being in hundredths).
timed() {
  local log=$1 tool=$2 phase=$3
  shift 3
  local t t0
  t=$(mktemp)
  t0=$(now)
  /usr/bin/time -f "%M" -o "$t" "$@"
  echo "$tool $phase $(since "$t0") $(cat "$t")" >>"$log"
  rm -f "$t"
}

# "seconds peakMiB" of TOOL PHASE in LOG: the loop's wall time when it was measured
# (PHASE-wall), else the sum over processes; the largest peak RSS of any one process.
total() {
  awk -v tool="$2" -v phase="$3" '$1 == tool && $2 == phase { s += $3; if ($4 > m) m = $4 }
    $1 == tool && $2 == phase "-wall" { w = $3; hasw = 1 }
    END { printf "%.3f %.1f", hasw ? w : s, m / 1024 }' "$1"
}

# Byte-for-byte comparison of two trees: "yes" or "NO".
same_tree() {
  if diff -r "$1" "$2" >/dev/null 2>&1; then echo yes; else echo NO; fi
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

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
    sync # the copy's dirty pages are not the apply's to write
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
  # apply syncs the volume: the copy's dirty pages must not be charged to it
  repeat_short "$log" ixotool "rm -rf '$out/ours.applied' && cp -a '$old' '$out/ours.applied' && sync" \
    "$IXOTOOL" apply "$out/ours.ixo" "$out/ours.applied" >/dev/null
  echo "ixotool $(same_tree "$new" "$out/ours.applied")" >>"$out/verified"
  rm -rf "$out/ours.applied"
}

# repeat_short LOG TOOL PREP command...: times an apply as `timed` does, after the shell
# command PREP (not timed). A run under a second is repeated, PREP before each, until there
# are five, and their median becomes TOOL's apply time (an "apply-wall" line): a single run
# of a few tens of milliseconds mostly measures the machine's noise. Ours and the copies
# (the floor of the ratio) are timed alike.
repeat_short() {
  local log=$1 tool=$2 prep=$3 run
  shift 3
  bash -c "$prep"
  timed "$log" "$tool" apply "$@"
  if awk -v t="$tool" '$1 == t && $2 == "apply" { s = $3 } END { exit !(s < 1) }' "$log"; then
    for run in 2 3 4 5; do
      bash -c "$prep"
      timed "$log" "$tool" apply "$@"
    done
    local median
    median=$(awk -v t="$tool" '$1 == t && $2 == "apply" { print $3 }' "$log" | sort -n | sed -n 3p)
    echo "$tool apply-wall $median" >>"$log"
  fi
}

# No delta: the new tree as one tar | zstd -19, and copying it (cp -r, and cp -r then sync,
# the floor for a durable apply).
run_baselines() {
  local old=$1 new=$2 out=$3 log=$4 sizes=$5
  timed "$log" tar+zstd build bash -c "tar -C '$new' -cf - . | zstd -q -19 --long=31 -T1 -o '$out/tree.tar.zst' -f"
  echo "tar+zstd $(stat -c %s "$out/tree.tar.zst")" >>"$sizes"
  rm -rf "$out/tar.applied" && mkdir -p "$out/tar.applied"
  sync
  timed "$log" tar+zstd apply bash -c "zstd -q -d --long=31 -c '$out/tree.tar.zst' | tar -C '$out/tar.applied' -xf -"
  echo "tar+zstd $(same_tree "$new" "$out/tar.applied")" >>"$out/verified"
  rm -rf "$out/tar.applied"
  repeat_short "$log" "cp-r" "rm -rf '$out/cp.applied' && sync" cp -r "$new" "$out/cp.applied"
  echo "cp-r $(same_tree "$new" "$out/cp.applied")" >>"$out/verified"
  repeat_short "$log" "cp-r+sync" "rm -rf '$out/cp.applied' && sync" bash -c "cp -r '$new' '$out/cp.applied' && sync"
  echo "cp-r+sync $(same_tree "$new" "$out/cp.applied")" >>"$out/verified"
  rm -rf "$out/cp.applied"
}

tree_files() { find "$1" -type f | wc -l; }
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
load_now() { cut -d' ' -f1-3 /proc/loadavg; }

TOOLS=(ixotool xdelta3 bsdiff zstd tar+zstd cp-r cp-r+sync)

# run_case NAME OLD NEW: every tool on one pair of trees, in the same run. Writes the figures
# to bench/results/data/NAME.tsv and the table (report_table) to stdout.
run_case() {
  local name=$1 old=$2 new=$3 out=$WORK/case-$1
  rm -rf "$out"
  mkdir -p "$out"
  local log=$out/times.log sizes=$out/sizes.txt load0
  : >"$log"
  : >"$sizes"
  : >"$out/verified"
  load0=$(load_now)
  echo "== $name: ours" >&2
  run_ours "$old" "$new" "$out" "$log" "$sizes"
  echo "== $name: per-file peers" >&2
  run_per_file_peers "$old" "$new" "$out" "$log" "$sizes"
  echo "== $name: baselines" >&2
  run_baselines "$old" "$new" "$out" "$log" "$sizes"
  local data=$RESULTS/data/$name.tsv tool
  {
    echo "pair $name"
    echo "date $(date -u +%Y-%m-%d)"
    echo "cores $(nproc)"
    echo "old_files $(tree_files "$old")"
    echo "new_files $(tree_files "$new")"
    echo "old_bytes $(tree_bytes "$old")"
    echo "new_bytes $(tree_bytes "$new")"
    echo "changed_files $(wc -l <"$out/changed.list")"
    echo "load_before $load0"
    echo "load_after $(load_now)"
    for tool in "${TOOLS[@]}"; do
      local bytes build apply ver
      bytes=$(awk -v t="$tool" '$1 == t { print $2 }' "$sizes")
      ver=$(awk -v t="$tool" '$1 == t { print $2 }' "$out/verified")
      [ -n "$ver" ] || continue
      build="- -"
      if grep -q "^$tool build" "$log"; then build=$(total "$log" "$tool" build); fi
      apply=$(total "$log" "$tool" apply)
      echo "tool $tool ${bytes:--} $build $apply $ver"
    done
  } >"$data.tmp"
  mv "$data.tmp" "$data"
  report_table "$data"
}

# report_table DATA: the markdown table of one pair, then the machine's load around it.
report_table() {
  awk '
    $1 == "new_bytes" { newMiB = $2 / 1048576 }
    $1 == "load_before" { lb = $2 " " $3 " " $4 }
    $1 == "load_after" { la = $2 " " $3 " " $4 }
    $1 == "tool" { n++; t[n] = $2; b[n] = $3; bs[n] = $4; bp[n] = $5; as[n] = $6; ap[n] = $7; v[n] = $8
                   if ($2 == "ixotool") { ours = $3; oursApply = $6 }
                   if ($2 == "cp-r+sync") cps = $6 }
    function ratio(a, c, fmt) { return (a == "-" || c == "" || c + 0 == 0) ? "-" : sprintf(fmt, a / c) }
    END {
      print "| tool | patch bytes | size vs ours | build s | build MiB/s | build peak MiB | apply s | apply peak MiB | apply vs ours | apply vs cp+sync | tree verified |"
      print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
      for (i = 1; i <= n; i++) {
        rate = (bs[i] == "-" || bs[i] + 0 == 0) ? "-" : sprintf("%.2f", newMiB / bs[i])
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", t[i], b[i], ratio(b[i], ours, "%.3f"),
          bs[i], rate, bp[i], as[i], ap[i], ratio(as[i], oursApply, "%.2f"), ratio(as[i], cps, "%.2f"), v[i]
      }
      print ""
      print "Load average (1, 5, 15 min) before the pair: " lb "; after: " la "."
    }' "$1"
}
