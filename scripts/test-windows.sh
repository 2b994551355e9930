#!/usr/bin/env bash
# Builds the Windows launcher and tests it under Wine: the platform layer's
# Windows tests, then the whole end-to-end suite of the Linux build (the
# tests labelled e2e) run against "wine Launcher.exe" and "wine Publish.exe"
# with a Windows build of the sample client.
# Expects the Linux build in ${BUILD_DIR:-build} (scripts/test.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
win=${WIN_BUILD_DIR:-build-win}

# A test build: the end-to-end tests give the launcher its keys through the
# environment.
scripts/build-windows.sh -DLAUNCHER_TEST_OVERRIDES=ON

# A fresh Wine prefix for this run only; its services are booted once, with
# their output away from any test's pipe, so that no test waits for them.
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/launcher-wine-XXXXXX")
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# Either can fail while another prefix's server is still going away; the
# tests then start their own, only slower.
wineserver -p >/dev/null 2>&1 || true
wine cmd /c exit >/dev/null 2>&1 || true

# Wine under a full machine now and then fails to start a process at all
# (CreateProcess: "Internal error", or a test program that exits before its
# first line): a failure of the emulator, not of what is tested. A test runs
# once more then; one that fails twice fails the run.
retry="--repeat until-pass:2"

ctest --test-dir "$win" -j "$(nproc)" --output-on-failure --timeout 300 $retry

LAUNCHER_TEST_COMMAND="wine $root/$win/tools/Launcher/Launcher.exe" \
LAUNCHER_TEST_PUBLISH_COMMAND="wine $root/$win/tools/Publish/Publish.exe" \
LAUNCHER_TEST_CLIENT="$root/$win/tests/sample_client.exe" \
LAUNCHER_TEST_NEXT="$root/$win/tests/launcher_next.exe" \
LAUNCHER_TEST_KEYED_COMMAND="wine $root/$win/tests/launcher_keyed.exe" \
LAUNCHER_TEST_SELFTEST_HELPER="$root/$win/tests/selftest_helper.exe" \
LAUNCHER_TEST_HOLD_FILE="$root/$win/tests/hold_file.exe" \
LAUNCHER_TEST_LINE_END=crlf \
LC_ALL=C.UTF-8 \
  ctest --test-dir "$build" -L e2e -j "$(nproc)" --output-on-failure \
    --timeout 300 $retry
