#!/usr/bin/env bash
# win64_tool_check.sh NATIVE_TOOL WIN64_TOOL WIN32_BIN
#
# ixotool.exe, the 64-bit Windows build of the authoring tool, under a 64-bit Wine prefix,
# against the native tool. The native tool writes the sample builds 1022 and 1031 into a
# folder whose name is not ASCII and holds a blank ("Bäume 日本", which reaches the Windows
# tool only through its wide command line), plus a changed and a new file with names
# beyond ASCII; both tools then make the patcher between them with WIN32_BIN's bare
# patcher and engine. Then:
#   - the Windows tool's patch and patcher are byte for byte the native tool's;
#   - its patch written to standard output is the same bytes (no text-mode line ends);
#   - a second run refuses to replace the outputs (67) and leaves them as they are, and
#     with --force replaces them with the same bytes; diff --force writes the patch over
#     the existing one (a rename onto a file that exists);
#   - an output inside a build folder named in another case is refused (65), nothing written;
#   - make-patcher into a new folder whose path is longer than MAX_PATH (winepath cannot
#     even name it) writes the same patch and patcher;
#   - inspect says the patcher is whole; check says the patch applies to 1022 and that
#     1031 is already patched.
# Runs inside scripts/with-wine.sh --win64 (a 64-bit prefix); exits 77 (skipped) when
# WIN32_BIN has no patcher and engine to assemble.
set -euo pipefail
tool=$1
exe=$2
bin=$3

fail() { echo "FAILED: $*" >&2; exit 1; }
if [ ! -f "$bin/ixopatch.exe" ] || [ ! -f "$bin/patchw32.dll" ]; then
  echo "skipped: no bare patcher and engine in $bin (build the win32 preset first)"
  exit 77
fi
[ -x "$tool" ] || fail "no native ixotool at $tool: build the native preset first or set IXO_NATIVE_TOOL"
[ -f "$exe" ] || fail "no ixotool.exe at $exe: build the win64 preset first"
[ "${WINEARCH:-}" = win64 ] && [ -n "${WINEPREFIX:-}" ] || fail "run inside scripts/with-wine.sh --win64"
for t in wine winepath cmp; do command -v "$t" >/dev/null || fail "$t is not installed"; done

# Wine hands Unix names and arguments to Windows programs in the locale's encoding.
export LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/Bäume 日本"
mkdir -p "$root"
win() { winepath -w "$1"; }

printf 'stand-in client program\n' >"$work/client.exe"
"$tool" samples --client-exe "$work/client.exe" -o "$root/samples" --pack-mb 1 >/dev/null
rm -rf "$root/samples/1040"
old="$root/samples/1022"
new="$root/samples/1031"
printf 'Ränge: 1\r\n' >"$old/config/Ränge.cfg"
printf 'Ränge: 2\r\n' >"$new/config/Ränge.cfg"
mkdir -p "$new/data/説明"
printf 'Grüße\r\n' >"$new/data/説明/Ελληνικά.txt"

"$tool" make-patcher "$old" "$new" --patcher "$bin/ixopatch.exe" --engine "$bin/patchw32.dll" \
  -o "$root/native" -q || fail "the native make-patcher failed"

# Every path the Windows tool gets is a Windows path (Z:\...), with the non-ASCII folder in it.
make_windows() {
  wine "$exe" make-patcher "$(win "$old")" "$(win "$new")" --patcher "$(win "$bin/ixopatch.exe")" \
    --engine "$(win "$bin/patchw32.dll")" -o "$(win "$root/windows")" -q "$@"
}
status=0
make_windows >"$work/make.out" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/make.out" >&2; fail "ixotool.exe make-patcher exited with $status"; }

same_as_native() {
  for f in IXO1022-1031.rtp ixopatch1031.exe; do
    [ -f "$root/windows/$f" ] || fail "$1: ixotool.exe wrote no $f"
    cmp -s "$root/native/$f" "$root/windows/$f" ||
      fail "$1: $f differs from the native tool's ($(stat -c %s "$root/native/$f") and $(stat -c %s "$root/windows/$f") bytes)"
  done
}
same_as_native "make-patcher"
echo "ixotool.exe make-patcher: patch and patcher byte for byte the native tool's" \
  "($(stat -c %s "$root/windows/IXO1022-1031.rtp") and $(stat -c %s "$root/windows/ixopatch1031.exe") bytes)"

# The patch on standard output, redirected to a file on the Unix side.
status=0
wine "$exe" diff "$(win "$old")" "$(win "$new")" -o - -q >"$work/stdout.rtp" 2>"$work/diff.err" || status=$?
[ "$status" = 0 ] || { cat "$work/diff.err" >&2; fail "ixotool.exe diff -o - exited with $status"; }
cmp -s "$root/native/IXO1022-1031.rtp" "$work/stdout.rtp" ||
  fail "ixotool.exe diff -o - wrote $(stat -c %s "$work/stdout.rtp") bytes that are not the patch"

