#include "commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "support_common.h"

namespace launcher {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Kind = Change::Kind;
using Content = std::optional<std::string>;  // none: no file there

constexpr char kPath[] = "Tarvon client/data/a.txt";

Content contentOf(const std::string& path) {
  if (!fs::is_regular_file(fs::symlink_status(path))) return std::nullopt;
  return readFile(path);
}

void put(const std::string& path, const Content& content) {
  if (content) writeFile(path, *content);
}

// The next start, in a working folder of its own, finding the journal of a
// commit of 1.4 that a killed launcher left beside a record of `recorded`.
class RecoveryTest : public testing::Test {
 protected:
  RecoveryTest() : cwd(dir.path()) {
    fs::create_directories("Tarvon client/data");
  }

  void leave(const std::string& recorded, const std::vector<Change>& changes) {
    writeFile("version.txt", recorded + "\n");
    writeFile(kJournalFileName, encodeJournal("1.4", changes));
  }

  // Recovers, and checks that the journal is gone and nothing of the
  // launcher's own is left beside a.txt.
  void recover() {
    Status status = recoverInterruptedUpdate("version.txt");
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_FALSE(hasJournal("version.txt"));
    EXPECT_EQ(listDir("Tarvon client/data"),
              contentOf(kPath) ? std::vector<std::string>{"a.txt"}
                               : std::vector<std::string>{});
  }

  ScopedTempDir dir;
  ScopedWorkingDir cwd;
};

Change fileChange(Kind kind) {
  Change change;
  change.kind = kind;
  change.path = kPath;
  change.tempBits = 0x22;
  change.spareBits = 0x11;
  return change;
}

// Every state that a commit killed part way through one change can leave,
// undone by what is on disk: the record does not name the new version.
TEST_F(RecoveryTest, CutOffChangeIsUndone) {
  const std::string oldBytes = "release 1.3", newBytes = "release 1.4";
  struct Case {
    const char* name;
    Kind kind;
    Content path, spare, temp;
    bool spareIsSecondName;  // the spare made as keepAside makes it
    Content expected;
  } cases[] = {
      {"replace, nothing done yet",
       Kind::kReplace,
       oldBytes,
       {},
       newBytes,
       false,
       oldBytes},
      {"replace, the old file kept aside",
       Kind::kReplace,
       oldBytes,
       {},
       newBytes,
       true,
       oldBytes},
      {"replace, the old file moved aside",
       Kind::kReplace,
       {},
       oldBytes,
       newBytes,
       false,
       oldBytes},
      {"replace, done",
       Kind::kReplace,
       newBytes,
       oldBytes,
       {},
       false,
       oldBytes},
      {"replace of nothing, nothing done yet",
       Kind::kReplace,
       {},
       {},
       newBytes,
       false,
       {}},
      {"replace of nothing, done", Kind::kReplace, newBytes, {}, {}, false, {}},
      {"remove, the file kept aside",
       Kind::kRemove,
       oldBytes,
       {},
       {},
       true,
       oldBytes},
      {"remove, done", Kind::kRemove, {}, oldBytes, {}, false, oldBytes},
      {"create, done", Kind::kCreate, newBytes, {}, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Change change = fileChange(c.kind);
    put(change.path, c.path);
    put(sparePath(change), c.spare);
    put(tempPath(change), c.temp);
    if (c.spareIsSecondName) {
      ASSERT_TRUE(keepAside(change.path, sparePath(change)).ok());
    }
    leave("1.3", {change});
    ASSERT_NO_FATAL_FAILURE(recover());
    EXPECT_EQ(contentOf(change.path), c.expected);
    fs::remove_all("Tarvon client/data");
    fs::create_directories("Tarvon client/data");
  }
}

// Folders and bits are undone too, the last change first: a folder made
// for a file is empty again only once the file is gone.
TEST_F(RecoveryTest, ChangesAreUndoneLastFirst) {
  Change made{Kind::kMakeFolder, "Tarvon client/new"};
  Change created{Kind::kCreate, "Tarvon client/new/b.txt"};
  Change removed{Kind::kRemoveFolder, "Tarvon client/gone"};
  Change bits{Kind::kSetBits, kPath};
  bits.oldMode = 0644;
  bits.newMode = 0755;
  fs::create_directories(made.path);
  writeFile(created.path, "release 1.4");
  writeFile(kPath, "in both");
  ASSERT_TRUE(setPermissions(kPath, bits.newMode).ok());
  leave("1.3", {made, created, removed, bits});
  ASSERT_NO_FATAL_FAILURE(recover());
  EXPECT_FALSE(fs::exists(made.path));
  EXPECT_TRUE(fs::is_directory(removed.path));
  struct stat st;
  ASSERT_EQ(stat(kPath, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The record names the journal's version: the update had committed, and
// only what it kept aside goes.
TEST_F(RecoveryTest, CommittedUpdateKeepsTheNewFiles) {
  Change replaced = fileChange(Kind::kReplace);
  Change removed = fileChange(Kind::kRemove);
  removed.path = "Tarvon client/data/gone.txt";
  removed.spareFolder = "Tarvon client/data/";
  removed.spareBits = 0x33;
  writeFile(kPath, "release 1.4");
  writeFile(sparePath(replaced), "release 1.3");
  writeFile(sparePath(removed), "only in 1.3");
  leave("1.4", {replaced, removed});
  ASSERT_NO_FATAL_FAILURE(recover());
  EXPECT_EQ(contentOf(kPath), Content("release 1.4"));
  EXPECT_EQ(readFile("version.txt"), "1.4\n");
}

}  // namespace
}  // namespace launcher
