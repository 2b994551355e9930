#include "commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extract.h"
#include "platform.h"
#include "release.h"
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
// or an undo of it cut off part way, undone by what is on disk and what the
// journal says was there: the record does not name the new version.
TEST_F(RecoveryTest, CutOffChangeIsUndone) {
  const std::string oldBytes = "release 1.3", newBytes = "release 1.4";
  struct Case {
    const char* name;
    Kind kind;
    bool replacesFile;  // what the journal says of a replacement
    Content path, spare, temp;
    bool spareIsSecondName;  // the spare made as keepAside makes it
    Content expected;
  } cases[] = {
      {"replace, nothing done yet",
       Kind::kReplace,
       true,
       oldBytes,
       {},
       newBytes,
       false,
       oldBytes},
      {"replace, the old file kept aside",
       Kind::kReplace,
       true,
       oldBytes,
       {},
       newBytes,
       true,
       oldBytes},
      {"replace, the old file moved aside",
       Kind::kReplace,
       true,
       {},
       oldBytes,
       newBytes,
       false,
       oldBytes},
      {"replace, done",
       Kind::kReplace,
       true,
       newBytes,
       oldBytes,
       {},
       false,
       oldBytes},
      // An undo that put the spare back and was cut off before the
      // journal went: the file there is the old one.
      {"replace, undone",
       Kind::kReplace,
       true,
       oldBytes,
       {},
       {},
       false,
       oldBytes},
      {"replace of nothing, nothing done yet",
       Kind::kReplace,
       false,
       {},
       {},
       newBytes,
       false,
       {}},
      {"replace of nothing, done",
       Kind::kReplace,
       false,
       newBytes,
       {},
       {},
       false,
       {}},
      {"remove, the file kept aside",
       Kind::kRemove,
       true,
       oldBytes,
       {},
       {},
       true,
       oldBytes},
      {"remove, done", Kind::kRemove, true, {}, oldBytes, {}, false, oldBytes},
      {"remove, undone",
       Kind::kRemove,
       true,
       oldBytes,
       {},
       {},
       false,
       oldBytes},
      {"create, done", Kind::kCreate, true, newBytes, {}, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Change change = fileChange(c.kind);
    change.replacesFile = c.replacesFile;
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

// An older launcher's journal does not say whether a file was where a
// replacement went. With the spare and the temporary file gone, the file
// there is the new one or the old one put back by an undo cut off before
// its end: it stays rather than be removed on a guess.
TEST_F(RecoveryTest, FirstJournalVersionRemovesNothingOnAGuess) {
  const Change change = fileChange(Kind::kReplace);
  writeFile(kPath, "release 1.3");
  writeFile("version.txt", "1.3\n");
  writeFile(kJournalFileName,
            "launcher-journal-v1\n1.4\nreplace Tarvon%20client/data/a.txt " +
                std::string("22 11 % %\n"));
  ASSERT_NO_FATAL_FAILURE(recover());
  EXPECT_EQ(contentOf(change.path), Content("release 1.3"));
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
  FileInfo info;
  ASSERT_TRUE(fileInfo(kPath, &info).ok());
  if (hasUnixPermissions()) {
    EXPECT_EQ(info.mode, 0644u);
  }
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

// A commit of every kind of change on a small real tree, as an update or a
// first install makes it, cut off after each of its steps; then its
// recovery cut off after each of its steps, three times in a row, before
// one runs to its end. Whatever each cut left, the working folder ends
// exactly the old release, or exactly the new one when the record names
// it: nothing lost, nothing half done.
class CutOffTest : public testing::Test {
 protected:
  CutOffTest() : cwd(dir.path()) {
    writeZip(side.path() + "/old.zip",
             {{"client/", ""},
              {"client/client.exe", "program 1.3", 0755},
              {"client/data/", ""},
              {"client/data/a.txt", "a 1.3", 0644},
              {"client/data/gone.txt", "only in 1.3", 0644},
              {"client/old/", ""},
              {"client/old/b.txt", "only in 1.3 too", 0644},
              {"client/run.sh", "run", 0755}});
    writeZip(side.path() + "/new.zip",
             {{"client/", ""},
              {"client/client.exe", "program 1.4", 0755},
              {"client/data/", ""},
              {"client/data/a.txt", "a 1.4", 0644},
              {"client/new/", ""},
              {"client/new/c.txt", "c 1.4", 0644},
              {"client/run.sh", "run", 0755}});
    oldArchive = readFile(side.path() + "/old.zip");
    newArchive = readFile(side.path() + "/new.zip");
  }

  // Release 1.3 installed, with a file of the player's and the state file
  // of a signed release; run.sh has lost its bits.
  void installOld() {
    clear();
    writeFile("version.txt", "1.3\n");
    writeFile("client.zip", oldArchive);
    writeFile(kReleaseStateFileName, encodeInstalledRelease({5, "1.3"}));
    const struct {
      const char* name;
      const char* bytes;
      unsigned mode;
    } files[] = {{"client.exe", "program 1.3", 0755},
                 {"data/a.txt", "a 1.3", 0644},
                 {"data/gone.txt", "only in 1.3", 0644},
                 {"old/b.txt", "only in 1.3 too", 0644},
                 {"run.sh", "run", 0644},
                 {"settings.cfg", "the player's own", 0644}};
    for (const auto& file : files) {
      const std::string path = std::string("Tarvon client/") + file.name;
      fs::create_directories(fs::path(path).parent_path());
      writeFile(path, file.bytes);
      ASSERT_TRUE(setPermissions(path, file.mode).ok());
    }
  }

  // Release 1.4 appended to the installed archive in place, as the
  // download appends it, and staged as an update stages it: files
  // replaced, a new one in a new folder, files and a folder removed, the
  // bits of run.sh set again, then the archive's change and the state file.
  void stageUpdate(StagedRelease* staged) {
    writeFile("client.zip", appendedZip(oldArchive, newArchive));
    StageOptions options;
    options.workers = 1;
    std::ostringstream out;
    Status status =
        stageArchive("client.zip", "Tarvon client", side.path() + "/old.zip",
                     out, staged, options);
    ASSERT_TRUE(status.ok()) << status.text() << out.str();
    Change appended{Kind::kAppend, "client.zip"};
    appended.oldLength = oldArchive.size();
    staged->changes.push_back(appended);
    status = stageInstalledRelease({6, "1.4"}, "version.txt", staged);
    ASSERT_TRUE(status.ok()) << status.text();
    std::set<Kind> kinds = {Kind::kMakeFolder, Kind::kReplace, Kind::kRemove,
                            Kind::kRemoveFolder, Kind::kAppend};
    if (hasUnixPermissions()) kinds.insert(Kind::kSetBits);
    EXPECT_EQ(kindsOf(*staged), kinds);
  }

  // Nothing installed but the download.
  void installNothing() {
    clear();
    writeFile(kPartialFileName, newArchive);
  }

  // A first install: files written straight under their names in folders
  // made for them, then the download put in place as the archive, and the
  // state file where there was none.
  void stageFirstInstall(StagedRelease* staged) {
    StageOptions options;
    options.workers = 1;
    options.firstInstall = true;
    std::ostringstream out;
    Status status = stageArchive(kPartialFileName, "Tarvon client", "", out,
                                 staged, options);
    ASSERT_TRUE(status.ok()) << status.text() << out.str();
    staged->addReplacement(kPartialFileName, kArchiveFileName);
    status = stageInstalledRelease({6, "1.4"}, "version.txt", staged);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(
        kindsOf(*staged),
        (std::set<Kind>{Kind::kMakeFolder, Kind::kCreate, Kind::kReplace}));
  }

  static std::set<Kind> kindsOf(const StagedRelease& staged) {
    std::set<Kind> kinds;
    for (const Change& change : staged.changes) kinds.insert(change.kind);
    return kinds;
  }

  // The working folder as it was before the commit.
  void install() {
    if (firstInstall) {
      installNothing();
    } else {
      installOld();
    }
  }

  // The working folder with the release staged, and the commit cut off
  // after `steps` steps (0: never). False when it ran to its end, or the
  // folder could not be made.
  bool commitCutOff(int steps) {
    install();
    StagedRelease staged;
    if (!HasFatalFailure()) {
      if (firstInstall) {
        stageFirstInstall(&staged);
      } else {
        stageUpdate(&staged);
      }
    }
    if (HasFatalFailure()) return false;
    Status status =
        commitRelease(&staged, "1.4", "version.txt", "1.4\n", CutOff{steps});
    if (status.ok()) return false;
    EXPECT_EQ(status.text(), kCutOffText);
    return true;
  }

  // A start's recovery, cut off after `steps` steps (0: never). False when
  // it ran to its end.
  bool recoveryCutOff(int steps) {
    Status status = recoverInterruptedUpdate("version.txt", CutOff{steps});
    if (status.ok()) return false;
    EXPECT_EQ(status.text(), kCutOffText);
    return true;
  }

  // Everything in the working folder: each folder (its path ending in
  // "/"), and each file with its bytes and, where the system keeps them,
  // its bits.
  static Tree workingFolder() {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(".")) {
      const std::string name =
          fs::relative(entry.path(), ".").generic_u8string();
      if (entry.is_directory()) {
        tree[name + "/"] = "";
        continue;
      }
      FileInfo info;
      EXPECT_TRUE(fileInfo(name, &info).ok());
      tree[name] = (hasUnixPermissions() ? std::to_string(info.mode) : "") +
                   " " + readFile(name);
    }
    return tree;
  }

  void clear() {
    for (const auto& entry : fs::directory_iterator("."))
      fs::remove_all(entry.path());
  }

  ScopedTempDir dir, side;
  ScopedWorkingDir cwd;
  std::string oldArchive, newArchive;
  bool firstInstall = false;
};

TEST_F(CutOffTest, RecoveryCutOffAgainAndAgainEndsInOneRelease) {
  constexpr int kMostSteps = 100;  // more than either makes
  for (bool first : {false, true}) {
    SCOPED_TRACE(first ? "a first install" : "an update");
    firstInstall = first;
    // The releases as an uncut commit leaves them. An undone first install
    // has nothing of its own left, the download included, which went with
    // the files staged.
    ASSERT_NO_FATAL_FAILURE(install());
    Tree oldTree = workingFolder();
    oldTree.erase(kPartialFileName);
    ASSERT_FALSE(commitCutOff(0));
    ASSERT_FALSE(HasFatalFailure());
    const Tree newTree = workingFolder();
    ASSERT_EQ(newTree.at("Tarvon client/client.exe")
                  .substr(newTree.at("Tarvon client/client.exe").find(' ')),
              " program 1.4");
    int commitSteps = 1;
    for (; commitCutOff(commitSteps); ++commitSteps) {
      ASSERT_LT(commitSteps, kMostSteps);
      for (int steps = 1;; ++steps) {
        SCOPED_TRACE("the commit cut off after step " +
                     std::to_string(commitSteps) + ", its recoveries after " +
                     std::to_string(steps));
        ASSERT_LT(steps, kMostSteps);
        if (steps > 1) {
          ASSERT_TRUE(commitCutOff(commitSteps));
        }
        const bool cutOff = recoveryCutOff(steps);
        for (int again = 0; again < 2; ++again) (void)recoveryCutOff(steps);
        EXPECT_FALSE(recoveryCutOff(0));
        EXPECT_FALSE(hasJournal("version.txt"));
        std::string recorded;
        const bool updated =
            readRecord("version.txt", &recorded) && recorded == "1.4";
        EXPECT_EQ(differences(workingFolder(), updated ? newTree : oldTree),
                  std::vector<std::string>{})
            << (updated ? "not wholly the new release" : "not wholly the old");
        if (!cutOff) break;  // every step of the recovery was cut after
      }
    }
    EXPECT_GT(commitSteps, 1) << "the commit was never cut off";
  }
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
