// The self-test's line, as a launcher prints it and the one that runs it
// reads it back.

#include "selftest.h"

#include <gtest/gtest.h>

#include <array>

namespace launcher {
namespace {

PublicKey keyFromSeed(unsigned char fill) {
  std::array<unsigned char, kSeedSize> seed;
  seed.fill(fill);
  SecretKey key;
  EXPECT_TRUE(SecretKey::fromSeed(seed, &key).ok());
  return key.publicKey();
}

TEST(SelfTestLineTest, NamesTheVersionAndTheKeysInTheirOrder) {
  const PublicKey first = keyFromSeed(1), second = keyFromSeed(2);
  EXPECT_EQ(selfTestLine("1.0.0", {}), "Launcher 1.0.0 keys none");
  EXPECT_EQ(selfTestLine("2.1", {second, first}),
            "Launcher 2.1 keys " + second.id() + "," + first.id());

  // Read back, with either line end.
  for (const char* end : {"\n", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(end));
    std::string version;
    std::vector<std::string> ids;
    ASSERT_TRUE(parseSelfTestLine(selfTestLine("2.1", {second, first}) + end,
                                  &version, &ids));
    EXPECT_EQ(version, "2.1");
    EXPECT_EQ(ids, (std::vector<std::string>{second.id(), first.id()}));
    ASSERT_TRUE(
        parseSelfTestLine(selfTestLine("1.0.0-rc1", {}) + end, &version, &ids));
    EXPECT_EQ(version, "1.0.0-rc1");
    EXPECT_EQ(ids, std::vector<std::string>{});
  }
}

// Anything but exactly one such line is not a self-test that passed.
TEST(SelfTestLineTest, RefusesAnythingElse) {
  const std::string id = keyFromSeed(1).id();
  const char* const cases[] = {
      "",
      "\n",
      "Launcher 1.0 keys none",  // no line end
      "Launcher 1.0 keys none\n\n",
      "Launcher 1.0 keys none\nLauncher 1.0 keys none\n",
      "Launcher 1.0 keys none\r\r\n",
      "Launcher 1.0 keys none\rx\n",
      "launcher 1.0 keys none\n",
      " Launcher 1.0 keys none\n",
      "Launcher  keys none\n",
      "Launcher 1.0  keys none\n",
      "Launcher 1.0 keys \n",
      "Launcher 1.0 keys none,\n",
      "Launcher 1.0 keys NONE\n",
      "Launcher 1.0 keys none \n",
      "Launcher 1.0 self-test failed: release keys: not a release key: zz\n",
      "Launcher 1.0 self-test failed: no keys none\n",
      "Launcher 1\t0 keys none\n",
      "Launcher 1.0 keys 0123456789abcde\n",
      "Launcher 1.0 keys 0123456789abcdef0\n",
      "Launcher 1.0 keys 0123456789ABCDEF\n",
      "Launcher 1.0 keys 0123456789abcdeg\n",
      "Launcher 1.0 keys 0123456789abcdef,\n",
      "Launcher 1.0 keys ,0123456789abcdef\n",
      "Launcher 1.0 keys 0123456789abcdef,,0123456789abcdef\n",
      "Launcher 1.0 keys 0123456789abcdef 0123456789abcdef\n",
      "Launcher 1.0 keys none,0123456789abcdef\n",
  };
  for (const char* out : cases) {
    SCOPED_TRACE(testing::PrintToString(out));
    std::string version = "kept";
    std::vector<std::string> ids = {"kept"};
    EXPECT_FALSE(parseSelfTestLine(out, &version, &ids));
    EXPECT_EQ(version, "kept");
    EXPECT_EQ(ids, std::vector<std::string>{"kept"});
  }
  std::string version;
  std::vector<std::string> ids;
  EXPECT_TRUE(
      parseSelfTestLine("Launcher 1.0 keys " + id + "\n", &version, &ids));
  EXPECT_FALSE(parseSelfTestLine(
      std::string("Launcher 1.0 keys ") + id + '\0' + "\n", &version, &ids));
}

}  // namespace
}  // namespace launcher
