// Signed releases end to end: keys made and releases signed by Publish,
// installed by a launcher that trusts the key, refused whole otherwise. The
// signatures are checked by an independent implementation too (OpenSSL's
// command line).

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "launcher_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr char kDomain[] = "launcher release signature v1";

// Where the parts of an archive that Publish wrote lie.
struct Layout {
  size_t endRecord;      // the end of central directory record
  size_t comment;        // the comment, to the end of the file
  size_t centralRecord;  // client.exe's record in the central directory
  size_t localHeader;    // client.exe's local header
  size_t data;           // client.exe's compressed data
};

Layout layoutOf(const std::string& zip) {
  Layout at{};
  at.endRecord = zip.rfind(std::string("PK\5\6", 4));
  at.comment = at.endRecord + 22;
  const ZipEntryPlace client = findZipEntry(zip, "client/client.exe");
  at.centralRecord = client.central;
  at.localHeader = client.local;
  at.data = client.data;
  return at;
}

std::string hexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

std::string bytesOf(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class LauncherSigningTest : public LauncherTest {
 protected:
  LauncherSigningTest() {
    fs::create_directories(side.path() + "/staging/data");
    writeFile(side.path() + "/staging/client.exe", sampleClient());
    fs::permissions(side.path() + "/staging/client.exe", fs::perms(0755));
    writeFile(side.path() + "/staging/data/notes.txt", "release 1.4");
    install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
    oldArchive = readFile(work("client.zip"));
    oldTree = readTree(clientDir());
  }

  ProcessResult publishTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = publishCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, side.path(), ProcessOptions());
  }

  // A new key pair in the test's folder; its public key in text form.
  // It prints the key as the build takes it, and the secret key file is
  // its owner's alone.
  std::string newKey(const std::string& name) {
    ProcessResult made = publishTool({"--new-key", name});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const std::string publicKey =
        readFile(side.path() + "/" + name + ".pub").substr(0, 64);
    EXPECT_NE(made.out.find("-DLAUNCHER_RELEASE_KEYS=" + publicKey),
              std::string::npos)
        << made.out;
    // Windows has no permission bits to set.
    if (!expectCrLf()) {
      EXPECT_EQ(
          fs::status(side.path() + "/" + name).permissions() & fs::perms::all,
          fs::perms::owner_read | fs::perms::owner_write);
    }
    return publicKey;
  }

  // The release 1.4 of the staged folder, signed with `key` unless empty.
  std::string release14(const std::string& key) {
    std::vector<std::string> args = {"staging", "1.4", "out"};
    if (!key.empty()) args.insert(args.begin(), {"--key", key});
    ProcessResult made = publishTool(args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out.find("Signed with key ") != std::string::npos,
              !key.empty())
        << made.out;
    return readFile(side.path() + "/out/client.zip");
  }

  ProcessResult runTrusting(const std::string& keys) {
    ProcessOptions options;
    options.env["LAUNCHER_RELEASE_KEYS"] = keys;
    return run({}, "", options);
  }

  void serve(const std::string& versionText, const std::string& archive) {
    server.serve("/version.txt", versionText);
    server.serve("/client.zip", archive);
  }

  void expectInstalled(const ProcessResult& result) {
    EXPECT_EQ(result.out,
              std::string(" Local client version: 1.3\n") + kInstallOutput);
    EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
    EXPECT_EQ(readFile(clientDir() + "/data/notes.txt"), "release 1.4");
  }

  void expectRefused(const ProcessResult& result, const std::string& why,
                     const std::string& latest = "1.4") {
    EXPECT_EQ(result.out,
              " Local client version: 1.3\n"
              "Latest client version: " +
                  latest +
                  "\n"
                  "Downloading newer client . . .\n"
                  "\rDownloading client: 100%\n"
                  "Update refused: " +
                  why + "\n" + kIncomplete);
    EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
    EXPECT_TRUE(readFile(work("client.zip")) == oldArchive);
    EXPECT_EQ(readTree(clientDir()), oldTree);
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  }

  std::string oldArchive;
  Tree oldTree;
};

