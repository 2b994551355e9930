#!/bin/sh
# Checks the signature of a release with standard tools alone (head, split,
# OpenSSL 3, xxd), as docs/release-format.md describes it byte for byte:
#
#   scripts/check-signature.sh client.zip release.key.pub 1.4 [message]
#
# The version is the one version.txt offers. Prints the release number and
# OpenSSL's "Signature Verified Successfully" and exits with 0 for a good
# release; exits with 1 otherwise. With a fourth argument, the signed
# message is left in that file.
set -eu
export LC_ALL=C
zip=$1 pub=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The comment: the archive's last bytes, printable ASCII without a line end.
# Only printable bytes, because an archive that was appended to holds the
# comments of earlier releases too, followed by binary data.
comment=$(tail -c 65535 "$zip" | grep -ao 'launcher-signature-v2 [ -~]*' | tail -n 1)
[ -n "$comment" ] || { echo "not signed: $zip" >&2; exit 1; }
release=${comment#* release=}
release=${release%% *}
size=$(wc -c < "$zip")
length=$((size - ${#comment}))

# The covered bytes in slices of 1 MiB, each hashed; then the tree digest.
head -c "$length" "$zip" > "$work/covered"
(cd "$work" && split -b 1048576 -a 8 covered slice.)
for slice in "$work"/slice.*; do
  openssl dgst -sha512 -binary "$slice"
done > "$work/slices"
openssl dgst -sha512 -binary "$work/slices" > "$work/tree"

# An unsigned number as 8 bytes little-endian.
le64() {
  printf '%016x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)\(..\)\(..\)\(..\)\(..\)/\8\7\6\5\4\3\2\1/' |
    xxd -r -p
}
{
  printf 'launcher release signature v2\0%s\0' "$version"
  le64 "$release"
  le64 "$length"
  cat "$work/tree"
} > "$work/message"

printf '%s' "${comment##*ed25519=}" | xxd -r -p > "$work/signature"
{ printf '302a300506032b6570032100'; cat "$pub"; } | xxd -r -p |
  openssl pkey -pubin -inform DER -out "$work/public.pem"
echo "release $release"
status=0
openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin \
  -in "$work/message" -sigfile "$work/signature" || status=1
[ $# -lt 4 ] || cp "$work/message" "$4"
exit "$status"
