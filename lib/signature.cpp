/*
 * Signs a release archive inside its own ZIP comment and checks such signatures, on top of
 * libsodium. An ArchiveDigest turns the archive's bytes into a length, a tree digest and the
 * comment text; releaseMessage() binds the first two to a version and release number, and that
 * message is what a SecretKey signs and verifyRelease() rebuilds. Publishing runs through
 * signArchiveFile(), digestArchiveFile(), signRelease() and formatSignatureComment(); checking
 * starts with parseSignatureComment(). Both sides must agree byte for byte on the message and the
 * comment's form, so the writing and reading functions have to change in pairs.
 */
#include "signature.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "coding.h"
#include "platform.h"
#include "zipreader.h"

namespace launcher {
namespace {

// Opens the signed message, so changing a byte of it makes all signatures made before fail to
// verify.
constexpr std::string_view kMessageDomain = "launcher release signature v2";
constexpr std::string_view kSecretKeyFileTag = "launcher-secret-key-v1 ";
// The blank in front belongs to the field: it separates the fields when the comment is written,
// and it is where the parser stops when it reads a value of unknown length.
constexpr std::string_view kVersionField = " version=";
constexpr std::string_view kReleaseField = " release=";
constexpr std::string_view kKeyField = " key=";
constexpr std::string_view kSignatureField = " ed25519=";

// What ArchiveDigest must hold back: the bytes the end record is found in.
constexpr std::size_t kTailSize = kZipEndWindow;
// Room above that, so that small pieces move the held bytes only once per
// this many bytes.
constexpr std::size_t kTailSlack = 256 * 1024;
constexpr std::size_t kReadBufferSize = 65536;

const char kHexDigits[] = "0123456789abcdef";

Status notSigned() { return Status::refused("the release is not signed"); }
Status malformed() {
  return Status::refused("the release signature is malformed");
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The value of a hex digit of either case, or -1 for another character. Where only one case is
// allowed, the caller checks that separately with isLowerHex() or isUpperHexDigit().
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

bool isUpperHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The bytes a version keeps as they are in the comment.
bool isPlainVersionByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' ||
         c == '+' || c == '-';
}

// A blank has to be encoded because the parser ends the version at the next one: "1.0 beta"
// becomes "1.0%20beta".
std::string percentEncode(std::string_view version) {
  std::string out;
  for (char ch : version) {
    // Where char is signed, a byte from 0x80 up would be negative, and the shift below would give
    // an index outside the digits.
    const auto c = static_cast<unsigned char>(ch);
    if (isPlainVersionByte(c)) {
      out += ch;
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 0xF];
    }
  }
  return out;
}

// The inverse of percentEncode(), for its output only: false for anything
// that it would not have written, and for a NUL byte.
bool percentDecode(std::string_view text, std::string* version) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isPlainVersionByte(c)) {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text, so the last one, at i + 2, has to be below its size.
    // Lowercase digits are refused, since percentEncode() writes "%2F" and not "%2f".
    if (c != '%' || i + 2 >= text.size() || !isUpperHexDigit(text[i + 1]) ||
        !isUpperHexDigit(text[i + 2])) {
      return false;
    }
    const auto byte = static_cast<unsigned char>(hexValue(text[i + 1]) * 16 +
                                                 hexValue(text[i + 2]));
    // "%41" is refused because 'A' is written as it is. With one spelling for a version, a comment
    // that parses has exactly the length that signatureCommentLength() computes.
    if (byte == 0 || isPlainVersionByte(byte)) return false;
    out += static_cast<char>(byte);
    i += 2;
  }
  *version = std::move(out);
  return true;
}

// sodium_init() returns 1 when the library is already initialized, so only a negative result is a
// failure and calling this repeatedly does no harm.
Status sodiumReady() {
  if (sodium_init() < 0) {
    return Status::failed("libsodium could not be initialized");
  }
  return Status();
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

Status cRuntimeError(const char* what) {
  return Status::failed(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// ---------------------------------------------------------------------------
// Hex

std::string toHex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xF];
  }
  return out;
}

