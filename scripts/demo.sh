#!/usr/bin/env bash
# The launcher for real: builds it, publishes a sample client as release 1.4,
# signed, with Publish in a folder served by a static HTTP server on
# 127.0.0.1, then runs the launcher twice in a fresh working folder: the
# first run installs and starts the client, the second finds it up to date
# and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
build=${BUILD_DIR:-build}
# The launcher as players get it, not a test build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLAUNCHER_TEST_OVERRIDES=OFF >/dev/null
cmake --build "$build" --target Launcher Publish sample_client >/dev/null

demo=$(mktemp -d "${TMPDIR:-/tmp}/launcher-demo-XXXXXX")
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

# The release: the client folder as an operator stages it, signed with a
# key made for the demo and published as release number 1, the first of the
# series, into the folder the server serves. The demo's launcher is built
# without keys and takes any release, signed or not; one built with the
# public key that --new-key prints would take only releases signed with it.
mkdir -p "$demo/staging/data" "$demo/player"
cp "$build/tests/sample_client" "$demo/staging/client.exe"
echo "Sample data of release 1.4" > "$demo/staging/data/readme.txt"
publish="$root/$build/tools/Publish/Publish"
echo "=== Publish --new-key $demo/release.key"
"$publish" --new-key "$demo/release.key"
echo "=== Publish --key $demo/release.key --release-number 1 $demo/staging 1.4 $demo/releases"
"$publish" --key "$demo/release.key" --release-number 1 "$demo/staging" 1.4 "$demo/releases"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$demo/releases" \
  >"$demo/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.1
done

export LAUNCHER_UPDATE_BASE_URL="http://127.0.0.1:$port/"
cd "$demo/player"
for run in 1 2; do
  echo "=== Launcher run $run in $demo/player (server $LAUNCHER_UPDATE_BASE_URL)"
  "$root/$build/tools/Launcher/Launcher" --windowed "player one"
  sleep 0.5   # the client runs on its own; let it speak before the next run
done
echo "=== Working folder after both runs:"
find . | sort
echo "=== Requests the update server saw:"
grep -o '"GET [^"]*" [0-9]*' "$demo/server.log"
