// End to end: the built launcher in its self-test mode prints its one line
// and touches nothing: no file, no server, no client, whatever its
// arguments.

#include <array>
#include <chrono>

#include "build.h"
#include "launcher_fixture.h"
#include "platform.h"
#include "releasekeys.h"
#include "selftest.h"
#include "signature.h"

namespace {

using namespace testing_support;
using launcher::kLauncherBuildVersion;
using launcher::PublicKey;
using launcher::selfTestLine;

PublicKey keyFromSeed(unsigned char fill) {
  std::array<unsigned char, launcher::kSeedSize> seed;
  seed.fill(fill);
  launcher::SecretKey key;
  EXPECT_TRUE(launcher::SecretKey::fromSeed(seed, &key).ok());
  return key.publicKey();
}

class SelfTestLaunchTest : public LauncherTest {
 protected:
  SelfTestLaunchTest() { publish("1.4", release); }

  ProcessResult selfTest(const std::map<std::string, std::string>& env) {
    ProcessOptions options;
    options.env = env;
    options.env["LAUNCHER_SELF_TEST"] = "1";
    // Arguments the client would get, and that a normal run would act on.
    return run({"--update", "two words", "-"}, "", options);
  }

  // Nothing was written, asked for or started.
  void expectUntouched() {
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(server.requests("/version.txt"), 0);
    EXPECT_EQ(server.requests("/client.zip"), 0);
  }
};

TEST_F(SelfTestLaunchTest, PrintsItsVersionAndKeysAndTouchesNothing) {
  const PublicKey first = keyFromSeed(1), second = keyFromSeed(2);
  const auto start = std::chrono::steady_clock::now();
  ProcessResult result =
      selfTest({{"LAUNCHER_RELEASE_KEYS", second.text() + "," + first.text()}});
  // Well under this; the bound only keeps a machine under load from failing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            selfTestLine(kLauncherBuildVersion, {second, first}) + "\n");
  std::string version;
  std::vector<std::string> ids;
  EXPECT_TRUE(launcher::parseSelfTestLine(result.out, &version, &ids));
  EXPECT_EQ(version, kLauncherBuildVersion);
  expectUntouched();
}

// The keys the build trusts when the environment names none.
TEST_F(SelfTestLaunchTest, NamesTheBuiltInKeys) {
  std::vector<PublicKey> builtIn;
  ASSERT_TRUE(launcher::trustedReleaseKeys(&builtIn).ok());
  ProcessResult result = selfTest({});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, selfTestLine(kLauncherBuildVersion, builtIn) + "\n");
  expectUntouched();
}

TEST_F(SelfTestLaunchTest, KeysItCannotReadFailIt) {
  ProcessResult result = selfTest({{"LAUNCHER_RELEASE_KEYS", "zz"}});
  EXPECT_EQ(result.exitCode, launcher::kSelfTestFailed);
  EXPECT_EQ(result.out, std::string("Launcher ") + kLauncherBuildVersion +
                            " self-test failed: release keys: not a release "
                            "key: zz\n");
  expectUntouched();
}

// As an updating launcher runs a new one: through the platform layer, from
// the folder it is in, read back by parseSelfTestLine.
TEST_F(SelfTestLaunchTest, PassesWhenRunAsASelfTest) {
  const std::vector<std::string> command = launcherCommand();
  if (command.size() != 1)
    GTEST_SKIP() << "the launcher under test runs through " << command[0];
  const std::string program = work("Launcher");
  writeFile(program, readFile(command[0]));
  ASSERT_TRUE(launcher::setPermissions(program, 0755).ok());
  std::vector<PublicKey> builtIn;
  ASSERT_TRUE(launcher::trustedReleaseKeys(&builtIn).ok());
  int exitStatus = -1;
  std::string out;
  launcher::Status status =
      launcher::runSelfTest(program, launcher::kSelfTestVariable,
                            std::chrono::seconds(5), &exitStatus, &out);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(exitStatus, 0);
  std::string version;
  std::vector<std::string> ids;
  EXPECT_TRUE(launcher::parseSelfTestLine(out, &version, &ids)) << out;
  EXPECT_EQ(version, kLauncherBuildVersion);
  EXPECT_EQ(ids.size(), builtIn.size());
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"Launcher"});
}

// Only "1" asks for it: anything else is a normal run.
TEST_F(SelfTestLaunchTest, OtherValuesRunAsAlways) {
  for (const char* value : {"0", "yes"}) {
    SCOPED_TRACE(value);
    ProcessOptions options;
    options.env["LAUNCHER_SELF_TEST"] = value;
    ProcessResult result = run({}, "", options);
    EXPECT_NE(result.out.find("Latest client version: 1.4\n"),
              std::string::npos)
        << result.out;
  }
  EXPECT_EQ(server.requests("/version.txt"), 2);
}

}  // namespace
