#!/usr/bin/env bash
# signed_patcher_check.sh IXOTOOL BIN_DIR
#
# A studio signs its patchers after assembly. This assembles a patcher with the native
# ixotool between two small client builds (the bare patcher, ok_engine.dll and
# record_start.exe come from BIN_DIR), signs it with osslsigncode and a self-signed
# certificate made here, and checks that the signature verifies, that "ixotool inspect" finds the patcher whole, and that the signed
# patcher runs under Wine: it reads its version record, extracts its payload byte for byte,
# runs the engine and starts the client. Runs inside scripts/with-wine.sh (a prefix and a
# display); exits 77 (skipped) when a tool it needs is missing.
set -euo pipefail
tool=$1
bin=$2

[ -x "$tool" ] || { echo "skipped: no native ixotool at $tool (build the native tree first)"; exit 77; }
for t in osslsigncode openssl wine winepath; do
  command -v "$t" >/dev/null || { echo "skipped: $t is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

client="$work/client"
mkdir -p "$client/cache" "$client/script"
printf 'marker' >"$client/tolm.dll"
printf '[client]\r\nbuild=1022\r\n' >"$client/boot.ini"
printf 'code' >"$client/script/compiled.code"
cp "$bin/record_start.exe" "$client/ixo.exe"
# The next build of the client, and the patcher between the two.
cp -r "$client" "$work/new"
rm "$work/new/ixo.exe"
printf '[client]\r\nbuild=1031\r\n' >"$work/new/boot.ini"
head -c 70000 /dev/urandom >"$work/new/world.dat"
"$tool" make-patcher "$client" "$work/new" --patcher "$bin/ixopatch.exe" --engine "$bin/ok_engine.dll" \
  -o "$work/out" >/dev/null
cp "$work/out/ixopatch1031.exe" "$work/unsigned.exe"
unsigned_size=$(stat -c %s "$work/unsigned.exe")
[ $((unsigned_size % 8)) -eq 0 ] || fail "the assembled patcher is $unsigned_size bytes, not a multiple of 8"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=IXO test studio" 2>/dev/null
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "IXO patch" \
  -in "$work/unsigned.exe" -out "$work/ixopatch.exe" >/dev/null
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/ixopatch.exe" >"$work/verify.txt" 2>&1 ||
  { cat "$work/verify.txt"; fail "the signature does not verify"; }

# Signing added the table behind the trailer and nothing in front of it: everything past
# the headers is unchanged up to the old end.
cmp -s <(tail -c +4097 "$work/unsigned.exe") <(head -c "$unsigned_size" "$work/ixopatch.exe" | tail -c +4097) ||
  fail "signing changed the archive or put fill in front of the table"

"$tool" inspect "$work/ixopatch.exe" >"$work/inspect.txt" || { cat "$work/inspect.txt"; fail "inspect: not whole"; }
grep -qx "the patcher is whole" "$work/inspect.txt" || { cat "$work/inspect.txt"; fail "inspect: not whole"; }
grep -q "ok   signature: a certificate table of" "$work/inspect.txt" || { cat "$work/inspect.txt"; fail "inspect: no table"; }

# The run: "/start_client" ends it without a box; the stand-in client records its start.
winclient=$(winepath -w "$client")
timeout 60 wine "$work/ixopatch.exe" "/path=$winclient" /start_client </dev/null >/dev/null 2>&1 ||
  fail "the signed patcher did not end by itself"
for _ in $(seq 50); do [ -f "$client/ixo.txt" ] && break; sleep 0.1; done
[ -f "$client/ixo.txt" ] || fail "the client was not started"
expected=$'starting\r\nApplying patch\r\nextracting embedded files\r\nloading .dll\r\npatching the client\r\nRTPatchApply returned 0\r\nupdating timestamp on compiled.code\r\ndone\r'
[ "$(cat "$client/patch_log.log")" = "$expected" ] || { cat "$client/patch_log.log"; fail "unexpected log"; }
cmp -s "$work/out/IXO1022-1031.rtp" "$client/cache/IXO1022-1031.rtp" || fail "the patch file was not extracted whole"
cmp -s "$bin/ok_engine.dll" "$client/cache/patchw32.dll" || fail "the engine was not extracted whole"
echo "signed patcher: verified, whole, and ran"