Status fromHex(std::string_view hex, unsigned char* out, std::size_t size) {
  const auto refused = [&] {
    return Status::refused("expected " + std::to_string(2 * size) +
                           " hex digits");
  };
  if (hex.size() != 2 * size) return refused();
  // All digits are checked before the first byte is written, which is what leaves `out` unchanged
  // on a refusal. In the loop after this, "1f" gives 1 * 16 + 15 = 31.
  for (char c : hex) {
    if (hexValue(c) < 0) return refused();
  }
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<unsigned char>(hexValue(hex[2 * i]) * 16 +
                                        hexValue(hex[2 * i + 1]));
  }
  return Status();
}

// ---------------------------------------------------------------------------
// Keys

std::string PublicKey::text() const { return toHex(bytes); }

std::string PublicKey::id() const {
  Sha512 hash;
  hash.update(bytes.data(), bytes.size());
  const Sha512Digest digest = hash.finish();
  return toHex(digest.data(), kKeyIdSize);
}

// Parses into a local key, so *key keeps its value on a refusal, and replaces fromHex()'s message
// with one that quotes the text.
Status PublicKey::parse(std::string_view text, PublicKey* key) {
  PublicKey parsed;
  if (!fromHex(text, parsed.bytes.data(), parsed.bytes.size()).ok()) {
    return Status::refused("not a release key: " + std::string(text));
  }
  *key = parsed;
  return Status();
}

// Walks from piece to piece: `start` is the first character that is no separator, `end` the
// separator after it or the end of the text. For two 64-digit keys joined by ", " the pieces are 0
// to 64 and 66 to 130, and the search from 130 finds nothing and ends the loop. Duplicates are
// kept, and the list is handed over only once all pieces have parsed.
Status parseTrustedKeys(std::string_view text, std::vector<PublicKey>* keys) {
  constexpr std::string_view kSeparators = ",; \t\n\v\f\r";
  std::vector<PublicKey> parsed;
  std::size_t start = text.find_first_not_of(kSeparators);
  while (start != std::string_view::npos) {
    std::size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    PublicKey key;
    Status status = PublicKey::parse(text.substr(start, end - start), &key);
    if (!status.ok()) return status;
    parsed.push_back(key);
    start = text.find_first_not_of(kSeparators, end);
  }
  *keys = std::move(parsed);
  return Status();
}

std::string publicKeyFileText(const PublicKey& key) {
  return key.text() + "\n";
}

// sodium_memzero() is used because a compiler may drop a plain memset() of memory that is about to
// die. Copies of a key wipe themselves the same way.
SecretKey::~SecretKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

Status SecretKey::generate(SecretKey* key) {
  Status status = sodiumReady();
  if (!status.ok()) return status;
  std::array<unsigned char, kSeedSize> seed;
  randombytes_buf(seed.data(), seed.size());
  status = fromSeed(seed, key);
  // The local seed is wiped whether or not fromSeed() succeeded; on success the key holds its own
  // copy.
  sodium_memzero(seed.data(), seed.size());
  return status;
}

// Builds the pair in a local key and assigns it at the end, so a failure leaves *key as it was.
// This is the only place that sets ok_, and it does so after sodiumReady(), so a key that is ok()
// implies that libsodium is initialized.
Status SecretKey::fromSeed(const std::array<unsigned char, kSeedSize>& seed,
                           SecretKey* key) {
  Status status = sodiumReady();
  if (!status.ok()) return status;
  SecretKey made;
  if (crypto_sign_seed_keypair(made.public_.bytes.data(), made.secret_.data(),
                               seed.data()) != 0) {
    return Status::failed("libsodium could not derive the key pair");
  }
  made.seed_ = seed;
  made.ok_ = true;
  *key = made;
  return Status();
}

