#!/usr/bin/env bash
# Builds the launcher and its tests with clang and ThreadSanitizer in
# TSAN_BUILD_DIR (build-tsan by default), and runs the tests of the
# extraction, whose staging runs on worker threads, those of the release
# digest, hashed on worker threads, and the end-to-end tests (label e2e),
# whose launcher is built the same way. The first data race or other
# finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TSAN_BUILD_DIR:-build-tsan}

scripts/install-deps.sh

# Abort rather than exit, as under the other sanitizers: a launcher started
# by an end-to-end test then dies of a signal, which no test takes for one
# of its exit statuses.
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_SANITIZE_THREADS=ON \
  -DLAUNCHER_TEST_OVERRIDES=ON
cmake --build "$build"
# ThreadSanitizer's shadow memory wants a fixed layout, which a kernel with
# many bits of mmap randomisation does not give: without randomisation.
run=()
if command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
for selection in "-R (ExtractTest|HostileArchiveTest|DigestWatcherTest)" "-L e2e"; do
  # shellcheck disable=SC2086  # two words each
  "${run[@]}" ctest --test-dir "$build" -j "$(nproc)" --output-on-failure \
    --timeout 300 $selection
done
