#!/usr/bin/env bash
# Build static 64-bit Windows (mingw-w64) libcurl (with nghttp2 for HTTP/2),
# libzip, libsodium and libdeflate from Debian's own source packages, for
# cross-building Launcher.exe on Debian 12.
#
#   prefix=$(scripts/build-windows-deps.sh | tail -n1)
#   cmake -G Ninja -S . -B build-win64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DLAUNCHER_WIN_DEPS="$prefix"
#
# The result is cached in
#   ${LAUNCHER_DEPS_CACHE:-$HOME/.cache/launcher-deps}/win64-<key>
# where <key> hashes the five Debian source versions and the sha256 of this
# script, of the curl patch beside it and of cmake/mingw-w64-x86_64.cmake.
# A prefix holding the marker file is complete; a second run with the same key
# only prints the path.
# The build happens in a temporary folder next to the cache and is moved into
# place with one rename(2), so an interrupted build never leaves a half cache.
#
# Only the install prefix goes to stdout (last line); everything else goes to
# stderr.
#
# Environment:
#   LAUNCHER_DEPS_CACHE    cache root (default: $HOME/.cache/launcher-deps)
#   LAUNCHER_DEPS_VERBOSE  1: stream configure/build output instead of logging
#                          it to <cache root>/logs/
#   LAUNCHER_DEPS_REFRESH  1: refresh the private deb-src package lists even if
#                          the cache would be hit
set -euo pipefail

# Keep the real stdout on fd 3 for the final answer; all chatter -> stderr.
exec 3>&1 1>&2