# Outputs that exist: refused without --force and left alone; replaced with it.
touch -d '2001-01-01' "$root/windows/ixopatch1031.exe"
status=0
make_windows >"$work/again.out" 2>&1 || status=$?
[ "$status" = 67 ] || { cat "$work/again.out" >&2; fail "a second make-patcher exited with $status, not 67"; }
grep -q 'exists already' "$work/again.out" || fail "a second make-patcher did not say the output exists"
[ "$(stat -c %Y "$root/windows/ixopatch1031.exe")" = "$(date -d 2001-01-01 +%s)" ] ||
  fail "the refused make-patcher touched the existing patcher"
status=0
make_windows --force >"$work/force.out" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/force.out" >&2; fail "make-patcher --force exited with $status"; }
[ "$(stat -c %Y "$root/windows/ixopatch1031.exe")" != "$(date -d 2001-01-01 +%s)" ] ||
  fail "make-patcher --force did not replace the patcher"
same_as_native "make-patcher --force"
touch -d '2001-01-01' "$root/windows/IXO1022-1031.rtp"
status=0
wine "$exe" diff "$(win "$old")" "$(win "$new")" -o "$(win "$root/windows/IXO1022-1031.rtp")" --force -q \
  >"$work/diff-force.out" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/diff-force.out" >&2; fail "diff --force over the patch exited with $status"; }
[ "$(stat -c %Y "$root/windows/IXO1022-1031.rtp")" != "$(date -d 2001-01-01 +%s)" ] ||
  fail "diff --force did not replace the patch"
same_as_native "diff --force"
leftovers=$(find "$root/windows" -name '*.partial' -o -name '*.previous' -o -name '*.spill')
[ -z "$leftovers" ] || fail "temporary files left behind: $leftovers"

# Windows names ignore case: the build folder in capitals (ä too) is still the build folder.
upper=$(win "$new" | sed 's/.*/\U&/')
status=0
wine "$exe" diff "$(win "$old")" "$(win "$new")" -o "$upper\\out.rtp" -q >"$work/inside.out" 2>&1 || status=$?
[ "$status" = 65 ] || { cat "$work/inside.out" >&2; fail "an output inside $upper exited with $status, not 65"; }
grep -q 'lies inside the build folder' "$work/inside.out" || fail "the output inside $upper was not refused as such"
[ ! -e "$new/out.rtp" ] || fail "the refused diff wrote into the build folder"

# An output folder deeper than MAX_PATH (260), created by the tool: "\\?\" names.
segment=$(printf 'd%.0s' $(seq 60))
long="$root/long/$segment/$segment/$segment/$segment"
long_windows="Z:$(printf '%s' "$long" | tr / '\\')"
[ "${#long_windows}" -gt 260 ] || fail "the long path is only ${#long_windows} characters"
status=0
wine "$exe" make-patcher "$(win "$old")" "$(win "$new")" --patcher "$(win "$bin/ixopatch.exe")" \
  --engine "$(win "$bin/patchw32.dll")" -o "$long_windows" -q >"$work/long.out" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/long.out" >&2; fail "make-patcher into a ${#long_windows}-character path exited with $status"; }
for f in IXO1022-1031.rtp ixopatch1031.exe; do
  cmp -s "$root/native/$f" "$long/$f" || fail "$f in the long folder differs from the native tool's"
done

status=0
wine "$exe" inspect "$(win "$root/windows/ixopatch1031.exe")" >"$work/inspect.out" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/inspect.out" >&2; fail "ixotool.exe inspect exited with $status"; }
grep -q '^the patcher is whole' "$work/inspect.out" || { cat "$work/inspect.out" >&2; fail "inspect did not say whole"; }

status=0
wine "$exe" check "$(win "$root/windows/IXO1022-1031.rtp")" "$(win "$old")" >"$work/check.out" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/check.out" >&2; fail "ixotool.exe check on 1022 exited with $status"; }
grep -q '^the patch applies: [0-9]* files to change' "$work/check.out" ||
  { cat "$work/check.out" >&2; fail "check did not say the patch applies to 1022"; }
"$tool" check "$root/native/IXO1022-1031.rtp" "$old" >"$work/check.native"
diff <(tr -d '\r' <"$work/check.out") "$work/check.native" >/dev/null ||
  fail "check under Wine and natively disagree: $(diff <(tr -d '\r' <"$work/check.out") "$work/check.native")"

status=0
wine "$exe" check "$(win "$root/windows/IXO1022-1031.rtp")" "$(win "$new")" >"$work/patched.out" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/patched.out" >&2; fail "ixotool.exe check on 1031 exited with $status"; }
grep -q 'already patched' "$work/patched.out" || fail "check did not say that 1031 is already patched"

echo "ixotool.exe under 64-bit Wine: make-patcher, diff -o -, --force, case-blind build folders," \
  "a ${#long_windows}-character output path, inspect and check OK"
