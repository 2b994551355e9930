#!/usr/bin/env bash
# Cross-builds the Windows launcher here: build-win/tools/Launcher/Launcher.exe,
# a static x86_64 program that imports only Windows' own DLLs, and the same
# way the operators' build-win/tools/Publish/Publish.exe. Extra arguments
# go to CMake, for example -DLAUNCHER_UPDATE_BASE_URL=https://updates.example/.
# A build for players unless told otherwise: the test build that
# scripts/test-windows.sh makes (-DLAUNCHER_TEST_OVERRIDES=ON) is not kept
# in the cache for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$(scripts/build-windows-deps.sh | tail -n1)
build=${WIN_BUILD_DIR:-build-win}
# New dependencies (another key) need a new configuration: the packages found
# before (CURL_DIR and the like) would still name the old prefix.
fresh=()
stale=$(grep -F "$(dirname "$deps")/win64-" "$build/CMakeCache.txt" 2>/dev/null |
        grep -vF "$deps" || true)
if [ -n "$stale" ]; then
  echo "dependencies changed to $deps: configuring $build afresh" >&2
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DLAUNCHER_WIN_DEPS="$deps" -DLAUNCHER_TEST_OVERRIDES=OFF "$@" >/dev/null
cmake --build "$build"

# Anything but a system DLL would have to ship beside the program.
allowed='^(ADVAPI32|bcrypt|CRYPT32|KERNEL32|msvcrt|SHELL32|USER32|WINHTTP|WS2_32|IPHLPAPI|ole32)\.dll$'
for exe in "$build/tools/Launcher/Launcher.exe" "$build/tools/Publish/Publish.exe"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  bad=$(grep -viE "$allowed" <<<"$imports" || true)
  if [ -n "$bad" ]; then
    echo "$exe imports DLLs that are not Windows' own:" $bad >&2
    exit 1
  fi
  echo "$exe imports only:" $imports
done
