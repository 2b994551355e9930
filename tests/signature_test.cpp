#include "signature.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A new folder below the system's temporary folder, removed with all it
// holds when the object goes. (The test support library is Linux-only; this
// binary also runs on Windows.)
class TempDir {
 public:
  TempDir() {
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    path_ = fs::temp_directory_path() /
            ("signature_test-" + toHex(random, sizeof random));
    fs::create_directory(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Deterministic bytes that do not compress.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Writes a ZIP archive with libzip: entries (name, data), stored when
// `store`, and the archive comment `comment`.
void writeZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries,
              const std::string& comment, bool store = false) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open error " << error;
  for (const auto& [name, data] : entries) {
    zip_source_t* source =
        zip_source_buffer(archive, data.data(), data.size(), 0);
    ASSERT_NE(source, nullptr) << zip_strerror(archive);
    const zip_int64_t index =
        zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(source);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    if (store) {
      ASSERT_EQ(zip_set_file_compression(
                    archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0),
                0)
          << zip_strerror(archive);
    }
  }
  ASSERT_EQ(zip_set_archive_comment(archive, comment.data(),
                                    static_cast<zip_uint16_t>(comment.size())),
            0)
      << zip_strerror(archive);
  if (zip_close(archive) != 0) {
    const std::string text = zip_strerror(archive);
    zip_discard(archive);
    FAIL() << "zip_close: " << text;
  }
}

Sha512Digest sha512(const std::string& bytes) {
  Sha512Digest digest;
  crypto_hash_sha512(digest.data(),
                     reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

// The tree digest by its definition, slice by slice from the whole bytes.
Sha512Digest treeOf(const std::string& covered) {
  std::string digests;
  for (std::size_t at = 0; at < covered.size(); at += kSignatureSliceSize) {
    const Sha512Digest slice = sha512(covered.substr(at, kSignatureSliceSize));
    digests.append(reinterpret_cast<const char*>(slice.data()), slice.size());
  }
  return sha512(digests);
}

SecretKey keyFromSeed(unsigned char fill) {
  std::array<unsigned char, kSeedSize> seed;
  seed.fill(fill);
  SecretKey key;
  Status status = SecretKey::fromSeed(seed, &key);
  EXPECT_TRUE(status.ok()) << status.text();
  return key;
}

std::string replaced(std::string text, const std::string& from,
                     const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SignatureTest, ArchiveDigestCoversEverythingBeforeTheComment) {
  TempDir dir;
  const std::string fakeRecord("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                               22);
  struct Case {
    std::string comment;
    // Put in over a reserved comment after libzip wrote the archive, as
    // libzip does not take it.
    bool patched;
  } cases[] = {
      {"", false},
      {"x", false},
      {std::string(40000, 'c'), false},
      {std::string(65535, 'z'), false},
      // a record's signature inside the comment, its length not reaching
      // the end
      {"PK\x05\x06" + std::string(30, 'y'), true},
  };
  // Data large enough that most of it is hashed before the end; the last
  // entry, stored, holds record signatures of its own.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"client-1.4/", ""},
      {"client-1.4/data.bin", noise(150000)},
      {"client-1.4/fake.bin", fakeRecord + noise(100) + fakeRecord},
  };
  for (const Case& c : cases) {
    const std::string& comment = c.comment;
    SCOPED_TRACE("comment of " + std::to_string(comment.size()) + " bytes");
    const std::string path = dir.file("client.zip");
    ASSERT_NO_FATAL_FAILURE(writeZip(
        path, entries, c.patched ? std::string(comment.size(), ' ') : comment,
        /*store=*/true));
    std::string bytes = readBytes(path);
    ASSERT_GT(bytes.size(), comment.size());
    if (c.patched) {
      bytes.replace(bytes.size() - comment.size(), comment.size(), comment);
      ASSERT_NO_FATAL_FAILURE(writeBytes(path, bytes));
    }
    const std::uint64_t expectedLength = bytes.size() - comment.size();
    const Sha512Digest expected = treeOf(bytes.substr(0, expectedLength));

    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{100003}, bytes.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      ArchiveDigest archive;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        archive.update(bytes.data() + at, std::min(piece, bytes.size() - at));
      }
      EXPECT_EQ(archive.size(), bytes.size());
      std::uint64_t length = 0;
      Sha512Digest digest;
      std::string found;
      Status status = archive.finish(&length, &digest, &found);
      ASSERT_TRUE(status.ok()) << status.text();
      EXPECT_EQ(length, expectedLength);
      EXPECT_TRUE(digest == expected);
      EXPECT_TRUE(found == comment) << found.size() << " bytes";
    }

    File file(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(file);
    std::uint64_t length = 0;
    Sha512Digest digest;
    std::string found;
    Status status = digestArchiveFile(file.get(), &length, &digest, &found);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(length, expectedLength);
    EXPECT_TRUE(digest == expected);
    EXPECT_TRUE(found == comment) << found.size() << " bytes";
  }
}

// The covered bytes cut into slices at fixed offsets, whatever the pieces
// they arrive in: a length just below, at and above a multiple of the
// slice size, and the end record straddling a slice's end.
TEST(SignatureTest, ArchiveDigestCutsSlicesAtFixedOffsets) {
  constexpr std::size_t kSlice = kSignatureSliceSize;
  const std::string comment = "signed";
  // An end record whose comment is `comment`, after `size` bytes of data.
  const auto archiveOf = [&comment](std::size_t size) {
    std::string bytes = noise(size);
    bytes += std::string("PK\x05\x06", 4) + std::string(16, '\0');
    bytes += static_cast<char>(comment.size());
    bytes += '\0';
    return bytes + comment;
  };
  struct Case {
    const char* name;
    std::size_t covered;  // the bytes before the comment
  } cases[] = {
      {"one short slice", 1000},
      {"a byte less than a slice", kSlice - 1},
      {"exactly one slice", kSlice},
      {"a slice and a byte", kSlice + 1},
      {"the record across two slices", 2 * kSlice + 10},
      {"exactly three slices", 3 * kSlice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = archiveOf(c.covered - 22);
    const Sha512Digest expected = treeOf(bytes.substr(0, c.covered));
    for (std::size_t piece : {std::size_t{65536}, kSlice + 3, bytes.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      ArchiveDigest digest;
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        digest.update(bytes.data() + at, std::min(piece, bytes.size() - at));
      std::uint64_t length = 0;
      Sha512Digest tree;
      std::string found;
      Status status = digest.finish(&length, &tree, &found);
      ASSERT_TRUE(status.ok()) << status.text();
      EXPECT_EQ(length, c.covered);
      EXPECT_TRUE(tree == expected);
      EXPECT_EQ(found, comment);
    }
  }
  // A tree, not one digest over everything.
  const std::string two = archiveOf(kSlice + 100);
  EXPECT_FALSE(treeOf(two.substr(0, two.size() - comment.size())) ==
               sha512(two.substr(0, two.size() - comment.size())));
}

TEST(SignatureTest, ArchiveDigestRefusesWhatIsNoArchive) {
  TempDir dir;
  const std::string path = dir.file("client.zip");
  ASSERT_NO_FATAL_FAILURE(writeZip(path, {{"a", "a"}}, "signed"));
  const std::string archive = readBytes(path);
  const std::string cases[] = {
      "", "not an archive",
      archive.substr(0, archive.size() - 1),  // the comment cut short
      archive + "x",                          // bytes after the comment
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    ArchiveDigest digest;
    digest.update(bytes.data(), bytes.size());
    std::uint64_t length = 0;
    Sha512Digest out;
    std::string comment;
    EXPECT_EQ(digest.finish(&length, &out, &comment).text(),
              "it is not a ZIP archive (no end of central directory record)");
  }
}

TEST(SignatureTest, ParseTrustedKeys) {
  const std::string a = keyFromSeed(1).publicKey().text();
  const std::string b = keyFromSeed(2).publicKey().text();
  std::string upper = b;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string text;
    std::vector<std::string> keys;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {" ;\n,", {}, ""},
      {a, {a}, ""},
      {a + ";" + b, {a, b}, ""},
      {a + " " + b, {a, b}, ""},
      {a + "," + b, {a, b}, ""},
      {"\t" + a + " ;, " + upper + "\r\n", {a, b}, ""},
      {a + ";zz", {}, "not a release key: zz"},
      {a.substr(1), {}, "not a release key: " + a.substr(1)},
      {a + "0", {}, "not a release key: " + a + "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<PublicKey> keys;
    Status status = parseTrustedKeys(c.text, &keys);
    EXPECT_EQ(status.text(), c.err);
    std::vector<std::string> texts;
    for (const PublicKey& key : keys) texts.push_back(key.text());
    EXPECT_EQ(texts, c.keys);
  }
}

TEST(SignatureTest, SecretKeyFile) {
  // RFC 8032, section 7.1, test 1.
  const std::string seed =
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const std::string publicKey =
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string line = "launcher-secret-key-v1 " + seed;
  std::string upper = seed;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {line + "\n", ""},
      {line + "\r\n", ""},
      {line, "its line has no line end"},
      {line + "\n\n", "it holds more than one line"},
      {line + "\nmore\n", "it holds more than one line"},
      {line + " \n", "the key is not 64 lowercase hex digits"},
      {line.substr(0, line.size() - 1) + "\n",
       "the key is not 64 lowercase hex digits"},
      {"launcher-secret-key-v1 " + upper + "\n",
       "the key is not 64 lowercase hex digits"},
      {"launcher-secret-key-v1  " + seed + "\n",
       "the key is not 64 lowercase hex digits"},
      {"launcher-secret-key-v2 " + seed + "\n",
       "it does not start with \"launcher-secret-key-v1\""},
      {publicKey + "\n", "it does not start with \"launcher-secret-key-v1\""},
      {"", "it does not start with \"launcher-secret-key-v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    SecretKey key;
    Status status = SecretKey::parseFile(c.text, &key);
    if (c.err.empty()) {
      ASSERT_TRUE(status.ok()) << status.text();
      EXPECT_EQ(key.publicKey().text(), publicKey);
      EXPECT_EQ(key.fileText(), line + "\n");
      EXPECT_EQ(publicKeyFileText(key.publicKey()), publicKey + "\n");
    } else {
      EXPECT_EQ(status.text(), "not a secret key file: " + c.err);
      EXPECT_FALSE(key.ok());
    }
  }

  SecretKey generated;
  Status status = SecretKey::generate(&generated);
  ASSERT_TRUE(status.ok()) << status.text();
  SecretKey read;
  status = SecretKey::parseFile(generated.fileText(), &read);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(read.publicKey(), generated.publicKey());
}

// The publisher's way: reserve the comment, sign the finished file in
// place; then the launcher's way: digest the bytes as they come and verify,
// which gives the release number signed.
TEST(SignatureTest, SignedArchiveVerifies) {
  TempDir dir;
  const SecretKey key = keyFromSeed(7);
  const SecretKey other = keyFromSeed(8);
  struct Case {
    std::string version;
    std::uint64_t release;
  } cases[] = {
      {"1.4", 0},
      {"1.4", 7},
      {"2024 beta/\xC3\xA9t\xC3\xA9", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " as release " + std::to_string(c.release));
    const std::string path = dir.file("client.zip");
    ASSERT_NO_FATAL_FAILURE(writeZip(
        path, {{"client/client.exe", noise(5000)}},
        std::string(signatureCommentLength(c.version, c.release), ' ')));
    {
      File file(std::fopen(path.c_str(), "r+b"));
      ASSERT_TRUE(file);
      Status status = signArchiveFile(file.get(), key, c.version, c.release);
      ASSERT_TRUE(status.ok()) << status.text();
    }

    // libzip still reads it, and finds the signature as its comment.
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(archive, nullptr) << "zip_open error " << error;
    int length = 0;
    const char* zipComment = zip_get_archive_comment(archive, &length, 0);
    const std::string libzipComment(zipComment ? zipComment : "",
                                    static_cast<std::size_t>(length));
    zip_discard(archive);

    const std::string bytes = readBytes(path);
    ArchiveDigest digest;
    digest.update(bytes.data(), bytes.size());
    std::uint64_t covered = 0;
    Sha512Digest tree;
    std::string comment;
    Status status = digest.finish(&covered, &tree, &comment);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(comment, libzipComment);
    EXPECT_EQ(comment.size(), signatureCommentLength(c.version, c.release));
    EXPECT_EQ(comment.rfind(kSignatureCommentPrefix, 0), 0u) << comment;
    EXPECT_NE(comment.find(" release=" + std::to_string(c.release) + " key="),
              std::string::npos)
        << comment;
    std::uint64_t release = 12345;
    status = verifyRelease(comment, c.version, covered, tree,
                           {other.publicKey(), key.publicKey()}, &release);
    EXPECT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(release, c.release);
  }
  EXPECT_NE(formatSignatureComment({"2024 beta/\xC3\xA9t\xC3\xA9", 0, "", {}})
                .find(" version=2024%20beta%2F%C3%A9t%C3%A9 release=0 key="),
            std::string::npos);

  // A comment that was not reserved with the signature's length, nor with
  // that of another release number.
  const std::string path = dir.file("short.zip");
  ASSERT_NO_FATAL_FAILURE(
      writeZip(path, {{"client/client.exe", "x"}},
               std::string(signatureCommentLength("1.4", 7), ' ')));
  File file(std::fopen(path.c_str(), "r+b"));
  ASSERT_TRUE(file);
  EXPECT_EQ(signArchiveFile(file.get(), key, "1.4", 10).text(),
            "the archive's comment is " +
                std::to_string(signatureCommentLength("1.4", 7)) +
                " bytes, not the " +
                std::to_string(signatureCommentLength("1.4", 10)) +
                " reserved for the signature");
}

TEST(SignatureTest, VerifyReleaseRefusals) {
  const SecretKey key = keyFromSeed(7);
  const SecretKey other = keyFromSeed(8);
  const Sha512Digest digest = sha512("the archive");
  const std::uint64_t n = 3000000;  // the covered length
  std::string comment;
  Status status = signRelease(key, "1.4", 7, n, digest, &comment);
  ASSERT_TRUE(status.ok()) << status.text();
  const std::string id = key.publicKey().id();
  const std::string signature = comment.substr(comment.size() - 128);
  std::string flipped = signature;
  flipped[10] = flipped[10] == '0' ? '1' : '0';

  const std::string notSigned = "the release is not signed";
  const std::string malformed = "the release signature is malformed";
  const std::string mismatch = "its signature does not match";
  const std::vector<PublicKey> trusted = {other.publicKey(), key.publicKey()};
  const auto withRelease = [&comment](const std::string& field) {
    return replaced(comment, " release=7 key=", field);
  };
  struct Case {
    std::string comment;
    std::string version;
    std::uint64_t length;
    Sha512Digest digest;
    std::vector<PublicKey> trusted;
    std::string err;
  } cases[] = {
      {comment, "1.4", n, digest, trusted, ""},
      {"", "1.4", n, digest, trusted, notSigned},
      {"made by zip 3.0", "1.4", n, digest, trusted, notSigned},
      {replaced(comment, "-v2", "-v1"), "1.4", n, digest, trusted, notSigned},
      {replaced(comment, "-v2", "-v3"), "1.4", n, digest, trusted, notSigned},
      {" " + comment, "1.4", n, digest, trusted, notSigned},
      {comment + "\n", "1.4", n, digest, trusted, malformed},
      {comment.substr(0, comment.size() - 1), "1.4", n, digest, trusted,
       malformed},
      {"launcher-signature-v2", "1.4", n, digest, trusted, malformed},
      {replaced(comment, " key=", "  key="), "1.4", n, digest, trusted,
       malformed},
      {replaced(comment, "version=1.4 release=7 key=" + id,
                "key=" + id + " version=1.4 release=7"),
       "1.4", n, digest, trusted, malformed},
      {replaced(comment, "version=1.4", "version="), "1.4", n, digest, trusted,
       malformed},
      {replaced(comment, "version=1.4", "version=1%2E4"), "1.4", n, digest,
       trusted, malformed},  // '.' is never encoded
      {replaced(comment, "version=1.4", "version=1.4%0"), "1.4", n, digest,
       trusted, malformed},
      {replaced(comment, "version=1.4", "version=1.4%00"), "1.4", n, digest,
       trusted, malformed},
      {replaced(comment, "version=1.4", "version=1.4%c3%a9"), "1.4", n, digest,
       trusted, malformed},  // lowercase hex
      {replaced(comment, "version=1.4", "version=1.4/"), "1.4", n, digest,
       trusted, malformed},
      {withRelease(" key="), "1.4", n, digest, trusted, malformed},
      {withRelease(" release= key="), "1.4", n, digest, trusted, malformed},
      {withRelease(" release=07 key="), "1.4", n, digest, trusted, malformed},
      {withRelease(" release=+7 key="), "1.4", n, digest, trusted, malformed},
      {withRelease(" release=-7 key="), "1.4", n, digest, trusted, malformed},
      {withRelease(" release=7x key="), "1.4", n, digest, trusted, malformed},
      {withRelease(" release=18446744073709551616 key="), "1.4", n, digest,
       trusted, malformed},  // 2^64
      {replaced(comment, signature, flipped.substr(0, 127) + "A"), "1.4", n,
       digest, trusted, malformed},
      {replaced(comment, id, id.substr(1)), "1.4", n, digest, trusted,
       malformed},
      {comment,
       "1.4",
       n,
       digest,
       {other.publicKey()},
       "it is signed by a key that is not trusted (" + id + ")"},
      {comment,
       "1.4",
       n,
       digest,
       {},
       "it is signed by a key that is not trusted (" + id + ")"},
      {comment, "1.5", n, digest, trusted,
       "it is signed for version 1.4, not 1.5"},
      {comment, "1.4", n, sha512("another archive"), trusted, mismatch},
      {comment, "1.4", n + 1, digest, trusted, mismatch},
      {comment, "1.4", n - 1, digest, trusted, mismatch},
      {withRelease(" release=8 key="), "1.4", n, digest, trusted, mismatch},
      {withRelease(" release=6 key="), "1.4", n, digest, trusted, mismatch},
      {replaced(comment, signature, flipped), "1.4", n, digest, trusted,
       mismatch},
      {replaced(comment, "version=1.4", "version=1.5"), "1.5", n, digest,
       trusted, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.comment) + " for " + c.version);
    std::uint64_t release = 12345;
    EXPECT_EQ(verifyRelease(c.comment, c.version, c.length, c.digest, c.trusted,
                            &release)
                  .text(),
              c.err);
    // The number only of a release that verifies.
    EXPECT_EQ(release, c.err.empty() ? 7u : 12345u);
  }
}

TEST(SignatureTest, SignReleaseRefusals) {
  const SecretKey key = keyFromSeed(7);
  const Sha512Digest digest = sha512("the archive");
  struct Case {
    std::string version;
    std::string err;
  } cases[] = {
      {"", "the version is empty"},
      {std::string("1\0"
                   "2",
                   3),
       "the version holds a NUL byte"},
      {std::string(30000, '/'), "the version is too long for a signature"},
      {std::string(30000, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.substr(0, 10));
    std::string comment;
    EXPECT_EQ(signRelease(key, c.version, 1, 100, digest, &comment).text(),
              c.err);
  }
  std::string comment;
  EXPECT_EQ(signRelease(SecretKey(), "1.4", 1, 100, digest, &comment).text(),
            "no secret key to sign with");
}

// OpenSSL's Ed25519 agrees: on the key pair derived from the seed, the key
// id, and signatures both ways over the message as documented.
TEST(SignatureTest, AgreesWithOpenssl) {
#ifdef _WIN32
  GTEST_SKIP() << "no openssl command line here";
#else
  if (std::system("openssl version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no openssl command line here";
  }
  TempDir dir;
  const auto run = [](const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  };
  const auto base64 = [](const std::string& der) {
    std::string text(
        sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL),
        '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(der.data()),
                      der.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // its NUL
    return text;
  };
  const auto bytes = [](const auto& array) {
    return std::string(reinterpret_cast<const char*>(array.data()),
                       array.size());
  };

  const SecretKey key = keyFromSeed(42);
  // The fixed DER prefixes of an Ed25519 private key (PKCS #8) and public
  // key (SubjectPublicKeyInfo), RFC 8410.
  const std::string pkcs8(
      "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  const std::string spki("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00",
                         12);
  const std::string keyPem = dir.file("key.pem");
  const std::string pubPem = dir.file("pub.pem");
  ASSERT_NO_FATAL_FAILURE(
      writeBytes(keyPem, "-----BEGIN PRIVATE KEY-----\n" +
                             base64(pkcs8 + bytes(key.seed())) +
                             "\n-----END PRIVATE KEY-----\n"));
  ASSERT_NO_FATAL_FAILURE(
      writeBytes(pubPem, "-----BEGIN PUBLIC KEY-----\n" +
                             base64(spki + bytes(key.publicKey().bytes)) +
                             "\n-----END PUBLIC KEY-----\n"));

  // The public key openssl derives from the seed, and the key id.
  const std::string derived = dir.file("derived.der");
  ASSERT_TRUE(run("openssl pkey -in '" + keyPem +
                  "' -pubout -outform DER -out '" + derived + "'"));
  EXPECT_EQ(readBytes(derived), spki + bytes(key.publicKey().bytes));
  const std::string raw = dir.file("pub.raw");
  const std::string hash = dir.file("pub.sha512");
  ASSERT_NO_FATAL_FAILURE(writeBytes(raw, bytes(key.publicKey().bytes)));
  ASSERT_TRUE(
      run("openssl dgst -sha512 -binary -out '" + hash + "' '" + raw + "'"));
  const std::string sum = readBytes(hash);
  ASSERT_EQ(sum.size(), 64u);
  EXPECT_EQ(toHex(reinterpret_cast<const unsigned char*>(sum.data()), 8),
            key.publicKey().id());

  const std::string version = "1.4 beta";
  const Sha512Digest digest = sha512("the archive");
  const std::uint64_t release = 0x0102030405060708;
  const std::uint64_t length = 0x11223344;
  // The numbers little-endian, written out by hand.
  const std::string message =
      std::string("launcher release signature v2") + '\0' + version + '\0' +
      std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
      std::string("\x44\x33\x22\x11\0\0\0\0", 8) + bytes(digest);
  const std::string messageFile = dir.file("message");
  ASSERT_NO_FATAL_FAILURE(writeBytes(messageFile, message));

  // Ours, checked by openssl.
  std::string comment;
  Status status = signRelease(key, version, release, length, digest, &comment);
  ASSERT_TRUE(status.ok()) << status.text();
  SignatureComment fields;
  status = parseSignatureComment(comment, &fields);
  ASSERT_TRUE(status.ok()) << status.text();
  const std::string ours = dir.file("ours.sig");
  ASSERT_NO_FATAL_FAILURE(writeBytes(ours, bytes(fields.signature)));
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey '" +
                             pubPem + "' -rawin -sigfile '" + ours + "' -in ";
  EXPECT_TRUE(run(verify + "'" + messageFile + "'"));
  // (and openssl does refuse another message)
  const std::string otherMessage = dir.file("other-message");
  ASSERT_NO_FATAL_FAILURE(
      writeBytes(otherMessage, replaced(message, "1.4 beta", "1.5 beta")));
  EXPECT_FALSE(run(verify + "'" + otherMessage + "'"));

  // openssl's, accepted by verifyRelease.
  const std::string theirs = dir.file("theirs.sig");
  ASSERT_TRUE(run("openssl pkeyutl -sign -inkey '" + keyPem + "' -rawin -in '" +
                  messageFile + "' -out '" + theirs + "'"));
  const std::string signature = readBytes(theirs);
  ASSERT_EQ(signature.size(), kSignatureSize);
  SignatureComment made{version, release, key.publicKey().id(), {}};
  std::copy(signature.begin(), signature.end(), made.signature.begin());
  std::uint64_t verified = 0;
  status = verifyRelease(formatSignatureComment(made), version, length, digest,
                         {key.publicKey()}, &verified);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(verified, release);
#endif
}

}  // namespace
}  // namespace launcher
