// Signed releases end to end: keys made and releases signed and numbered by
// Publish, installed by a launcher that trusts the key, refused whole
// otherwise, and never an older release than the one installed. The
// signatures are checked by an independent implementation too: the recipe
// of standard tools in scripts/check-signature.sh.

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "build.h"
#include "launcher_fixture.h"
#include "releasekeys.h"
#include "selftest.h"
#include "signature.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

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

  // The release 1.4 of the staged folder, signed with `key` (as release 1)
  // unless empty.
  std::string release14(const std::string& key) {
    return releaseOf("1.4", key, key.empty() ? "" : "1", "out");
  }

  // The staged folder published as `version` into `folder`, signed with
  // `key` unless empty, as release `number` unless empty.
  std::string releaseOf(const std::string& version, const std::string& key,
                        const std::string& number,
                        const std::string& folder = "out") {
    std::vector<std::string> args = {"staging", version, folder};
    if (!number.empty())
      args.insert(args.begin(), {"--release-number", number});
    if (!key.empty()) args.insert(args.begin(), {"--key", key});
    ProcessResult made = publishTool(args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out.find("Signed with key ") != std::string::npos,
              !key.empty())
        << made.out;
    return readFile(side.path() + "/" + folder + "/client.zip");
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
  // An archive of more than one slice, changed past the first.
  writeFile(side.path() + "/staging/data/big.bin", noise(1500000));
  std::string bigFlipped = releaseOf("1.4", "a.key", "1", "big");
  fs::remove(side.path() + "/staging/data/big.bin");
  ASSERT_GT(bigFlipped.size(), launcher::kSignatureSliceSize + 5);
  bigFlipped[launcher::kSignatureSliceSize + 5] ^= 0x01;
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
      {"the release number in the comment", "1.4\n",
       changedInComment("release="), mismatch},
      {"a byte in the second slice", "1.4\n", bigFlipped, mismatch},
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

// Standard tools agree: the recipe of the release format's documentation
// (scripts/check-signature.sh, run as documented) verifies what Publish
// signed and refuses a changed byte, and what OpenSSL signs over the
// message the recipe built, with the same key, the launcher accepts.
TEST_F(LauncherSigningTest, StandardToolsAgree) {
  if (!shell("openssl version") || !shell("xxd -v"))
    GTEST_SKIP() << "no openssl or xxd";
  const std::string publicKey = newKey("a.key");
  const std::string archive = releaseOf("1.4", "a.key", "4242");
  const std::string s = side.path() + "/";
  const std::string recipe = std::string(CHECK_SIGNATURE_PATH) + " '" + s +
                             "out/client.zip' '" + s + "a.key.pub' ";
  ProcessResult checked = runProcess(
      {"sh", "-c", recipe + "1.4 '" + s + "message.bin'"}, s, ProcessOptions());
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_EQ(checked.out, "release 4242\nSignature Verified Successfully\n");
  EXPECT_FALSE(shell(recipe + "1.5"));
  std::string changed = archive;
  changed[layoutOf(archive).data + 3] ^= 0x01;
  writeFile(s + "out/client.zip", changed);
  EXPECT_FALSE(shell(recipe + "1.4"));

  // The key as OpenSSL reads it: DER with the fixed Ed25519 prefix.
  const std::string secret = readFile(s + "a.key");
  writeFile(s + "key.der", bytesOf("302e020100300506032b657004220420" +
                                   secret.substr(secret.find(' ') + 1, 64)));
  ASSERT_TRUE(shell("openssl pkey -inform DER -in '" + s + "key.der' -out '" +
                    s + "key.pem'"));
  ASSERT_TRUE(shell("openssl pkeyutl -sign -inkey '" + s +
                    "key.pem' -rawin "
                    "-in '" +
                    s + "message.bin' -out '" + s + "theirs.sig'"));
  const std::string theirs = hexOf(readFile(s + "theirs.sig"));
  ASSERT_EQ(theirs.size(), 128u);
  const Layout at = layoutOf(archive);
  const size_t hexAt = archive.find("ed25519=", at.comment) + 8;
  std::string resigned = archive;
  resigned.replace(hexAt, 128, theirs);
  serve("1.4\n", resigned);
  expectInstalled(runTrusting(publicKey));
}

// The launcher keeps the number of the release it installed and never goes
// back: an older number, or the same one with another version, is refused
// after the signature verified and before anything is staged, without
// downloading the whole archive again; record, archive, client folder and
// state file stay as they were, and the installed client starts.
TEST_F(LauncherSigningTest, RefusesAnOlderRelease) {
  const std::string trusted = newKey("a.key");
  // Enough bytes that an update by ranges reuses some.
  writeFile(side.path() + "/staging/data/big.bin", noise(1500000));
  serve("1.4\n", releaseOf("1.4", "a.key", "7", "r7"));
  ProcessResult first = runTrusting(trusted);
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << first.out;
  const std::string state = "launcher-release-v1\n7\n1.4\n";
  EXPECT_EQ(readFile(work("launcher.release")), state);
  const std::string archive = readFile(work("client.zip"));
  const Tree tree = readTree(clientDir());

  struct Case {
    const char* name;
    std::string version;
    std::string number;
    std::string why;
  } cases[] = {
      {"a lower number", "1.5", "6",
       "the release is older than the installed one (release 6, installed 7)"},
      {"number 0", "1.5", "0",
       "the release is older than the installed one (release 0, installed 7)"},
      {"the same number, another version", "1.5", "7",
       "release 7 is already installed as version 1.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.version + "\n", releaseOf(c.version, "a.key", c.number, c.name));
    ProcessResult result = runTrusting(trusted);
    EXPECT_EQ(result.out,
              " Local client version: 1.4\n"
              "Latest client version: " +
                  c.version +
                  "\n"
                  "Downloading newer client . . .\n"
                  "\rDownloading client: 100%\n"
                  "Update refused: " +
                  c.why + "\n" + kIncomplete);
    EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
    EXPECT_TRUE(readFile(work("client.zip")) == archive);
    EXPECT_EQ(readTree(clientDir()), tree);
    EXPECT_EQ(readFile(work("launcher.release")), state);
    EXPECT_FALSE(exists(work("client.zip.partial")));
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  }

  // Put together from the installed archive by ranges, it is refused as
  // served: not downloaded whole again.
  releaseOf("1.5", "a.key", "6", "ranged");
  StaticServer nginx(StaticServer::Kind::kNginx, side.path() + "/ranged");
  ProcessOptions trusting;
  trusting.env["LAUNCHER_RELEASE_KEYS"] = trusted;
  ProcessResult ranged = run({}, nginx.baseUrl(), trusting);
  EXPECT_NE(ranged.out.find("Reusing "), std::string::npos) << ranged.out;
  EXPECT_EQ(ranged.out.substr(ranged.out.find("\rDownloading client: 100%")),
            "\rDownloading client: 100%\n"
            "Update refused: the release is older than the installed one "
            "(release 6, installed 7)\n" +
                kIncomplete);
  EXPECT_EQ(readFile(work("launcher.release")), state);
  EXPECT_TRUE(readFile(work("client.zip")) == archive);
  // What was staged behind the download is gone with it.
  EXPECT_EQ(readTree(clientDir()), tree);

  // A higher number is taken, and kept.
  serve("1.5\n", releaseOf("1.5", "a.key", "8", "r8"));
  ProcessResult newer = runTrusting(trusted);
  EXPECT_EQ(readFile(work("version.txt")), "1.5\n") << newer.out;
  EXPECT_EQ(readFile(work("launcher.release")),
            "launcher-release-v1\n8\n1.5\n");
}

// A player whose state file is gone, or damaged, takes any number and
// starts keeping one; a launcher without keys neither checks nor keeps
// numbers.
TEST_F(LauncherSigningTest, StateFileGoneDamagedOrKeyless) {
  const std::string trusted = newKey("a.key");
  const std::string r7 = releaseOf("1.4", "a.key", "7", "r7");
  const std::string r6 = releaseOf("1.5", "a.key", "6", "r6");
  const std::string r5 = releaseOf("1.6", "a.key", "5", "r5");
  struct Case {
    const char* name;
    std::function<void()> change;  // done to the state file of release 7
  } cases[] = {
      {"gone", [&] { fs::remove(work("launcher.release")); }},
      {"damaged", [&] { writeFile(work("launcher.release"), "seven\n"); }},
      {"cut short",
       [&] { writeFile(work("launcher.release"), "launcher-release-v1\n7"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
    fs::remove(work("launcher.release"));
    serve("1.4\n", r7);
    expectInstalled(runTrusting(trusted));
    c.change();
    serve("1.5\n", r6);
    ProcessResult taken = runTrusting(trusted);
    EXPECT_EQ(readFile(work("version.txt")), "1.5\n") << taken.out;
    EXPECT_EQ(readFile(work("launcher.release")),
              "launcher-release-v1\n6\n1.5\n");
    // Kept from there on.
    serve("1.6\n", r5);
    ProcessResult refused = runTrusting(trusted);
    EXPECT_NE(refused.out.find("Update refused: the release is older than the "
                               "installed one (release 5, installed 6)\n"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(readFile(work("version.txt")), "1.5\n");
  }

  SCOPED_TRACE("keyless");
  install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
  fs::remove(work("launcher.release"));
  serve("1.4\n", r7);
  expectInstalled(run());
  EXPECT_FALSE(exists(work("launcher.release")));
  writeFile(work("launcher.release"), "launcher-release-v1\n7\n1.4\n");
  serve("1.5\n", r6);
  ProcessResult older = run();
  EXPECT_EQ(readFile(work("version.txt")), "1.5\n") << older.out;
  EXPECT_EQ(readFile(work("launcher.release")),
            "launcher-release-v1\n7\n1.4\n");
}

// Publish numbers signed releases: the number given, else the one after the
// signed release in the folder, whichever key signed it (a new key continues
// the series). Over an unsigned release there is none to count from: refused,
// and nothing written. The same inputs give the same bytes.
TEST_F(LauncherSigningTest, PublishNumbersReleases) {
  launcher::PublicKey a, b;
  ASSERT_TRUE(launcher::PublicKey::parse(newKey("a.key"), &a).ok());
  ASSERT_TRUE(launcher::PublicKey::parse(newKey("b.key"), &b).ok());
  const auto numberIn = [](const std::string& archive) {
    const size_t at = archive.rfind(" release=") + 9;
    return archive.substr(at, archive.find(' ', at) - at);
  };
  const auto publish = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"staging", "1.4", "out"});
    ProcessResult made = publishTool(args);
    if (expectCrLf()) {
      made.out = fromCrLf(made.out);
      made.err = fromCrLf(made.err);
    }
    return made;
  };
  struct Step {
    const char* name;
    std::vector<std::string> options;
    std::string number;  // empty: unsigned, or refused
    const launcher::PublicKey* key;
    bool refused;
  } steps[] = {
      {"a first release",
       {"--key", "a.key", "--release-number", "1"},
       "1",
       &a,
       false},
      {"after release 1", {"--key", "a.key"}, "2", &a, false},
      {"with another key", {"--key", "b.key"}, "3", &b, false},
      {"given", {"--key", "a.key", "--release-number", "9"}, "9", &a, false},
      {"after release 9", {"--key", "a.key"}, "10", &a, false},
      {"given lower",
       {"--key", "a.key", "--release-number", "0"},
       "0",
       &a,
       false},
      {"after release 0", {"--key", "a.key"}, "1", &a, false},
      {"unsigned", {}, "", nullptr, false},
      {"over an unsigned release", {"--key", "a.key"}, "", nullptr, true},
      {"the highest",
       {"--key", "a.key", "--release-number", "18446744073709551615"},
       "18446744073709551615",
       &a,
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Tree before = readTree(side.path() + "/out");
    ProcessResult made = publish(step.options);
    if (step.refused) {
      EXPECT_EQ(made.exitCode, 1);
      EXPECT_EQ(made.out, "");
      EXPECT_EQ(made.err,
                "Cannot publish: the output folder holds no earlier signed "
                "release to number this one from; give --release-number (1 "
                "for a first release)\n");
      EXPECT_EQ(readTree(side.path() + "/out"), before);
      continue;
    }
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string archive = readFile(side.path() + "/out/client.zip");
    if (step.number.empty()) {
      EXPECT_EQ(archive.find("launcher-signature"), std::string::npos);
      continue;
    }
    EXPECT_EQ(numberIn(archive), step.number);
    EXPECT_NE(made.out.find("\nSigned with key " + step.key->id() +
                            " as release " + step.number + "\n"),
              std::string::npos)
        << made.out;
  }
  // None after the highest: refused, and nothing written.
  const std::string highest = readFile(side.path() + "/out/client.zip");
  ProcessResult refused = publish({"--key", "a.key"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "Cannot publish: out/client.zip is release 18446744073709551615, "
            "the highest number; give one with --release-number\n");
  EXPECT_TRUE(readFile(side.path() + "/out/client.zip") == highest);

  // The same inputs, the same bytes: the folder's release is one of them.
  fs::create_directories(side.path() + "/again");
  fs::copy_file(side.path() + "/out/client.zip",
                side.path() + "/again/client.zip");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--key", "a.key", "--release-number", "5"},
        std::vector<std::string>{"--key", "a.key"}}) {
    for (const char* folder : {"out", "again"}) {
      std::vector<std::string> args = options;
      args.insert(args.end(), {"staging", "1.4", folder});
      ProcessResult made = publishTool(args);
      ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    const std::string archive = readFile(side.path() + "/out/client.zip");
    EXPECT_TRUE(archive == readFile(side.path() + "/again/client.zip"));
    EXPECT_EQ(numberIn(archive), options.size() == 4 ? "5" : "6");
  }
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

// A launcher built with a release key takes its keys from its build only:
// the environment, which whatever the player runs can set, neither adds a
// key nor takes one away. Only a test build takes them from there, and it
// says so.
TEST_F(LauncherSigningTest, KeysComeFromTheBuildOnly) {
  std::array<unsigned char, launcher::kSeedSize> seed;
  seed.fill(0x4B);
  launcher::SecretKey builtIn;
  ASSERT_TRUE(launcher::SecretKey::fromSeed(seed, &builtIn).ok());
  ASSERT_EQ(builtIn.publicKey().text(), LAUNCHER_KEYED_TEST_KEY);
  writeFile(side.path() + "/built-in.key", builtIn.fileText());
  fs::permissions(side.path() + "/built-in.key",
                  fs::perms::owner_read | fs::perms::owner_write);
  const std::string other = newKey("other.key");
  launcher::PublicKey otherKey;
  ASSERT_TRUE(launcher::PublicKey::parse(other, &otherKey).ok());
  ProcessOptions naming;
  naming.env[launcher::kReleaseKeysVariable] = other;

  serve("1.4\n", releaseOf("1.4", "other.key", "1"));
  ProcessResult refused = runLauncher(keyedLauncherCommand(), {}, "", naming);
  expectRefused(refused, "it is signed by a key that is not trusted (" +
                             otherKey.id() + ")");
  EXPECT_EQ(refused.err, "");

  serve("1.4\n", releaseOf("1.4", "built-in.key", "1", "built-in"));
  ProcessResult installed = runLauncher(keyedLauncherCommand(), {}, "", naming);
  expectInstalled(installed);
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});

  // What it says it trusts when another launcher runs it in its self-test.
  ProcessOptions selfTest = naming;
  selfTest.env["LAUNCHER_SELF_TEST"] = "1";
  ProcessResult line = runLauncher(keyedLauncherCommand(), {}, "", selfTest);
  EXPECT_EQ(line.out, launcher::selfTestLine(launcher::kLauncherBuildVersion,
                                             {builtIn.publicKey()}) +
                          "\n");

  // The test build takes the environment's key instead of its own, once a
  // run, and says so on standard error.
  install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
  serve("1.4\n", releaseOf("1.4", "other.key", "1"));
  ProcessResult test = runTrusting(other);
  expectInstalled(test);
  EXPECT_EQ(test.err, std::string(launcher::kTestBuildKeysNote) + "\n");
}

}  // namespace
