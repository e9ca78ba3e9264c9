#!/usr/bin/env bash
# The demo, from a fresh Debian 12 machine: build everything, make sample client builds
# 1022, 1031 and 1040, make the patchers 1022->1031 and 1031->1040, and let a player's
# patcher chain move a copy of build 1022 to build 1040 under Wine, then start the client.
# Then the other way: one patcher for both older builds, which brings a client of 1022
# (with a damaged settings file, repaired) and one of 1031 to 1040 in one step each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

echo "== building (native tools, Windows patcher and engine)"
cmake --preset native >/dev/null
cmake --build --preset native
cmake --preset win32 >/dev/null
cmake --build --preset win32

tool=$root/build/native/src/tools/ixotool
bin=$root/build/win32/bin
demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/shots"

echo "== sample client builds"
"$tool" samples --client-exe "$bin/sample_client.exe" -o "$demo/samples"
du -sh "$demo/samples"/*

echo "== the studio makes two patchers"
for step in "1022 1031" "1031 1040"; do
  set -- $step
  start=$(date +%s%N)
  "$tool" make-patcher "$demo/samples/$1" "$demo/samples/$2" --patcher "$bin/ixopatch.exe" \
    --engine "$bin/patchw32.dll" -o "$demo/patchers" | tail -n 1
  end=$(date +%s%N)
  printf '   %s -> %s: patch %s bytes for a build of %s bytes, made in %d ms\n' "$1" "$2" \
    "$(stat -c %s "$demo/patchers/IXO$1-$2.rtp")" "$(du -sb "$demo/samples/$2" | cut -f1)" $(( (end - start) / 1000000 ))
done
"$tool" inspect "$demo/patchers/ixopatch1031.exe"

echo "== a player's client at build 1022, with the next patcher in its cache folder as a launcher leaves it"
cp -a "$demo/samples/1022" "$demo/client"
cp "$demo/patchers/ixopatch1040.exe" "$demo/client/cache/"

client_win="Z:${demo//\//\\}\\client"
# Wine quotes an argument that holds quotes; the folder has no blanks, so it goes unquoted.
case "$client_win" in *" "*) echo "demo: the repository path must not contain blanks" >&2; exit 1;; esac
echo "== running: ixopatch1031.exe /path=$client_win /patches=1040 /start_client"
cat > "$demo/run.sh" <<RUN
#!/usr/bin/env bash
set -u
# Screenshots of the progress window while the patchers run (at most 40).
( i=0; n=0; while [ ! -f "$demo/client/client_started.txt" ] && [ \$i -lt 500 ]; do
    if [ \$n -lt 40 ] && xwininfo -root -tree 2>/dev/null | grep -q '"IXO patch"'; then
      import -window root "$demo/shots/progress-\$(printf %02d \$n).png" 2>/dev/null && n=\$((n + 1))
    fi
    i=\$((i + 1)); sleep 0.4
  done ) &
shots=\$!
start=\$(date +%s%N)
# A patcher that stops at a message box would wait for a click: give up after 5 minutes.
timeout 300 wine "$demo/patchers/ixopatch1031.exe" '/path=$client_win' /patches=1040 /start_client
for _ in \$(seq 600); do [ -f "$demo/client/client_started.txt" ] && break; sleep 0.2; done
end=\$(date +%s%N)
echo "   the chain took \$(( (end - start) / 1000000 )) ms, both patchers under Wine"
kill \$shots 2>/dev/null
wait \$shots 2>/dev/null
timeout 30 wineserver -w
exit 0
RUN
chmod +x "$demo/run.sh"
scripts/with-wine.sh build/win32 "$demo/run.sh"

echo "== the patch log beside the client"
sed 's/^/   /' "$demo/client/patch_log.log" | head -n 12
echo "   ... ($(wc -l < "$demo/client/patch_log.log") lines)"
grep -E "RTPatchApply returned|^patch applied" "$demo/client/patch_log.log" | sed 's/^/   /'

echo "== result"
ok=1
if [ -f "$demo/client/client_started.txt" ]; then
  echo "   ixo.exe was started: $(tr -d '\r' < "$demo/client/client_started.txt")"
else
  echo "   ixo.exe was NOT started"; ok=0
fi
if diff -r -q --exclude=cache --exclude=patch_log.log --exclude=client_started.txt \
    "$demo/samples/1040" "$demo/client"; then
  echo "   the client folder is byte for byte build 1040 (cache, patch_log.log and client_started.txt aside)"
else
  echo "   the client folder differs from build 1040"; ok=0
fi
if [ -w "$demo/client/licence.txt" ] && [ "$(id -u)" != 0 ]; then
  echo "   licence.txt lost its read-only attribute"; ok=0
fi
shots=$(ls "$demo/shots" | wc -l)
echo "   $shots screenshots of the progress window in $demo/shots"

echo "== the other way: one patcher for every older build, with repair copies of small files"
start=$(date +%s%N)
"$tool" make-patcher "$demo/samples/1022" "$demo/samples/1031" "$demo/samples/1040" --repair \
  --patcher "$bin/ixopatch.exe" --engine "$bin/patchw32.dll" -o "$demo/multi" | tail -n 1
end=$(date +%s%N)
multi=$(stat -c %s "$demo/multi/IXO1022-1040.rtp")
chain=$(( $(stat -c %s "$demo/patchers/IXO1022-1031.rtp") + $(stat -c %s "$demo/patchers/IXO1031-1040.rtp") ))
printf '   1022 or 1031 -> 1040: patch %s bytes, made in %d ms; the chain'"'"'s two patches: %s bytes\n' \
  "$multi" $(( (end - start) / 1000000 )) "$chain"
"$tool" inspect "$demo/multi/ixopatch1040.exe" | grep -E "version record|whole"
for build in 1022 1031; do
  cp -a "$demo/samples/$build" "$demo/client-$build"
done
printf 'a setting the player broke\r\n' >> "$demo/client-1022/config/settings.cfg"
cat > "$demo/run-multi.sh" <<RUN
#!/usr/bin/env bash
set -u
for build in 1022 1031; do
  folder="Z:${demo//\//\\}\\client-\$build"
  echo "   running: ixopatch1040.exe /path=\$folder /start_client"
  timeout 300 wine "$demo/multi/ixopatch1040.exe" "/path=\$folder" /start_client
  for _ in \$(seq 600); do [ -f "$demo/client-\$build/client_started.txt" ] && break; sleep 0.2; done
done
timeout 30 wineserver -w
exit 0
RUN
chmod +x "$demo/run-multi.sh"
scripts/with-wine.sh build/win32 "$demo/run-multi.sh"
for build in 1022 1031; do
  grep -E "RTPatchApply returned|^patch applied|^repaired" "$demo/client-$build/patch_log.log" | sed "s/^/   $build: /"
  if [ -f "$demo/client-$build/client_started.txt" ] && diff -r -q --exclude=cache --exclude=patch_log.log \
      --exclude=client_started.txt "$demo/samples/1040" "$demo/client-$build"; then
    echo "   the client of $build is byte for byte build 1040, and ixo.exe was started"
  else
    echo "   the client of $build did NOT become build 1040"; ok=0
  fi
done
grep -q "^repaired: config.settings.cfg" "$demo/client-1022/patch_log.log" ||
  { echo "   the damaged settings file was not reported repaired"; ok=0; }
[ "$ok" = 1 ] && echo "DEMO OK" || { echo "DEMO FAILED"; exit 1; }
