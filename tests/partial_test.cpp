#include "partial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_common.h"

namespace launcher {
namespace {

using namespace testing_support;

constexpr char kHeader[] = "launcher-partial-v1\n";

// Collects what a download tells it, try by try, and what the file held
// each time it was told.
class Collector : public DownloadWatcher {
 public:
  void begin(const std::string& path) override {
    events.push_back("begin " + std::to_string(readFile(path).size()));
    path_ = path;
  }
  void written(std::uint64_t size) override {
    events.push_back("written " + std::to_string(size) + " of " +
                     std::to_string(readFile(path_).size()));
  }
  void stop() override { events.push_back("stop"); }
  std::vector<std::string> events;

 private:
  std::string path_;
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

// A state file outlives its download only where a run was cut off between
// the two: a start that holds the update lock removes it then, and a state
// beside its download stays.
TEST_F(PartialDownloadTest, StrayStateIsRemoved) {
  const std::string kept = "launcher-partial-v1\n10\n\"e1\"\n";
  struct Case {
    const char* name;
    bool file, state;
  } cases[] = {
      {"a download and its state", true, true},
      {"a state alone", false, true},
      {"a download alone", true, false},
      {"neither", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) writeFile(path(), "PK123");
    if (c.state) writeFile(state(), kept);
    Status status = removeStrayState(path());
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(exists(path()), c.file);
    EXPECT_EQ(exists(state()), c.file && c.state);
    PartialDownload(path(), nullptr).discard();
  }
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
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

// The watcher hears of the kept bytes first, in every try anew, and of
// each write and copy only once the file holds it (no stdio buffer keeps
// back a short write); a discarded download stops it before the file goes.
TEST_F(PartialDownloadTest, WatcherLearnsHowFarTheFileIsWritten) {
  const std::string kept = noise(3 << 20);
  writeFile(path(), kept);
  const std::string source = dir.path() + "/client.zip";
  writeFile(source, "0123456789");
  FileHandle from;
  ASSERT_TRUE(openFile(source, "rb", &from).ok());
  Collector watcher;
  PartialDownload partial(path(), &watcher);
  const std::string size = std::to_string(kept.size());
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    ASSERT_TRUE(partial.open(kept.size()).ok());
    EXPECT_EQ(partial.written(), kept.size());
    if (open == 1) {
      ASSERT_TRUE(partial.close().ok());
      continue;
    }
    ASSERT_TRUE(partial.write("tail", 4).ok());
    ASSERT_TRUE(partial.copy(from.get(), 2, 3).ok());
    ASSERT_TRUE(partial.close().ok());
  }
  EXPECT_EQ(readFile(path()), kept + "tail234");
  EXPECT_EQ(partial.written(), kept.size() + 7);
  ASSERT_TRUE(partial.open(0).ok());
  ASSERT_TRUE(partial.write("x", 1).ok());
  partial.discard();
  const std::string after = std::to_string(kept.size() + 4);
  const std::string all = std::to_string(kept.size() + 7);
  EXPECT_EQ(
      watcher.events,
      (std::vector<std::string>{
          "begin " + size, "written " + size + " of " + size, "begin " + size,
          "written " + size + " of " + size,
          "written " + after + " of " + after, "written " + all + " of " + all,
          "begin " + all, "written 0 of 0", "written 1 of 1", "stop"}));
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
