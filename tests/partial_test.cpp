#include "partial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_common.h"

namespace launcher {
namespace {

using namespace testing_support;

constexpr char kHeader[] = "launcher-partial-v1\n";

// Collects what a download shows it, try by try.
class Collector : public DownloadWatcher {
 public:
  void begin() override {
    ++begun;
    bytes.clear();
  }
  void add(const char* data, std::size_t size) override {
    bytes.append(data, size);
  }
  int begun = 0;
  std::string bytes;
};

class PartialDownloadTest : public testing::Test {
 protected:
  std::string path() const { return dir.path() + "/client.zip.partial"; }
  std::string state() const { return path() + ".state"; }

  ScopedTempDir dir;
};

// A kept download is gone on with only where its state is whole and the
// file can be part of the archive it names; else both go.
TEST_F(PartialDownloadTest, KeepsOnlyADownloadItsStateVouchesFor) {
  struct Case {
    const char* name;
    const char* file;   // nullptr: none
    const char* state;  // nullptr: none
    std::uint64_t kept;
    std::string validator;
  } cases[] = {
      {"kept", "PK123", "launcher-partial-v1\n10\n\"e1\"\n", 5, "\"e1\""},
      {"all of it", "PK123", "launcher-partial-v1\n5\n\"e1\"\n", 5, "\"e1\""},
      {"longer than the archive", "PK123", "launcher-partial-v1\n4\n\"e1\"\n",
       0, ""},
      {"no state", "PK123", nullptr, 0, ""},
      {"no file", nullptr, "launcher-partial-v1\n10\n\"e1\"\n", 0, ""},
      {"another header", "PK123", "launcher-partial-v2\n10\n\"e1\"\n", 0, ""},
      {"no validator", "PK123", "launcher-partial-v1\n10\n\n", 0, ""},
      {"a length that is no number", "PK123",
       "launcher-partial-v1\n10x\n\"e1\"\n", 0, ""},
      {"cut short", "PK123", "launcher-partial-v1\n10\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) writeFile(path(), c.file);
    if (c.state) writeFile(state(), c.state);
    PartialDownload partial(path(), nullptr);
    ArchiveIdentity identity;
    EXPECT_EQ(partial.keptBytes(&identity), c.kept);
    EXPECT_EQ(identity.validator, c.validator);
    EXPECT_EQ(exists(path()), c.kept > 0);
    EXPECT_EQ(exists(state()), c.kept > 0);
    partial.discard();
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
  }
}

TEST_F(PartialDownloadTest, StateWrittenIsReadBack) {
  PartialDownload partial(path(), nullptr);
  ASSERT_TRUE(partial.open(0).ok());
  ASSERT_TRUE(partial.write("PK", 2).ok());
  ASSERT_TRUE(partial.close().ok());
  ASSERT_TRUE(partial.writeState({1000, "\"e1\""}).ok());
  EXPECT_EQ(readFile(state()), std::string(kHeader) + "1000\n\"e1\"\n");
  ArchiveIdentity identity;
  EXPECT_EQ(PartialDownload(path(), nullptr).keptBytes(&identity), 2u);
  EXPECT_TRUE(identity == (ArchiveIdentity{1000, "\"e1\""}));
  partial.forgetState();
  EXPECT_EQ(listDir(dir.path()),
            std::vector<std::string>{"client.zip.partial"});
}

// The watcher sees every byte of the archive, those kept from before first,
// in every try anew.
TEST_F(PartialDownloadTest, WatcherSeesTheKeptBytesThenTheNewOnes) {
  const std::string kept = noise(3 << 20);
  writeFile(path(), kept);
  Collector watcher;
  PartialDownload partial(path(), &watcher);
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    ASSERT_TRUE(partial.open(kept.size()).ok());
    EXPECT_EQ(partial.written(), kept.size());
    if (open == 1) {
      ASSERT_TRUE(partial.close().ok());
      continue;
    }
    ASSERT_TRUE(partial.write("tail", 4).ok());
    ASSERT_TRUE(partial.close().ok());
  }
  EXPECT_EQ(watcher.begun, 2);
  EXPECT_EQ(watcher.bytes, kept + "tail");
  EXPECT_EQ(readFile(path()), kept + "tail");
  EXPECT_EQ(partial.written(), kept.size() + 4);
}

TEST_F(PartialDownloadTest, RefusesToGoOnAfterBytesThatAreNotThere) {
  writeFile(path(), "PK123");
  PartialDownload partial(path(), nullptr);
  Status status = partial.open(4);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "the kept download has another size");
  // From the start, the file begins anew.
  ASSERT_TRUE(partial.open(0).ok());
  ASSERT_TRUE(partial.close().ok());
  EXPECT_EQ(readFile(path()), "");
}

}  // namespace
}  // namespace launcher
