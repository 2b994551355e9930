// Signed releases: an Ed25519 signature (libsodium) of the release archive,
// its version and its release number, carried in the archive's own comment,
// the last bytes of a ZIP file.
//
// What is signed: the `length` bytes of client.zip before the comment (the
// end-of-central-directory record's comment length field included), cut
// into slices of kSignatureSliceSize bytes (the last one shorter), each
// hashed with SHA-512; the tree digest is the SHA-512 of those slice digests
// one after the other. The message is
//   "launcher release signature v2" NUL <version> NUL
//   <release, 8 bytes little-endian> <length, 8 bytes little-endian>
//   <tree digest, 64 bytes>.
// The comment then reads
//   launcher-signature-v2 version=<version, percent-encoded>
//   release=<decimal> key=<key id> ed25519=<signature>
// on one line without a line end, with single blanks. Its length depends on
// the version and the release number only, so a publisher reserves it before
// the archive is written and fills it in afterwards:
//
//   1. write the archive with the comment
//      std::string(signatureCommentLength(version, release), ' ');
//   2. open the finished file for reading and writing and call
//      signArchiveFile(), which reads it once, signs it and overwrites the
//      reserved comment in place.
//
// The slices let the bytes be hashed on several cores as they arrive; an
// ArchiveDigest is the one-thread reference, and hands the length, tree
// digest and comment from finish() to verifyRelease().
//
// A comment that verifies holds ASCII text only, so no end-of-central-
// directory record can hide in it: every record that a ZIP reader may pick
// lies in the bytes that were signed.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace launcher {

constexpr std::size_t kPublicKeySize = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr std::size_t kSeedSize = crypto_sign_SEEDBYTES;            // 32
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;           // 64
constexpr std::size_t kDigestSize = crypto_hash_sha512_BYTES;       // 64
constexpr std::size_t kKeyIdSize = 8;  // bytes; 16 hex digits
// The signed bytes are hashed in slices of this size.
constexpr std::size_t kSignatureSliceSize = 1024 * 1024;

using Sha512Digest = std::array<unsigned char, kDigestSize>;
using Ed25519Signature = std::array<unsigned char, kSignatureSize>;

// ---------------------------------------------------------------------------
// Hex

// `size` bytes as 2 * size lowercase hex digits.
std::string toHex(const unsigned char* data, std::size_t size);
template <std::size_t N>
std::string toHex(const std::array<unsigned char, N>& bytes) {
  return toHex(bytes.data(), N);
}

// Exactly 2 * size hex digits (either case) into `size` bytes. Refused with
// "expected <2 * size> hex digits" for any other text; *out is then
// unchanged.
Status fromHex(std::string_view hex, unsigned char* out, std::size_t size);

// ---------------------------------------------------------------------------
// Keys

struct PublicKey {
  std::array<unsigned char, kPublicKeySize> bytes{};

  // 64 lowercase hex digits, as in the key's .pub file and in the launcher's
  // list of trusted keys.
  std::string text() const;
  // The first 8 bytes of the SHA-512 of the key, as 16 lowercase hex digits:
  // what a signature names its key by.
  std::string id() const;

  // A key in its text form: exactly 64 hex digits (either case). Refused
  // with "not a release key: <text>" for anything else.
  static Status parse(std::string_view text, PublicKey* key);

  bool operator==(const PublicKey& other) const { return bytes == other.bytes; }
  bool operator!=(const PublicKey& other) const { return !(*this == other); }
};

// The keys in a list such as the build's setting of trusted release keys:
// texts as PublicKey::parse() reads them, separated by any number of ',',
// ';' and white space ("a;b", "a b", "a,b", the content of a .pub file). An
// empty list gives no keys. Refused with "not a release key: <text>" for
// the first piece that is not a key; *keys is then unchanged.
Status parseTrustedKeys(std::string_view text, std::vector<PublicKey>* keys);

// The content of a key's .pub file: its text and a line feed.
std::string publicKeyFileText(const PublicKey& key);

// A signing key: the 32-byte Ed25519 seed and the key pair derived from it
// (crypto_sign_seed_keypair). Its memory is wiped when it goes.
class SecretKey {
 public:
  SecretKey() = default;  // empty; ok() is false
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  // A new key from the OS's random source.
  static Status generate(SecretKey* key);
  static Status fromSeed(const std::array<unsigned char, kSeedSize>& seed,
                         SecretKey* key);
  // The content of a secret key file: exactly one line
  // "launcher-secret-key-v1 <64 lowercase hex digits>" ended by "\n" or
  // "\r\n". Refused with the reason ("not a secret key file: ...") for
  // anything else.
  static Status parseFile(std::string_view text, SecretKey* key);

  bool ok() const { return ok_; }
  const PublicKey& publicKey() const { return public_; }
  const std::array<unsigned char, kSeedSize>& seed() const { return seed_; }
  // The content of its secret key file, as parseFile() reads it, with "\n".
  std::string fileText() const;

  // The detached signature of `message` (crypto_sign_detached). Failed
  // when the key is not ok().
  Status sign(std::string_view message, Ed25519Signature* signature) const;

 private:
  bool ok_ = false;
  std::array<unsigned char, kSeedSize> seed_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
  PublicKey public_;
};

// ---------------------------------------------------------------------------
// Digests

// SHA-512 of bytes fed in pieces. libsodium's SHA-512 needs no sodium_init().
class Sha512 {
 public:
  Sha512();
  void update(const void* data, std::size_t size);
  // The digest of everything fed; the object is spent afterwards.
  Sha512Digest finish();

 private:
  crypto_hash_sha512_state state_;
};

