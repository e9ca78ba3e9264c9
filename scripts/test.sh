#!/usr/bin/env bash
# The whole test suite from a fresh Debian 12 machine: installs what it needs, builds
# the native and Windows builds, runs the native unit tests, then the end-to-end tests
# under Wine, then ixotool.exe under 64-bit Wine against the native tool, then the unit
# tests again under ASan/UBSan and every fuzz target for a minute (two at a time).
set -euo pipefail
cd "$(dirname "$0")/.."

# Every ctest summary is kept, so that the run ends with one line for all suites.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
counted() { "$@" | tee -a "$summary"; }

bash scripts/setup.sh

echo "== native build and unit tests"
cmake --preset native >/dev/null
cmake --build --preset native
counted ctest --preset native

echo "== win32 build and end-to-end tests under Wine"
cmake --preset win32 >/dev/null
cmake --build --preset win32
counted scripts/with-wine.sh build/win32 ctest --preset win32

echo "== win64 build of ixotool and its check under 64-bit Wine"
cmake --preset win64 >/dev/null
cmake --build --preset win64
counted scripts/with-wine.sh --win64 build/win64 ctest --preset win64

echo "== native unit tests under AddressSanitizer and UBSan"
cmake --preset native-asan >/dev/null
cmake --build --preset native-asan
counted ctest --preset native-asan

echo "== fuzz targets (IXO_FUZZ_SECONDS each, 60 unless set)"
IXO_FUZZ_PARALLEL=2 scripts/fuzz.sh "${IXO_FUZZ_SECONDS:-60}"

# "N% tests passed, F tests failed out of T" from each suite, added up.
awk '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $NF }
     END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$summary"
