#!/usr/bin/env bash
# unicode_names_check.sh IXOTOOL BIN_DIR
#
# Names beyond ASCII and paths beyond MAX_PATH, end to end. Two client builds hold files and
# folders named in Cyrillic, Greek, Japanese, Arabic, Latin with diacritics and an emoji
# (beyond the BMP), added, changed, removed, renamed and moved, and a folder chain deep
# enough that its paths pass 260 characters. The native ixotool makes the patcher between
# them with BIN_DIR's real patcher and engine; the patcher runs under Wine on a client whose
# own folder name is not ASCII either ("Müller", which the ANSI patcher hands to the engine
# in its code page). Then, on the Linux side, where Wine keeps names as UTF-8, the client
# must be the new build by name and byte for byte, and the patch log must hold the engine's
# texts in the ANSI code page (1252 under the UTF-8 C locale): 'é' as one byte, Cyrillic as
# '?'. Runs inside scripts/with-wine.sh (a prefix and a display).
set -euo pipefail
tool=$1
bin=$2

fail() { echo "FAILED: $*" >&2; exit 1; }
[ -x "$tool" ] || fail "no native ixotool at $tool: build the native preset first or set IXO_NATIVE_TOOL"
for t in wine winepath diff; do command -v "$t" >/dev/null || fail "$t is not installed"; done

# Wine names Unix files in the locale's encoding and picks the ANSI code page from it.
export LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A folder chain of 12 levels: with the client folder in front, its files lie beyond 260
# characters (and the folders beyond CreateDirectory's 248).
deep=tief
for i in $(seq -w 1 12); do deep="$deep/ordner-ünïcödé-ebene-$i"; done

build() {  # build FOLDER NUMBER
  mkdir -p "$1/cache" "$1/script"
  printf 'marker' >"$1/tolm.dll"
  printf '[client]\r\nbuild=%s\r\n' "$2" >"$1/boot.ini"
  printf 'code' >"$1/script/compiled.code"
  cp "$bin/record_start.exe" "$1/ixo.exe"
  mkdir -p "$1/Русский" "$1/日本語" "$1/café" "$1/$deep"
  printf 'crème brûlée, unchanged\n' >"$1/café/crème brûlée.txt"
}

old="$work/1022"
new="$work/1031"
build "$old" 1022
printf 'карта, first edition %.0s' $(seq 200) >"$old/Русский/карта.dat"
mkdir -p "$old/Ελληνικά"
printf 'χάρτης, to be removed\n' >"$old/Ελληνικά/χάρτης.txt"
head -c 20000 /dev/urandom >"$old/日本語/データ.bin"
printf 'نص عربي %.0s' $(seq 100) >"$old/العربية.txt"
printf 'a street, renamed into Cyrillic\n' >"$old/Straße.txt"
printf 'Ä, removed\n' >"$old/Ä.txt"
printf 'the deepest file, first edition %.0s' $(seq 50) >"$old/$deep/längste-datei.dat"

build "$new" 1031
printf 'карта, second edition %.0s' $(seq 200) >"$new/Русский/карта.dat"
mkdir -p "$new/日本語/新しい"
cp "$old/日本語/データ.bin" "$new/日本語/新しい/データ.bin"
printf 'نص عربي معدل %.0s' $(seq 100) >"$new/العربية.txt"
cp "$old/Straße.txt" "$new/Улица.txt"
printf 'naïve, added\n' >"$new/café/naïve.txt"
mkdir -p "$new/emoji"
printf 'a game controller\n' >"$new/emoji/🎮.dat"
printf 'the deepest file, second edition %.0s' $(seq 50) >"$new/$deep/längste-datei.dat"
printf 'new down there\n' >"$new/$deep/neu.dat"

"$tool" make-patcher "$old" "$new" --patcher "$bin/ixopatch.exe" --engine "$bin/patchw32.dll" \
  -o "$work/out" >/dev/null

client="$work/Spiele-Müller/client"
mkdir -p "$(dirname "$client")"
cp -a "$old" "$client"
winclient=$(winepath -w "$client")
longest="$winclient\\${deep//\//\\}\\längste-datei.dat"
[ "${#longest}" -gt 260 ] || fail "the deepest path is only ${#longest} characters: $longest"

# "/start_client" ends the run without a box; the stand-in client records its start.
if ! timeout 90 wine "$work/out/ixopatch1031.exe" "/path=$winclient" /start_client </dev/null >/dev/null 2>&1; then
  wineserver -k >/dev/null 2>&1 || true  # a box of a failed run would wait for a click
  [ -f "$client/patch_log.log" ] && cat "$client/patch_log.log"
  fail "the patcher did not end by itself"
fi
for _ in $(seq 50); do [ -f "$client/ixo.txt" ] && break; sleep 0.1; done
log="$client/patch_log.log"
grep -qa "^RTPatchApply returned 0" "$log" || { cat "$log"; fail "the engine did not succeed"; }
[ -f "$client/ixo.txt" ] || fail "the client was not started"

# Every name and every byte of build 1031 (the payload, the log and the client's record aside).
diff -r -x cache -x patch_log.log -x ixo.txt "$new" "$client" || fail "the client is not build 1031"
[ "$(ls "$client/cache")" = "$(printf 'IXO1022-1031.rtp\npatchw32.dll')" ] ||
  fail "the cache folder holds more than the payload: $(ls "$client/cache")"

# The engine's texts in the ANSI code page, as the patcher logs them.
in_log() { grep -qaF -- "$(printf '%b' "$1")" "$log" || { cat -v "$log"; fail "no '$1' in the log"; }; }
in_log 'caf\xe9\\na\xefve.txt\r'                      # café\naïve.txt: é and ï held by 1252
in_log '???????\\?????.dat\r'                         # Русский\карта.dat: nothing of it held
in_log '\\Spiele-M\xfcller\\client\\cache\\IXO1022-1031.rtp\r'  # the client folder, in its own bytes
echo "unicode names: build 1031 by name and byte for byte, ${#longest} characters deep"
