#!/usr/bin/env bash
# Checks that every tracked C++ source and header is formatted as the
# project's .clang-format says: shows what differs, names the files, and
# exits with status 1 when any does. Changes nothing (`clang-format -i FILE`
# formats one). CLANG_FORMAT names another clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v "${CLANG_FORMAT:=clang-format}" >/dev/null ||
  { echo "check-format: $CLANG_FORMAT not found" >&2; exit 2; }

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
status=0
for file in "${files[@]}"; do
  [ -e "$file" ] || continue  # deleted in the working tree, not yet in git
  if ! "$CLANG_FORMAT" --style=file --dry-run --Werror "$file"; then
    echo "not formatted: $file" >&2
    status=1
  fi
done
exit "$status"
