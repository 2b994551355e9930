#!/usr/bin/env bash
# Builds the launcher and its tests with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the whole suite there (the seeds and the
# saved findings of the fuzzers included), then fuzzes for FUZZ_SECONDS (60
# by default) in all, a third of it each: the extraction (extract_fuzzer),
# the ZIP reader as the download's plan and the signature check see an
# archive's end (zipreader_fuzzer), and the reader of multipart answers
# (multipart_fuzzer). Any finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${SAN_BUILD_DIR:-build-san}
seconds=${FUZZ_SECONDS:-60}

scripts/install-deps.sh

# The first finding ends the process, with a stack. Abort rather than exit: a
# launcher started by an end-to-end test then dies of a signal, which no test
# takes for one of its exit statuses.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_SANITIZE=ON -DLAUNCHER_BUILD_FUZZERS=ON \
  -DLAUNCHER_TEST_OVERRIDES=ON
cmake --build "$build"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300

fuzz=$root/$build/tests/fuzz
# The fuzzers' scratch folders, in memory where there is such a place: every
# extraction ends with a sync of the file system.
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$shm/launcher-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# fuzz NAME SEEDS REGRESSIONS SECONDS: runs one fuzzer from its seeds (the
# corpus grows as it runs; the seeds stay as built) with its own dictionary
# (tests/fuzz/NAME.dict) or else the shared one, and fails the script on a
# finding.
fuzz() {
  local name=$1 seeds=$2 regressions=$3 time=$4
  local corpus=$fuzz/$name-corpus
  local artifacts=$fuzz/$name-artifacts  # crash-*, leak-*, timeout-*, oom-*
  local log=$fuzz/$name.log
  local dict=$root/tests/fuzz/$name.dict
  [ -f "$dict" ] || dict=$root/tests/fuzz/extract_fuzzer.dict
  rm -rf "$corpus"
  cp -r "$fuzz/$seeds" "$corpus"
  mkdir -p "$artifacts"
  echo "Running $name for $time s (log: $log)"
  local status=0
  TMPDIR=$scratch "$fuzz/$name" -max_total_time="$time" -timeout=10 \
    -rss_limit_mb=2048 -dict="$dict" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$corpus" >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "$name failed (status $status); the input is in $artifacts/." >&2
    echo "Keep it as a test: copy it into tests/fuzz/$regressions/." >&2
    exit 1
  fi
}

third=$(((seconds + 2) / 3))
rest=$((seconds - 2 * third > 0 ? seconds - 2 * third : 1))
fuzz extract_fuzzer seeds regressions "$third"
fuzz zipreader_fuzzer zipreader_seeds zipreader_regressions "$third"
fuzz multipart_fuzzer multipart_seeds multipart_regressions "$rest"
