#!/usr/bin/env bash
# The whole test suite from a fresh Debian 12 machine: installs what it needs, builds
# both builds, runs the native unit tests, then the end-to-end tests under Wine, then the
# unit tests again under ASan/UBSan and every fuzz target for a minute (two at a time).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

echo "== native build and unit tests"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native

echo "== win32 build and end-to-end tests under Wine"
cmake --preset win32 >/dev/null
cmake --build --preset win32
scripts/with-wine.sh build/win32 ctest --preset win32

echo "== native unit tests under AddressSanitizer and UBSan"
cmake --preset native-asan >/dev/null
cmake --build --preset native-asan
ctest --preset native-asan

echo "== fuzz targets (IXO_FUZZ_SECONDS each, 60 unless set)"
IXO_FUZZ_PARALLEL=2 scripts/fuzz.sh "${IXO_FUZZ_SECONDS:-60}"