Status SecretKey::parseFile(std::string_view text, SecretKey* key) {
  const auto refused = [](const std::string& reason) {
    return Status::refused("not a secret key file: " + reason);
  };
  if (!startsWith(text, kSecretKeyFileTag)) {
    return refused(
        "it does not start with \"" +
        std::string(kSecretKeyFileTag.substr(0, kSecretKeyFileTag.size() - 1)) +
        "\"");
  }
  std::string_view hex = text.substr(kSecretKeyFileTag.size());
  // "\r\n" is tried before "\n", because otherwise the '\r' would stay behind and be refused as a
  // wrong digit. Just one line end is removed, so a second one is caught by the search for '\n'
  // below.
  if (hex.size() >= 2 && hex.substr(hex.size() - 2) == "\r\n") {
    hex.remove_suffix(2);
  } else if (!hex.empty() && hex.back() == '\n') {
    hex.remove_suffix(1);
  } else {
    return refused("its line has no line end");
  }
  if (hex.find('\n') != std::string_view::npos) {
    return refused("it holds more than one line");
  }
  std::array<unsigned char, kSeedSize> seed;
  // The length is checked first, so that fromHex() fills the whole seed. isLowerHex() is needed as
  // well because fromHex() also accepts uppercase digits.
  if (hex.size() != 2 * kSeedSize || !isLowerHex(hex) ||
      !fromHex(hex, seed.data(), seed.size()).ok()) {
    return refused("the key is not 64 lowercase hex digits");
  }
  Status status = fromSeed(seed, key);
  sodium_memzero(seed.data(), seed.size());
  return status;
}

std::string SecretKey::fileText() const {
  return std::string(kSecretKeyFileTag) + toHex(seed_) + "\n";
}

Status SecretKey::sign(std::string_view message,
                       Ed25519Signature* signature) const {
  // Needs no sodiumReady() of its own, since ok_ is set only after that has succeeded.
  if (!ok_) return Status::failed("no secret key to sign with");
  if (crypto_sign_detached(
          signature->data(), nullptr,
          reinterpret_cast<const unsigned char*>(message.data()),
          message.size(), secret_.data()) != 0) {
    return Status::failed("libsodium could not sign");
  }
  return Status();
}

// ---------------------------------------------------------------------------
// Digests

Sha512::Sha512() { crypto_hash_sha512_init(&state_); }

void Sha512::update(const void* data, std::size_t size) {
  // Always 0: SHA-512 over bytes in memory cannot fail.
  crypto_hash_sha512_update(&state_, static_cast<const unsigned char*>(data),
                            size);
}

Sha512Digest Sha512::finish() {
  Sha512Digest digest;
  crypto_hash_sha512_final(&state_, digest.data());
  return digest;
}

// Reserves the most that update() ever holds, so the buffer does not grow while the archive
// streams by.
ArchiveDigest::ArchiveDigest() { tail_.reserve(kTailSize + kTailSlack); }

// Fills the current slice up to its limit and adds its digest to tree_ as soon as it is full, so
// inSlice_ is below kSignatureSliceSize between calls and the loop always advances. With 1,048,000
// bytes in the slice, a piece of 1,000 gives 576 to complete it and 424 to start the next. Slices
// therefore fall at the same offsets however the input is cut up.
void ArchiveDigest::hash(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::min(size, kSignatureSliceSize - inSlice_);
    slice_.update(data, n);
    inSlice_ += n;
    data += n;
    size -= n;
    if (inSlice_ == kSignatureSliceSize) {
      const Sha512Digest digest = slice_.finish();
      tree_.update(digest.data(), digest.size());
      // finish() has spent the hash state, so the next slice needs a fresh one.
      slice_ = Sha512();
      inSlice_ = 0;
    }
  }
}

