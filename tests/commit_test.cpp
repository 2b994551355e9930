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

// The state file's text, read back strictly: anything else is damaged.
TEST(InstalledReleaseTest, StateFileText) {
  const InstalledRelease seven{7, "1.4 beta"};
  EXPECT_EQ(encodeInstalledRelease(seven),
            "launcher-release-v1\n7\n1.4 beta\n");
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    InstalledRelease read;
  } cases[] = {
      {"as written", "launcher-release-v1\n7\n1.4 beta\n", true, seven},
      {"the highest",
       "launcher-release-v1\n18446744073709551615\n2\n",
       true,
       {UINT64_MAX, "2"}},
      {"empty", "", false, {}},
      {"another header", "launcher-release-v2\n7\n1.4\n", false, {}},
      {"no last line end", "launcher-release-v1\n7\n1.4", false, {}},
      {"more after", "launcher-release-v1\n7\n1.4\nmore\n", false, {}},
      {"a leading zero", "launcher-release-v1\n07\n1.4\n", false, {}},
      {"not a number", "launcher-release-v1\nseven\n1.4\n", false, {}},
      {"2^64", "launcher-release-v1\n18446744073709551616\n1.4\n", false, {}},
      {"no version", "launcher-release-v1\n7\n\n", false, {}},
      {"a CR line end", "launcher-release-v1\r\n7\r\n1.4\r\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledRelease read{1, "untouched"};
    EXPECT_EQ(decodeInstalledRelease(c.text, &read), c.ok);
    const InstalledRelease expected =
        c.ok ? c.read : InstalledRelease{1, "untouched"};
    EXPECT_EQ(read.number, expected.number);
    EXPECT_EQ(read.version, expected.version);
  }
}

TEST(InstalledReleaseTest, ReleaseOrder) {
  const InstalledRelease installed{7, "1.4"};
  struct Case {
    std::uint64_t release;
    std::string version;
    std::string err;
  } cases[] = {
      {8, "1.5", ""},
      {UINT64_MAX, "1.5", ""},
      {7, "1.4", ""},  // installed again, as when the record went
      {6, "1.5",
       "the release is older than the installed one (release 6, installed 7)"},
      {0, "1.4",
       "the release is older than the installed one (release 0, installed 7)"},
      {7, "1.5", "release 7 is already installed as version 1.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.release) + " " + c.version);
    EXPECT_EQ(checkReleaseOrder(installed, c.release, c.version).text(), c.err);
  }
  EXPECT_EQ(checkReleaseOrder({7, "1.4\x1b[2J"}, 7, "1.5").text(),
            "release 7 is already installed as version 1.4\\x1B[2J");
}

// The state file changes exactly when the record does: committed with it,
// put back when the commit fails, and finished or undone with it from the
// journal of a killed commit.
class StateFileTest : public testing::Test {
 protected:
  StateFileTest() : cwd(dir.path()) {
    writeFile("version.txt", "1.3\n");
    writeFile(kReleaseStateFileName, encodeInstalledRelease({5, "1.3"}));
  }

  // The state file of release 6 of 1.4 staged, with nothing else.
  void stage(StagedRelease* staged) {
    Status status = stageInstalledRelease({6, "1.4"}, "version.txt", staged);
    ASSERT_TRUE(status.ok()) << status.text();
    ASSERT_EQ(staged->changes.size(), 1u);
    EXPECT_EQ(readFile(tempPath(staged->changes[0])),
              encodeInstalledRelease({6, "1.4"}));
  }

  InstalledRelease read() {
    InstalledRelease installed;
    EXPECT_TRUE(readInstalledRelease("version.txt", &installed));
    return installed;
  }

  ScopedTempDir dir;
  ScopedWorkingDir cwd;
};

TEST_F(StateFileTest, CommittedWithTheRecord) {
  {
    StagedRelease staged;
    ASSERT_NO_FATAL_FAILURE(stage(&staged));
    Status status = commitRelease(&staged, "1.4", "version.txt", "1.4\n");
    ASSERT_TRUE(status.ok()) << status.text();
  }
  EXPECT_EQ(readFile("version.txt"), "1.4\n");
  EXPECT_EQ(read().number, 6u);
  EXPECT_EQ(read().version, "1.4");
  EXPECT_EQ(listDir("."),
            (std::vector<std::string>{kReleaseStateFileName, "version.txt"}));
}

TEST_F(StateFileTest, PutBackWhenTheCommitFailsOrIsNotMade) {
  {
    // Staged but never committed: its temporary file goes.
    StagedRelease staged;
    ASSERT_NO_FATAL_FAILURE(stage(&staged));
  }
  EXPECT_EQ(listDir("."),
            (std::vector<std::string>{kReleaseStateFileName, "version.txt"}));
  {
    // The record cannot be written (a folder is in its place): the state
    // file is the old one again.
    fs::create_directories("record/inside");
    StagedRelease staged;
    ASSERT_NO_FATAL_FAILURE(stage(&staged));
    Status status = commitRelease(&staged, "1.4", "record", "1.4\n");
    EXPECT_NE(status.text().find("Failed to write file record"),
              std::string::npos)
        << status.text();
  }
  fs::remove_all("record");
  EXPECT_EQ(read().number, 5u);
  EXPECT_EQ(listDir("."),
            (std::vector<std::string>{kReleaseStateFileName, "version.txt"}));
}

TEST_F(StateFileTest, KilledCommitIsFinishedOrUndoneWithTheRecord) {
  for (const char* recorded : {"1.3", "1.4"}) {
    SCOPED_TRACE(std::string("record of ") + recorded);
    writeFile(kReleaseStateFileName, encodeInstalledRelease({5, "1.3"}));
    StagedRelease staged;
    ASSERT_NO_FATAL_FAILURE(stage(&staged));
    // Killed after the state file was put in place, as commitRelease
    // does it, before or after the record.
    Change& change = staged.changes[0];
    writeFile(kJournalFileName, encodeJournal("1.4", staged.changes));
    staged.keep();
    ASSERT_TRUE(keepAside(change.path, sparePath(change)).ok());
    ASSERT_TRUE(replaceFile(tempPath(change), change.path).ok());
    writeFile("version.txt", std::string(recorded) + "\n");
    Status status = recoverInterruptedUpdate("version.txt");
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(read().number, std::string(recorded) == "1.4" ? 6u : 5u);
    EXPECT_EQ(listDir("."),
              (std::vector<std::string>{kReleaseStateFileName, "version.txt"}));
  }
}

}  // namespace
}  // namespace launcher