// Where the signature's comment starts in `tail`, the last bytes of an
// archive: after the end record the unpacking reads, whose comment must
// reach exactly to the end, or some bytes would not be signed. Refused with
// "it is not a ZIP archive (no end of central directory record)" otherwise.
Status findSignedComment(std::string_view tail, std::size_t* commentStart);

// The digests that a release signature covers, computed while a ZIP archive
// streams by: feed it every byte of the archive in order, in pieces of any
// size, then call finish(). It hashes as it goes, slice by slice, and holds
// back only the last 65,535 + 22 bytes (the largest end-of-central-directory
// record with its comment), so its memory stays about 80 KiB, whatever the
// pieces.
class ArchiveDigest {
 public:
  ArchiveDigest();
  void update(const void* data, std::size_t size);
  std::uint64_t size() const { return size_; }  // bytes fed so far

  // Finds the end-of-central-directory record: the last one (searched
  // backwards) whose comment reaches exactly to the end of the data. Gives
  // the number of bytes before its comment, their tree digest, and the
  // comment. Refused with "it is not a ZIP archive (no end of central
  // directory record)" when there is none. The object is spent afterwards.
  Status finish(std::uint64_t* length, Sha512Digest* treeDigest,
                std::string* comment);

 private:
  // Hashes `size` bytes that lie before the comment, cutting slices.
  void hash(const unsigned char* data, std::size_t size);

  Sha512 slice_;                     // the slice being hashed
  std::size_t inSlice_ = 0;          // bytes hashed into slice_
  Sha512 tree_;                      // the digests of the finished slices
  std::vector<unsigned char> tail_;  // the bytes not hashed yet
  std::uint64_t size_ = 0;
};

// Reads the open archive `file` from its start to its end with an
// ArchiveDigest (for a publisher, who has the archive as a file). Failed
// with the C runtime's text when a read fails.
Status digestArchiveFile(FILE* file, std::uint64_t* length,
                         Sha512Digest* treeDigest, std::string* comment);

// ---------------------------------------------------------------------------
// Release signatures

// The exact bytes that are signed.
std::string releaseMessage(std::string_view version, std::uint64_t release,
                           std::uint64_t length,
                           const Sha512Digest& treeDigest);

// A signature comment's fields.
struct SignatureComment {
  std::string version;        // as signed, decoded
  std::uint64_t release = 0;  // the release number
  std::string keyId;          // 16 lowercase hex digits
  Ed25519Signature signature{};
};

// A release number in the form the comment writes it: decimal digits
// without a leading zero (but "0"), below 2^64. False for anything else,
// leaving *release unchanged.
bool parseReleaseNumber(std::string_view text, std::uint64_t* release);

constexpr std::string_view kSignatureCommentPrefix = "launcher-signature-v2";

// The comment's text. The version goes in with every byte outside
// [A-Za-z0-9._~+-] written as %XX (upper hex).
std::string formatSignatureComment(const SignatureComment& fields);
// The length of formatSignatureComment()'s text for `release` of `version`.
std::size_t signatureCommentLength(std::string_view version,
                                   std::uint64_t release);
// Reads a comment back, strictly: exactly the text formatSignatureComment()
// writes (the prefix, the fields in order with single blanks, lowercase hex
// of the right lengths, %XX only where needed and in upper hex, no NUL in
// the version, the release number in decimal without leading zeros and
// below 2^64, nothing after). Refused otherwise, with
// "the release is not signed" when `comment` does not start with
// kSignatureCommentPrefix and "the release signature is malformed" when it
// does.
Status parseSignatureComment(std::string_view comment,
                             SignatureComment* fields);

// Signs `release` of `version`, whose archive has `length` bytes before the
// comment with `treeDigest`, giving the comment text. Refused when the
// version is empty or holds a NUL byte, or when the comment would not fit in
// a ZIP comment.
Status signRelease(const SecretKey& key, std::string_view version,
                   std::uint64_t release, std::uint64_t length,
                   const Sha512Digest& treeDigest, std::string* comment);

// Whether `comment`, the comment of the archive with `length` bytes before
// it whose tree digest is `treeDigest`, is a valid signature of version
// `version` by one of `trusted`; when it is, *release is the release number
// it signs (untouched otherwise). Refused,
// with the text to follow "Update refused: ", when
// - "the release is not signed": the comment is empty or does not start
//   with kSignatureCommentPrefix;
// - "the release signature is malformed": it does, but is not in the form
//   above;
// - "it is signed by a key that is not trusted (<key id>)";
// - "its signature does not match": by no trusted key with that id does the
//   signature verify, over the version and release number it names,
//   `length` and `treeDigest` (the archive or the comment was changed, or
//   it was not made with that key);
// - "it is signed for version <signed>, not <version>": a valid signature,
//   of another release (checked after the signature, so that the version it
//   names is known to be the one that was signed).
Status verifyRelease(std::string_view comment, std::string_view version,
                     std::uint64_t length, const Sha512Digest& treeDigest,
                     const std::vector<PublicKey>& trusted,
                     std::uint64_t* release);

// The publisher's step: `file` is a finished archive, open for reading and
// writing ("r+b"), whose comment is reserved with
// signatureCommentLength(version, release) bytes (any bytes). Reads it once,
// signs it as `release`, writes the signature comment over the reserved one
// and flushes the file (putting it on disk is the caller's). Refused when the
// archive holds no comment of that length; failed with the C runtime's text
// when reading or writing fails.
Status signArchiveFile(FILE* file, const SecretKey& key,
                       std::string_view version, std::uint64_t release);

}  // namespace launcher