// Bytes wait in tail_ until it is certain that they lie before the comment, because the comment is
// not signed and its start is known only at the end. While the new piece fits within the slack it
// is just appended; otherwise all but the last kTailSize bytes are hashed.
void ArchiveDigest::update(const void* data, std::size_t size) {
  auto bytes = static_cast<const unsigned char*>(data);
  size_ += size;
  if (tail_.size() + size > kTailSize + kTailSlack) {
    // Hash all but the last kTailSize bytes, the held ones first.
    const std::size_t excess = tail_.size() + size - kTailSize;
    // The held bytes come before the new ones in the archive, so they go first, and bytes of the
    // new piece are hashed only once the tail is used up. A 1 MiB piece on an empty tail gives
    // fromTail 0 and fromData 1 MiB - kTailSize. Either way exactly kTailSize bytes are held after
    // the insertion below.
    const std::size_t fromTail = std::min(excess, tail_.size());
    hash(tail_.data(), fromTail);
    tail_.erase(tail_.begin(), tail_.begin() + fromTail);
    const std::size_t fromData = excess - fromTail;
    hash(bytes, fromData);
    bytes += fromData;
    size -= fromData;
  }
  tail_.insert(tail_.end(), bytes, bytes + size);
}

Status findSignedComment(std::string_view tail, std::size_t* commentStart) {
  const std::size_t at = findEndRecord(tail);
  // The test for npos has to come first, as the decoding reads at `at`. The recorded comment size
  // must equal what follows the record: with 201 bytes after it, the field must say 201.
  if (at == std::string_view::npos ||
      decodeFixed16(tail.data() + at + kZipEndCommentSizeAt) !=
          tail.size() - at - kZipEndSize) {
    return Status::refused(
        "it is not a ZIP archive (no end of central directory record)");
  }
  *commentStart = at + kZipEndSize;
  return Status();
}

Status ArchiveDigest::finish(std::uint64_t* length, Sha512Digest* treeDigest,
                             std::string* comment) {
  const std::string_view tail(reinterpret_cast<const char*>(tail_.data()),
                              tail_.size());
  std::size_t commentStart = 0;
  // Looks for the record before hashing anything more, so a refusal leaves the outputs untouched.
  // On success, what is left of the signed bytes is the tail up to the comment, the record and its
  // comment length field included.
  Status found = findSignedComment(tail, &commentStart);
  if (!found.ok()) return found;
  hash(tail_.data(), commentStart);
  // A last slice shorter than the others; none when the length is a
  // multiple of the slice size.
  if (inSlice_ > 0) {
    const Sha512Digest digest = slice_.finish();
    tree_.update(digest.data(), digest.size());
    inSlice_ = 0;
  }
  *length = size_ - (tail.size() - commentStart);
  *treeDigest = tree_.finish();
  comment->assign(tail.substr(commentStart));
  tail_.clear();
  return Status();
}

Status digestArchiveFile(FILE* file, std::uint64_t* length,
                         Sha512Digest* treeDigest, std::string* comment) {
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    return cRuntimeError("could not go to the start of the archive");
  }
  ArchiveDigest archive;
  std::vector<unsigned char> buffer(kReadBufferSize);
  for (;;) {
    // A short read means the end of the file or an error, and the loop leaves on both. ferror()
    // then tells them apart, so the digest of a partly read archive is never given out.
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    archive.update(buffer.data(), got);
    if (got < buffer.size()) break;
  }
  if (std::ferror(file)) return cRuntimeError("could not read the archive");
  return archive.finish(length, treeDigest, comment);
}

// ---------------------------------------------------------------------------
// Release signatures

