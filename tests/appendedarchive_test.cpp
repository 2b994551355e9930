#include "appendedarchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commit.h"
#include "support_common.h"

namespace launcher {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The installed archive of a working folder, appended to for release 1.4:
// its journal says how to cut it back before the first byte is added, and
// it is cut back once, whatever comes first, unless the commit takes it.
class AppendedArchiveTest : public testing::Test {
 protected:
  AppendedArchiveTest() : cwd(dir.path()) {
    writeFile("version.txt", "1.3\n");
    writeFile("client.zip", kOld);
  }

  // Begins the append and adds `more` after the archive's own bytes.
  void append(AppendedArchive* archive, const std::string& more) {
    ASSERT_TRUE(archive->begin(kOld.size(), nullptr).ok());
    PartialDownload* file = archive->file();
    ASSERT_TRUE(file->open(kOld.size()).ok());
    ASSERT_TRUE(file->write(more.data(), more.size()).ok());
  }

  std::vector<Change> journal() {
    std::string version;
    std::vector<Change> changes;
    EXPECT_TRUE(
        decodeJournal(readFile(kJournalFileName), &version, &changes).ok());
    EXPECT_EQ(version, "1.4");
    return changes;
  }

  const std::string kOld = "the installed archive's own bytes";
  ScopedTempDir dir;
  ScopedWorkingDir cwd;
};

TEST_F(AppendedArchiveTest, JournalComesFirstAndTheCutBackOnce) {
  {
    AppendedArchive archive("version.txt", "client.zip", "1.4");
    EXPECT_FALSE(archive.active());
    EXPECT_TRUE(archive.cutBack().ok());  // nothing begun: nothing to do
    EXPECT_FALSE(fs::exists(kJournalFileName));
    append(&archive, "and the new release's");
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].kind, Change::Kind::kAppend);
    EXPECT_EQ(journal()[0].path, "client.zip");
    EXPECT_EQ(journal()[0].oldLength, kOld.size());
    EXPECT_TRUE(archive.active());
    EXPECT_TRUE(archive.cutBack().ok());
    EXPECT_EQ(readFile("client.zip"), kOld);
    EXPECT_FALSE(fs::exists(kJournalFileName));
    // Once: the archive may be written again by then.
    writeFile("client.zip", kOld + "written since");
    EXPECT_TRUE(archive.cutBack().ok());
  }
  EXPECT_EQ(readFile("client.zip"), kOld + "written since");

  // Dropped without a commit: cut back too.
  {
    writeFile("client.zip", kOld);
    AppendedArchive archive("version.txt", "client.zip", "1.4");
    append(&archive, "more");
  }
  EXPECT_EQ(readFile("client.zip"), kOld);
  EXPECT_FALSE(fs::exists(kJournalFileName));
}

TEST_F(AppendedArchiveTest, HandedOverToTheCommitIsLeftAlone) {
  {
    AppendedArchive archive("version.txt", "client.zip", "1.4");
    append(&archive, "and the new release's");
    const Change change = archive.handOver();
    EXPECT_EQ(change.kind, Change::Kind::kAppend);
    EXPECT_EQ(change.path, "client.zip");
    EXPECT_EQ(change.oldLength, kOld.size());
    EXPECT_FALSE(archive.active());
  }
  EXPECT_EQ(readFile("client.zip"), kOld + "and the new release's");
  // The journal is the commit's to replace or remove now.
  EXPECT_TRUE(fs::exists(kJournalFileName));
}

// Killed after it began: the next start cuts the archive back from the
// journal, as a killed commit is undone.
TEST_F(AppendedArchiveTest, KilledAppendIsUndoneAtTheNextStart) {
  {
    AppendedArchive archive("version.txt", "client.zip", "1.4");
    append(&archive, "half of the new release");
    (void)archive.handOver();  // as if the process ended here
  }
  ASSERT_TRUE(recoverInterruptedUpdate("version.txt").ok());
  EXPECT_EQ(readFile("client.zip"), kOld);
  EXPECT_FALSE(fs::exists(kJournalFileName));
}

}  // namespace
}  // namespace launcher