TEST_F(LauncherSigningTest, SignedReleaseInstalls) {
  const std::string first = newKey("a.key"), second = newKey("b.key");
  serve("1.4\n", release14("a.key"));
  // Trusting both keys, as while an operator rolls over to a new one.
  expectInstalled(runTrusting(second + ";" + first));
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// Any change of a signed archive, any other key, another version: refused
// before anything is unpacked, and the installed client starts.
TEST_F(LauncherSigningTest, RefusesWhatTheOperatorDidNotSign) {
  const std::string trusted = newKey("a.key");
  newKey("b.key");
  const std::string signedByA = release14("a.key");
  const std::string signedByB = release14("b.key");
  const std::string unsignedRelease = release14("");
  const Layout at = layoutOf(signedByA);
  const std::string comment = signedByA.substr(at.comment);
  auto flipped = [&signedByA](size_t offset) {
    std::string bytes = signedByA;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    return bytes;
  };
  auto changedInComment = [&](const std::string& field) {
    // The first character of the field's value, another of its kind.
    std::string bytes = signedByA;
    size_t offset = at.comment + comment.find(field) + field.size();
    bytes[offset] = bytes[offset] == '1' ? '2' : '1';
    return bytes;
  };
  auto keyIdOf = [](const std::string& archive) {
    return archive.substr(archive.find("key=") + 4, 16);
  };
  std::string changedId = keyIdOf(signedByA);
  changedId[0] = changedId[0] == '1' ? '2' : '1';
  const std::string mismatch = "its signature does not match";
  struct Case {
    const char* name;
    std::string versionText;
    std::string archive;
    std::string why;
  } cases[] = {
      {"an entry's data", "1.4\n", flipped(at.data + 3), mismatch},
      {"a local header", "1.4\n", flipped(at.localHeader + 10), mismatch},
      {"a central directory record", "1.4\n", flipped(at.centralRecord + 16),
       mismatch},
      {"the end record", "1.4\n", flipped(at.endRecord + 8), mismatch},
      {"the signature in the comment", "1.4\n", changedInComment("ed25519="),
       mismatch},
      {"the version in the comment", "1.4\n", changedInComment("version="),
       mismatch},
      {"the key in the comment", "1.4\n", changedInComment("key="),
       "it is signed by a key that is not trusted (" + changedId + ")"},
      {"signed by a key not trusted", "1.4\n", signedByB,
       "it is signed by a key that is not trusted (" + keyIdOf(signedByB) +
           ")"},
      {"not signed", "1.4\n", unsignedRelease, "the release is not signed"},
      {"served under another version", "1.5\n", signedByA,
       "it is signed for version 1.4, not 1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.versionText, c.archive);
    expectRefused(runTrusting(trusted), c.why,
                  c.versionText.substr(0, c.versionText.size() - 1));
  }
}

// A launcher built without keys installs whatever the server sends.
TEST_F(LauncherSigningTest, LauncherWithoutKeysInstallsSignedAndUnsigned) {
  newKey("a.key");
  for (const std::string& key : {std::string("a.key"), std::string()}) {
    SCOPED_TRACE(key.empty() ? "unsigned" : "signed");
    install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
    serve("1.4\n", release14(key));
    expectInstalled(run());
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  }
}

// OpenSSL agrees: what Publish signed verifies there over the message the
// test rebuilds itself, and what OpenSSL signs with the same key the
// launcher accepts.
TEST_F(LauncherSigningTest, OpenSslAgrees) {
  if (!shell("openssl version")) GTEST_SKIP() << "no openssl command line";
  const std::string publicKey = newKey("a.key");
  const std::string archive = release14("a.key");
  const Layout at = layoutOf(archive);
  const std::string comment = archive.substr(at.comment);
  const std::string s = side.path() + "/";
  writeFile(s + "signed.bin", archive.substr(0, at.comment));
  ASSERT_TRUE(shell("openssl dgst -sha512 -binary -out '" + s +
                    "digest.bin' '" + s + "signed.bin'"));
  const std::string message = std::string(kDomain) + std::string(1, '\0') +
                              "1.4" + std::string(1, '\0') +
                              readFile(s + "digest.bin");
  writeFile(s + "message.bin", message);
  // The keys as OpenSSL reads them: DER with the fixed Ed25519 prefixes.
  writeFile(s + "pub.der", bytesOf("302a300506032b6570032100" + publicKey));
  const std::string secret = readFile(s + "a.key");
  writeFile(s + "key.der", bytesOf("302e020100300506032b657004220420" +
                                   secret.substr(secret.find(' ') + 1, 64)));
  ASSERT_TRUE(shell("openssl pkey -pubin -inform DER -in '" + s +
                    "pub.der' -out '" + s + "pub.pem'"));
  ASSERT_TRUE(shell("openssl pkey -inform DER -in '" + s + "key.der' -out '" +
                    s + "key.pem'"));
  const size_t hexAt = comment.find("ed25519=") + 8;
  writeFile(s + "ours.sig", bytesOf(comment.substr(hexAt, 128)));
  EXPECT_TRUE(shell("openssl pkeyutl -verify -pubin -inkey '" + s +
                    "pub.pem' -rawin -in '" + s + "message.bin' -sigfile '" +
                    s + "ours.sig'"));

  ASSERT_TRUE(shell("openssl pkeyutl -sign -inkey '" + s +
                    "key.pem' -rawin "
                    "-in '" +
                    s + "message.bin' -out '" + s + "theirs.sig'"));
  const std::string theirs = hexOf(readFile(s + "theirs.sig"));
  ASSERT_EQ(theirs.size(), 128u);
  std::string resigned = archive;
  resigned.replace(at.comment + hexAt, 128, theirs);
  serve("1.4\n", resigned);
  expectInstalled(runTrusting(publicKey));
}

// Publish: the same folder, version and key give the same archive; a key
// that is missing, malformed or readable by others is refused before
// anything is written; --new-key never overwrites.
TEST_F(LauncherSigningTest, PublishSignsAlikeAndRefusesBadKeys) {
  newKey("a.key");
  const std::string first = release14("a.key");
  fs::remove_all(side.path() + "/out");
  EXPECT_EQ(release14("a.key"), first);
  fs::remove_all(side.path() + "/out");

  writeFile(side.path() + "/bad.key", "launcher-secret-key-v1 1234\n");
  fs::permissions(side.path() + "/bad.key", fs::perms(0600));
  writeFile(side.path() + "/open.key", readFile(side.path() + "/a.key"));
  fs::permissions(side.path() + "/open.key", fs::perms(0644));
  struct Case {
    std::string key;
    std::string err;  // the start of the message
  } cases[] = {
      {"missing.key", "Cannot sign with missing.key: there is no such file"},
      {"bad.key", "Cannot sign with bad.key: not a secret key file"},
      {"open.key",
       "Cannot sign with open.key: others than its owner may "
       "read it (chmod 600)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Windows has no permission bits to refuse by.
    if (c.key == "open.key" && expectCrLf()) continue;
    ProcessResult result =
        publishTool({"--key", c.key, "staging", "1.4", "out"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
    EXPECT_FALSE(exists(side.path() + "/out"));
  }

  const std::string secret = readFile(side.path() + "/a.key");
  ProcessResult again = publishTool({"--new-key", "a.key"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(expectCrLf() ? fromCrLf(again.err) : again.err,
            "Cannot make a key: a.key is there already\n");
  EXPECT_EQ(readFile(side.path() + "/a.key"), secret);
}

}  // namespace