std::string releaseMessage(std::string_view version, std::uint64_t release,
                           std::uint64_t length,
                           const Sha512Digest& treeDigest) {
  // The NULs are appended one by one because the view of the literal does not include its
  // terminator. The version goes in raw, not percent-encoded, and ends at its NUL, which is why
  // signRelease() refuses a version that holds one. After it come 8 + 8 + 64 bytes of fixed size,
  // so version "1.0" makes a message of 29 + 1 + 3 + 1 + 80 = 114 bytes.
  std::string message(kMessageDomain);
  message += '\0';
  message += version;
  message += '\0';
  putFixed64(&message, release);
  putFixed64(&message, length);
  message.append(reinterpret_cast<const char*>(treeDigest.data()),
                 treeDigest.size());
  return message;
}

bool parseReleaseNumber(std::string_view text, std::uint64_t* release) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether parsed * 10 + digit would pass UINT64_MAX,
    // 18446744073709551615. With parsed at 1844674407370955161 a final 5 still fits, while for a 6
    // the limit drops to 1844674407370955160 and the number is refused.
    if (parsed > (UINT64_MAX - digit) / 10) return false;
    parsed = parsed * 10 + digit;
  }
  *release = parsed;
  return true;
}

std::string formatSignatureComment(const SignatureComment& fields) {
  std::string text(kSignatureCommentPrefix);
  text += kVersionField;
  text += percentEncode(fields.version);
  text += kReleaseField;
  text += decimal(fields.release);
  text += kKeyField;
  text += fields.keyId;
  text += kSignatureField;
  text += toHex(fields.signature);
  return text;
}

// Must add up the same pieces that formatSignatureComment() writes, or signArchiveFile() would not
// find the length it expects. For release 7 of version "1.0" that is 21 + 9 + 3 + 9 + 1 + 5 + 16 +
// 9 + 128 = 201 bytes.
std::size_t signatureCommentLength(std::string_view version,
                                   std::uint64_t release) {
  return kSignatureCommentPrefix.size() + kVersionField.size() +
         percentEncode(version).size() + kReleaseField.size() +
         decimal(release).size() + kKeyField.size() + 2 * kKeyIdSize +
         kSignatureField.size() + 2 * kSignatureSize;
}

Status parseSignatureComment(std::string_view comment,
                             SignatureComment* fields) {
  if (!startsWith(comment, kSignatureCommentPrefix)) return notSigned();
  std::string_view rest = comment.substr(kSignatureCommentPrefix.size());
  // Takes `field` and then `size` bytes (up to the next blank when 0).
  const auto take = [&rest](std::string_view field, std::size_t size,
                            std::string_view* value) {
    if (!startsWith(rest, field)) return false;
    rest.remove_prefix(field.size());
    // Without another blank find() gives npos, and the minimum turns that into the rest of the
    // text. A size still 0 after this is an empty value, which is refused.
    if (size == 0) size = std::min(rest.find(' '), rest.size());
    if (size == 0 || rest.size() < size) return false;
    *value = rest.substr(0, size);
    rest.remove_prefix(size);
    return true;
  };
  std::string_view version, release, keyId, signature;
  SignatureComment parsed;
  // The calls to take() consume `rest` from left to right, so their order is the order of the
  // fields. The results gather in `parsed`, and *fields is set only when all checks have passed.
  // The key id and signature are checked for lowercase because fromHex() would accept either case.
  if (!take(kVersionField, 0, &version) || !take(kReleaseField, 0, &release) ||
      !parseReleaseNumber(release, &parsed.release) ||
      !take(kKeyField, 2 * kKeyIdSize, &keyId) ||
      !take(kSignatureField, 2 * kSignatureSize, &signature) || !rest.empty() ||
      !isLowerHex(keyId) || !isLowerHex(signature) ||
      !percentDecode(version, &parsed.version) ||
      !fromHex(signature, parsed.signature.data(), parsed.signature.size())
           .ok()) {
    return malformed();
  }
  parsed.keyId = std::string(keyId);
  *fields = std::move(parsed);
  return Status();
}

