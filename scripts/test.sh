#!/usr/bin/env bash
# Installs the dependencies, builds the launcher for Linux and for Windows, and
# runs both test suites (the Windows one under Wine); the Linux one also under
# the sanitizers, followed by a minute of fuzzing, and the extraction and
# end-to-end tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh
build=${BUILD_DIR:-build}
# A test build (LAUNCHER_TEST_OVERRIDES): the end-to-end tests give the
# launcher its release keys through the environment.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLAUNCHER_TEST_OVERRIDES=ON
cmake --build "$build"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300

scripts/test-sanitizers.sh
scripts/test-tsan.sh

BUILD_DIR=$build scripts/test-windows.sh