log() { printf '[build-windows-deps] %s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

script_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
script_path="$script_dir/$(basename -- "${BASH_SOURCE[0]}")"
repo_dir=$(cd -- "$script_dir/.." && pwd)
toolchain="$repo_dir/cmake/mingw-w64-x86_64.cmake"
[[ -f $toolchain ]] || die "toolchain file not found: $toolchain"
curl_patch="$script_dir/build-windows-deps-curl-alpn.patch"
[[ -f $curl_patch ]] || die "curl patch not found: $curl_patch"

cache_root=${LAUNCHER_DEPS_CACHE:-$HOME/.cache/launcher-deps}
verbose=${LAUNCHER_DEPS_VERBOSE:-0}
jobs=$(nproc)
marker_name=.launcher-deps-complete

now() { printf '%s' "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# ---------------------------------------------------------------------------
# 1. Build tools from Debian (installed only if missing).
# ---------------------------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix
  gcc-mingw-w64-x86-64-posix
  libz-mingw-w64-dev
  wine
  wine64
  ninja-build
  cmake
  dpkg-dev
  autoconf automake libtool   # libsodium's autogen.sh (its tarball has no configure)
  make
  patch                       # build-windows-deps-curl-alpn.patch
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing missing packages: ${missing[*]}"
  sudo=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null || die "need root (or sudo) to install: ${missing[*]}"
    sudo=(sudo)
  fi
  t=$(now)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  log "packages installed in $(elapsed "$t") s"
fi
for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix \
            x86_64-w64-mingw32-windres cmake ninja dpkg-source \
            autoreconf automake libtoolize make patch; do
  command -v "$tool" >/dev/null || die "missing tool after install: $tool"
done
[[ -f /usr/x86_64-w64-mingw32/lib/libz.a ]] || die "libz-mingw-w64-dev: libz.a not found"

# ---------------------------------------------------------------------------
# 2. Private deb-src apt setup (the system apt configuration is not touched).
# ---------------------------------------------------------------------------
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
  log "waiting for another build-windows-deps run (lock $cache_root/.lock)"
  flock 9
fi

apt_dir="$cache_root/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
         "$apt_dir/cache/archives/partial" "$apt_dir/empty"

new_sources="$apt_dir/deb-src.new"
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  # deb822: same entries, but for source packages.
  sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$new_sources"
  sources_file="$apt_dir/sources.list.d/debian-src.sources"
elif [[ -f /etc/apt/sources.list ]]; then
  # one-line format fallback (older installs).
  sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >"$new_sources"
  sources_file="$apt_dir/sources.list.d/debian-src.list"
else
  die "no /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list to copy"
fi
[[ -s $new_sources ]] || die "no Debian entries found for the deb-src list"
need_update=0
if ! cmp -s "$new_sources" "$sources_file"; then
  rm -f "$apt_dir/sources.list.d/debian-src.sources" "$apt_dir/sources.list.d/debian-src.list"
  mv -f "$new_sources" "$sources_file"
  rm -f "$apt_dir"/lists/*_Sources* "$apt_dir"/cache/*.bin
  need_update=1
else
  rm -f "$new_sources"
fi
compgen -G "$apt_dir/lists/*_Sources*" >/dev/null || need_update=1
[[ ${LAUNCHER_DEPS_REFRESH:-0} == 1 ]] && need_update=1

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  # The cache is usually in a home folder the _apt sandbox user cannot enter.
  -o "APT::Sandbox::User=root"
)
papt() { apt-get -q "${apt_opts[@]}" "$@"; }

updated=0
apt_update() {
  log "refreshing private deb-src lists in $apt_dir"
  local t; t=$(now)
  papt update >&2
  updated=1
  log "deb-src lists refreshed in $(elapsed "$t") s"
}
((need_update)) && apt_update

# Version apt would fetch for a source package: parse the .dsc name printed by
# `apt-get source --print-uris` (run in an empty folder so nothing is skipped).
src_version() {
  local out dsc
  out=$(cd "$apt_dir/empty" && papt source --print-uris "$1" 2>/dev/null) ||
    die "apt-get source --print-uris $1 failed"
  dsc=$(awk -v p="$1" '$2 ~ "^" p "_.*\\.dsc$" { print $2; exit }' <<<"$out")
  [[ -n $dsc ]] || die "could not find the .dsc of source package $1"
  dsc=${dsc#"$1"_}
  printf '%s' "${dsc%.dsc}"
}

compute_key() {
  libzip_ver=$(src_version libzip)
  curl_ver=$(src_version curl)
  sodium_ver=$(src_version libsodium)
  deflate_ver=$(src_version libdeflate)
  nghttp2_ver=$(src_version nghttp2)
  script_sha=$(sha256sum "$script_path" | cut -d' ' -f1)
  patch_sha=$(sha256sum "$curl_patch" | cut -d' ' -f1)
  toolchain_sha=$(sha256sum "$toolchain" | cut -d' ' -f1)
  key=$(printf 'libzip %s\ncurl %s\nlibsodium %s\nlibdeflate %s\nnghttp2 %s\nscript %s\ncurl-patch %s\ntoolchain %s\n' \
          "$libzip_ver" "$curl_ver" "$sodium_ver" "$deflate_ver" "$nghttp2_ver" \
          "$script_sha" "$patch_sha" "$toolchain_sha" |
        sha256sum | cut -c1-16)
  prefix="$cache_root/win64-$key"
}

done_if_cached() {
  if [[ -f $prefix/$marker_name ]]; then
    log "up to date (libzip $libzip_ver, curl $curl_ver, libsodium $sodium_ver, libdeflate $deflate_ver, nghttp2 $nghttp2_ver): $prefix"
    printf '%s\n' "$prefix" >&3
    exit 0
  fi
}

compute_key
done_if_cached
if ((!updated)); then
  # Cache miss with possibly stale lists: old versions vanish from the
  # archive, so refresh before downloading (this may change the key).
  apt_update
  compute_key
  done_if_cached
fi

log "building libzip $libzip_ver, curl $curl_ver, libsodium $sodium_ver, libdeflate $deflate_ver and nghttp2 $nghttp2_ver -> $prefix"

# ---------------------------------------------------------------------------
# 3. Fetch and unpack the Debian sources (with Debian's patches applied).
# ---------------------------------------------------------------------------
# We hold the lock: temp folders left by a killed run are debris.
rm -rf -- "$cache_root"/.tmp-win64-*
tmp=$(mktemp -d "$cache_root/.tmp-win64-$key.XXXXXX")
cleanup() { rm -rf -- "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log_dir="$cache_root/logs"
mkdir -p "$log_dir"
# run_logged NAME CMD...: run CMD, output to a log (or stderr if verbose).
run_logged() {
  local name=$1 logf="$log_dir/win64-$key-$1.log"
  shift
  if [[ $verbose == 1 ]]; then
    "$@" >&2
  elif ! "$@" >"$logf" 2>&1; then
    log "step '$name' failed; last lines of $logf:"
    tail -n 60 "$logf" >&2
    exit 1
  fi
}

mkdir -p "$tmp/src"
t=$(now)
(cd "$tmp/src" && papt source --download-only "libzip=$libzip_ver" "curl=$curl_ver" \
   "libsodium=$sodium_ver" "libdeflate=$deflate_ver" "nghttp2=$nghttp2_ver") >&2
(cd "$tmp/src" &&
   dpkg-source -x "libzip_${libzip_ver}.dsc" libzip &&
   dpkg-source -x "curl_${curl_ver}.dsc" curl &&
   dpkg-source -x "libsodium_${sodium_ver}.dsc" libsodium &&
   dpkg-source -x "libdeflate_${deflate_ver}.dsc" libdeflate &&
   dpkg-source -x "nghttp2_${nghttp2_ver}.dsc" nghttp2) >"$log_dir/win64-$key-unpack.log" 2>&1 ||
  { tail -n 40 "$log_dir/win64-$key-unpack.log" >&2; die "dpkg-source -x failed"; }
# curl 7.88's Schannel offers ALPN only when built with MSVC, and never under
# Wine: without ALPN no https connection becomes HTTP/2. The patch offers it
# with mingw-w64 9 or later (as later curl releases do) and under Wine 6 or
# later (Wine answers ALPN since 5.6).
patch -d "$tmp/src/curl" -p1 --forward --batch <"$curl_patch" >>"$log_dir/win64-$key-unpack.log" 2>&1 ||
  { tail -n 20 "$log_dir/win64-$key-unpack.log" >&2; die "$curl_patch does not apply to curl $curl_ver"; }
log "sources fetched and unpacked in $(elapsed "$t") s"

# ---------------------------------------------------------------------------
# 4. Build the static libraries (install via DESTDIR into a staging tree so
#    that the generated .pc/.cmake files already name the final prefix).
# ---------------------------------------------------------------------------
stage="$tmp/stage"
# Only needed if a configure check runs a test program through Wine.
export WINEPREFIX="$tmp/wine" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

prefix_map="-ffile-prefix-map=$tmp=/usr/src/launcher-deps"
common_cmake=(
  -G Ninja
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_INSTALL_INCLUDEDIR=include
  -DBUILD_SHARED_LIBS=OFF
  -DZLIB_USE_STATIC_LIBS=ON
  # keep the random temp path out of the objects
  -DCMAKE_C_FLAGS="$prefix_map"
)

build_one() {
  local name=$1 srcdir=$2
  shift 2
  local bdir="$tmp/build/$name" t t_conf t_build
  t=$(now)
  run_logged "$name-configure" cmake -S "$srcdir" -B "$bdir" "${common_cmake[@]}" "$@"
  t_conf=$(elapsed "$t")
  run_logged "$name-build" cmake --build "$bdir" --parallel "$jobs"
  run_logged "$name-install" env DESTDIR="$stage" cmake --install "$bdir"
  t_build=$(elapsed "$t")
  log "$name built in $t_build s (configure $t_conf s, then compile + install; -j$jobs)"
}

build_one libzip "$tmp/src/libzip" \
  -DENABLE_WINDOWS_CRYPTO=ON \
  -DENABLE_GNUTLS=OFF \
  -DENABLE_OPENSSL=OFF \
  -DENABLE_MBEDTLS=OFF \
  -DENABLE_COMMONCRYPTO=OFF \
  -DENABLE_BZIP2=OFF \
  -DENABLE_LZMA=OFF \
  -DENABLE_ZSTD=OFF `# no such option before libzip 1.8 (CMake notes it as unused)` \
  -DBUILD_TOOLS=OFF \
  -DBUILD_REGRESS=OFF \
  -DBUILD_EXAMPLES=OFF \
  -DBUILD_DOC=OFF

# nghttp2, the HTTP/2 library libcurl uses, library only (no programs,
# examples or documentation; its C++ parts are the programs').
# HAVE_CLOCK_GETTIME=0: mingw-w64 has clock_gettime (winpthreads) as well as
# GetTickCount64, and nghttp2 1.52 then leaves time_now_sec undefined; with
# GetTickCount64 alone it takes Windows' own monotonic clock.
build_one nghttp2 "$tmp/src/nghttp2" \
  -DHAVE_CLOCK_GETTIME=0 \
  -DENABLE_LIB_ONLY=ON \
  -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF \
  -DENABLE_FAILMALLOC=OFF \
  -DWITH_LIBXML2=OFF \
  -DWITH_JEMALLOC=OFF
rm -rf -- "$stage$prefix/share"   # nghttp2's README

# USE_NGHTTP2: the library is found in the staging tree but named at its final
# path, which is what CURLTargets.cmake and libcurl.pc then carry (curl only
# archives it, so the file need not be there yet). NGHTTP2_STATICLIB: without
# it nghttp2.h declares every function dllimport.
# CURL_CA_BUNDLE/CURL_CA_PATH=none: otherwise the configure step finds the
# *Linux* /etc/ssl/certs/ca-certificates.crt and bakes it into the Windows
# library (schannel uses the Windows certificate store instead).
build_one curl "$tmp/src/curl" \
  -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF \
  -DCURL_CA_BUNDLE=none \
  -DCURL_CA_PATH=none \
  -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON \
  -DCURL_DISABLE_NTLM=ON \
  -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_LIBPSL=OFF \
  -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF \
  -DUSE_NGHTTP2=ON \
  -DNGHTTP2_INCLUDE_DIR="$stage$prefix/include" \
  -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
  -DCMAKE_C_FLAGS="$prefix_map -DNGHTTP2_STATICLIB" \
  -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF \
  -DENABLE_UNIX_SOCKETS=OFF \
  -DENABLE_MANUAL=OFF \
  -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF

# libsodium builds with autotools. Its tarball has no configure script:
# autogen.sh -s makes it (-s: without fetching config.guess/config.sub).
build_sodium() {
  local srcdir="$tmp/src/libsodium" t
  t=$(now)
  run_logged libsodium-autogen env -C "$srcdir" ./autogen.sh -s
  run_logged libsodium-configure env -C "$srcdir" ./configure \
    --host=x86_64-w64-mingw32 \
    CC=x86_64-w64-mingw32-gcc-posix \
    CFLAGS="-O2 $prefix_map" \
    --disable-shared --enable-static --disable-dependency-tracking \
    --prefix="$prefix" --libdir="$prefix/lib" --includedir="$prefix/include"
  run_logged libsodium-build make -C "$srcdir" -j"$jobs"
  run_logged libsodium-install make -C "$srcdir" install DESTDIR="$stage"
  log "libsodium built in $(elapsed "$t") s (autogen, configure, compile + install; -j$jobs)"
}
build_sodium

# libdeflate 1.14 builds with its own Makefile; only the static library is
# made (on mingw it calls it libdeflatestatic.lib; it is an ar archive).
build_deflate() {
  local srcdir="$tmp/src/libdeflate" t
  t=$(now)
  run_logged libdeflate-build make -C "$srcdir" -j"$jobs" \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
    CFLAGS="$prefix_map" libdeflatestatic.lib
  install -D -m 644 "$srcdir/libdeflatestatic.lib" "$stage$prefix/lib/libdeflate.a"
  install -D -m 644 "$srcdir/libdeflate.h" "$stage$prefix/include/libdeflate.h"
  log "libdeflate built in $(elapsed "$t") s (compile; -j$jobs)"
}
build_deflate

# ---------------------------------------------------------------------------
# 5. Check the result, then move it into place atomically.
# ---------------------------------------------------------------------------
staged="$stage$prefix"
for f in lib/libcurl.a lib/libzip.a lib/libsodium.a include/sodium.h \
         lib/libdeflate.a include/libdeflate.h \
         lib/libnghttp2.a include/nghttp2/nghttp2.h \
         include/curl/curl.h include/zip.h include/zipconf.h \
         lib/cmake/libzip/libzip-config.cmake lib/cmake/CURL/CURLConfig.cmake \
         lib/cmake/CURL/CURLTargets.cmake; do
  [[ -f $staged/$f ]] || die "missing from the install: $f"
done
for a in libcurl.a libzip.a libsodium.a libdeflate.a libnghttp2.a; do
  # (no `| grep -q` here: with pipefail an early grep exit fails objdump)
  fmt=$(x86_64-w64-mingw32-objdump -f "$staged/lib/$a" | sed -n 's/.*file format //p' | sort -u)
  [[ $fmt == pe-x86-64 ]] || die "$a is not an x86-64 Windows archive (format: $fmt)"
done
grep -q '^#define ZIP_STATIC' "$staged/include/zipconf.h" ||
  die "zipconf.h lacks ZIP_STATIC (libzip was not built static?)"
grep -q 'INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB"' "$staged/lib/cmake/CURL/CURLTargets.cmake" ||
  die "CURL::libcurl does not carry CURL_STATICLIB"
grep -qF "$prefix/lib/libnghttp2.a" "$staged/lib/cmake/CURL/CURLTargets.cmake" ||
  die "CURL::libcurl does not link $prefix/lib/libnghttp2.a"
grep -q '^#define USE_NGHTTP2 1' "$tmp/build/curl/lib/curl_config.h" ||
  die "libcurl was configured without nghttp2"
grep -aqF 'failed to retrieve ALPN result' "$staged/lib/libcurl.a" ||
  die "libcurl's Schannel was built without ALPN (the curl patch did not take)"
# Without NGHTTP2_STATICLIB curl's objects ask for __imp_nghttp2_* (a DLL).
curl_symbols=$(x86_64-w64-mingw32-nm "$staged/lib/libcurl.a" 2>/dev/null)
if grep -q '__imp_nghttp2_' <<<"$curl_symbols"; then
  die "libcurl.a imports nghttp2 from a DLL (NGHTTP2_STATICLIB missing)"
fi
if grep -aqE '/etc/ssl|ca-certificates\.crt|/etc/pki' "$staged/lib/libcurl.a" ||
   grep -qE '^#define CURL_CA_(BUNDLE|PATH)' "$tmp/build/curl/lib/curl_config.h"; then
  die "a Linux CA bundle/path was baked into libcurl"
fi
# Every object of libcurl.a and libnghttp2.a, linked into one program: a symbol
# they leave undefined shows here, not later in the launcher's link against a
# cache marked complete.
cat >"$tmp/link-check.c" <<'EOF'
#include <curl/curl.h>
int main(void) {
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) ? 0 : 1;
}
EOF
x86_64-w64-mingw32-gcc-posix -DCURL_STATICLIB -I"$staged/include" "$tmp/link-check.c" \
  -o "$tmp/link-check.exe" -static \
  -Wl,--whole-archive "$staged/lib/libcurl.a" "$staged/lib/libnghttp2.a" -Wl,--no-whole-archive \
  /usr/x86_64-w64-mingw32/lib/libz.a -lwinmm -lws2_32 -ladvapi32 -lcrypt32 -lbcrypt ||
  die "libcurl.a and libnghttp2.a do not link into a program"
if grep -rqF -- "$tmp" "$staged/lib/cmake" "$staged/lib/pkgconfig" 2>/dev/null; then
  die "installed CMake/pkg-config files reference the temporary build folder"
fi

{
  printf 'libzip %s\ncurl %s\nlibsodium %s\nlibdeflate %s\nnghttp2 %s\n' \
    "$libzip_ver" "$curl_ver" "$sodium_ver" "$deflate_ver" "$nghttp2_ver"
  printf 'script-sha256 %s\ncurl-patch-sha256 %s\ntoolchain-sha256 %s\n' \
    "$script_sha" "$patch_sha" "$toolchain_sha"
  cc_version=$(x86_64-w64-mingw32-gcc-posix --version)
  printf 'compiler %s\n' "${cc_version%%$'\n'*}"
  printf 'built %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
} >"$staged/$marker_name"

# Nothing but this script writes win64-<key>; without the marker a folder
# there is debris (e.g. removed by hand half-way), so replace it.
if [[ -e $prefix ]]; then
  log "removing incomplete $prefix"
  rm -rf -- "$prefix"
fi
mv -T -- "$staged" "$prefix"   # same file system: a single rename(2)

log "done: $prefix"
printf '%s\n' "$prefix" >&3