Status signRelease(const SecretKey& key, std::string_view version,
                   std::uint64_t release, std::uint64_t length,
                   const Sha512Digest& treeDigest, std::string* comment) {
  if (version.empty()) return Status::refused("the version is empty");
  if (version.find('\0') != std::string_view::npos) {
    return Status::refused("the version holds a NUL byte");
  }
  // Checked before signing, since the comment's length is a 16-bit field in the end record.
  // Percent-encoding counts here: a byte that needs it takes three.
  if (signatureCommentLength(version, release) > kZipLongestComment) {
    return Status::refused("the version is too long for a signature");
  }
  SignatureComment fields;
  fields.version = std::string(version);
  fields.release = release;
  fields.keyId = key.publicKey().id();
  Status status = key.sign(releaseMessage(version, release, length, treeDigest),
                           &fields.signature);
  if (!status.ok()) return status;
  *comment = formatSignatureComment(fields);
  return Status();
}

Status verifyRelease(std::string_view comment, std::string_view version,
                     std::uint64_t length, const Sha512Digest& treeDigest,
                     const std::vector<PublicKey>& trusted,
                     std::uint64_t* release) {
  SignatureComment fields;
  Status status = parseSignatureComment(comment, &fields);
  if (!status.ok()) return status;
  status = sodiumReady();
  if (!status.ok()) return status;

  // Built from the version the comment names, not the one the caller expects, so a valid signature
  // for another release gets past the signature check and is reported as a wrong version.
  const std::string message =
      releaseMessage(fields.version, fields.release, length, treeDigest);
  bool known = false;
  bool verified = false;
  // Ids are short: should two trusted keys share one, each is tried.
  for (const PublicKey& key : trusted) {
    // A match of ids only selects the keys to try; the signature decides. With an empty list no
    // key is known, and the release is refused as not trusted.
    if (key.id() != fields.keyId) continue;
    known = true;
    if (crypto_sign_verify_detached(
            fields.signature.data(),
            reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), key.bytes.data()) == 0) {
      verified = true;
      break;
    }
  }
  if (!known) {
    return Status::refused("it is signed by a key that is not trusted (" +
                           fields.keyId + ")");
  }
  if (!verified) return Status::refused("its signature does not match");
  if (fields.version != version) {
    return Status::refused("it is signed for version " + fields.version +
                           ", not " + std::string(version));
  }
  *release = fields.release;
  return Status();
}

Status signArchiveFile(FILE* file, const SecretKey& key,
                       std::string_view version, std::uint64_t release) {
  std::uint64_t signedLength = 0;
  Sha512Digest treeDigest;
  std::string reserved;
  Status status =
      digestArchiveFile(file, &signedLength, &treeDigest, &reserved);
  if (!status.ok()) return status;
  const std::size_t length = signatureCommentLength(version, release);
  // The comment's size is recorded in the signed bytes, so the comment can be replaced but not
  // resized. An exact match lets the signature overwrite the reserved bytes without changing the
  // archive's length or anything that was hashed.
  if (reserved.size() != length) {
    return Status::refused("the archive's comment is " +
                           std::to_string(reserved.size()) +
                           " bytes, not the " + std::to_string(length) +
                           " reserved for the signature");
  }
  std::string comment;
  // Signing comes before the first write, so a refused version or an empty key leaves the file as
  // it was.
  status =
      signRelease(key, version, release, signedLength, treeDigest, &comment);
  if (!status.ok()) return status;
  // The comment is the last bytes, no more than a long holds on any system.
  if (std::fseek(file, -static_cast<long>(length), SEEK_END) != 0) {
    return cRuntimeError("could not go to the archive's comment");
  }
  // fwrite() may only fill the stream's buffer, so the flush is needed to learn whether the bytes
  // could be written out.
  if (std::fwrite(comment.data(), 1, comment.size(), file) != comment.size() ||
      std::fflush(file) != 0) {
    return cRuntimeError("could not write the signature");
  }
  return Status();
}

}  // namespace launcher
