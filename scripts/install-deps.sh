#!/usr/bin/env bash
# Installs what the Linux build, its tests (the sanitizer build and the
# fuzzer included) and the demo need, from Debian's packages. Safe to run
# again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev ca-certificates
  libzip-dev zipcmp zipmerge ziptool   # libzip's CMake files name its tools
  libsodium-dev   # release signatures (Ed25519)
  libdeflate-dev   # whole-entry inflate and CRC-32 in the unpacking
  openssl   # its command line checks the signatures in the tests
  xxd   # scripts/check-signature.sh turns hex into bytes
  libgtest-dev libcpp-httplib-dev
  python3
  nginx-light   # the static server of the range tests and the benchmark
  lighttpd   # a static server that answers ten of several ranges only
  tinyproxy   # a real HTTP proxy for the proxy tests
  varnish squid   # real caches: one in front of the server, one the player's
  unzip libarchive-tools   # other tools read the segmented entries too
  clang-format   # scripts/check-format.sh
  clang libclang-rt-14-dev   # the sanitizer build and the fuzzer
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
