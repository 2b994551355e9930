#include "extract.h"
#include "unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support.h"

namespace launcher {
namespace {

using namespace testing_support;
using Tree = std::map<std::string, std::string>;

// Each test works in a folder of its own, as the launcher does in its
// working folder.
class ExtractTest : public testing::Test {
 protected:
  ExtractTest() : cwd(dir.path()) {}

  bool extract(const std::vector<ZipEntry>& entries, bool store = false) {
    writeZip("client.zip", entries, store);
    return unpack("client.zip", "Tarvon client", out);
  }

  ScopedTempDir dir;
  ScopedWorkingDir cwd;
  std::ostringstream out;
};

std::string progress(std::initializer_list<int> figures) {
  std::string text;
  for (int figure : figures)
    text += "\rExtracting files: " + std::to_string(figure) + "%";
  return text + "\rExtracting files: 100%\n";
}

TEST_F(ExtractTest, Layouts) {
  const std::string big = noise(kCopyBufferSize * 5 / 2);
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string output;
    Tree files;
  } cases[] = {
      {"folders before their content, any top folder name",
       {{"client-1.4/", ""},
        {"client-1.4/client.exe", "program"},
        {"client-1.4/data/", ""},
        {"client-1.4/data/a.txt", "alpha"}},
       progress({0, 25, 50, 75}),
       {{"client.exe", "program"}, {"data/a.txt", "alpha"}}},
      {"content before its folder, and no folder entries at all",
       {{"top/x/y/deep.txt", "deep"}, {"top/x/", ""}, {"top/z/file", "zed"}},
       progress({0, 33, 67}),
       {{"x/y/deep.txt", "deep"}, {"z/file", "zed"}}},
      {"an empty file and one of two and a half copy buffers",
       {{"top/empty", ""}, {"top/big.bin", big}},
       progress({0, 50}),
       {{"empty", ""}, {"big.bin", big}}},
      {"entries outside the top folder or climbing out of it are skipped",
       {{"readme.txt", "stray"},
        {"top/../evil.txt", "evil"},
        {"top/a/..\\..\\evil.txt", "evil"},
        {"top/ok.txt", "ok"},
        {"top/..data", "dots are fine inside a name"}},
       "\rExtracting files: 0%\nSkipping entry outside the top folder "
       "readme.txt\n"
       "\rExtracting files: 20%\nSkipping unsafe entry Tarvon "
       "client/../evil.txt\n"
       "\rExtracting files: 40%\nSkipping unsafe entry Tarvon "
       "client/a/..\\..\\evil.txt\n" +
           progress({60, 80}),
       {{"ok.txt", "ok"}, {"..data", "dots are fine inside a name"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir caseDir;
    ScopedWorkingDir caseCwd(caseDir.path());
    out.str("");
    EXPECT_TRUE(extract(c.entries));
    EXPECT_EQ(out.str(), c.output);
    EXPECT_EQ(readTree("Tarvon client"), c.files);
    EXPECT_EQ(listDir("."),
              (std::vector<std::string>{"Tarvon client", "client.zip"}));
  }
}

TEST_F(ExtractTest, OverwritesWhatTheArchiveHoldsAndKeepsTheRest) {
  ASSERT_TRUE(extract(
      {{"top/a.txt", "old a, longer than the new"}, {"top/b.txt", "old b"}}));
  writeFile("Tarvon client/mine.cfg", "the user's own");
  out.str("");
  EXPECT_TRUE(
      extract({{"top/", ""}, {"top/a.txt", "new a"}, {"top/b.txt", ""}}));
  EXPECT_EQ(readTree("Tarvon client"), (Tree{{"a.txt", "new a"},
                                             {"b.txt", ""},
                                             {"mine.cfg", "the user's own"}}));
}

TEST_F(ExtractTest, RecordedPermissionsAreApplied) {
  ASSERT_TRUE(extract({{"top/client.exe", "#!/bin/sh\n", 04755},
                       {"top/notes.txt", "text", 0640},
                       {"top/plain.txt", "no mode recorded"},
                       {"top/link", "/etc/passwd", 0120777}}));
  struct stat st;
  ASSERT_EQ(stat("Tarvon client/client.exe", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
  ASSERT_EQ(stat("Tarvon client/notes.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A link comes out as a plain file, with the bits of any new file.
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(lstat("Tarvon client/link", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

TEST_F(ExtractTest, EmptyArchiveDoesNothing) {
  // libzip writes no file for an archive without entries: only the end record.
  writeFile("client.zip", std::string("PK\5\6") + std::string(18, '\0'));
  EXPECT_TRUE(unpack("client.zip", "Tarvon client", out));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(exists("Tarvon client"));
}

TEST_F(ExtractTest, ArchiveThatIsNoArchive) {
  for (const std::string& bytes :
       {std::string(), std::string("PK\3\4 cut short"),
        std::string("<html>502</html>")}) {
    SCOPED_TRACE(bytes);
    writeFile("client.zip", bytes);
    out.str("");
    EXPECT_FALSE(unpack("client.zip", "Tarvon client", out));
    EXPECT_EQ(out.str(), "Failed to open archive: Not a zip archive\n");
    EXPECT_FALSE(exists("Tarvon client"));
  }
  out.str("");
  EXPECT_FALSE(unpack("missing.zip", "Tarvon client", out));
  EXPECT_EQ(out.str(), "Failed to open archive: No such file\n");
}

TEST_F(ExtractTest, DamagedEntryStopsTheExtraction) {
  const std::string data = "first file, stored so that its bytes can be found";
  writeZip("client.zip",
           {{"top/ok.txt", "written before"},
            {"top/bad.txt", data},
            {"top/after.txt", "never reached"}},
           /*store=*/true);
  corruptFile("client.zip", data);
  EXPECT_FALSE(unpack("client.zip", "Tarvon client", out));
  EXPECT_EQ(out.str(),
            "\rExtracting files: 0%\rExtracting files: 33%\n"
            "Failed to inflate file Tarvon client/bad.txt: CRC error\n"
            "Aborting extraction.\n");
  // Nothing of it is put in place, not even what came before.
  EXPECT_EQ(listDir("."), std::vector<std::string>{"client.zip"});
}

TEST_F(ExtractTest, SomethingInTheWayStopsTheExtraction) {
  ASSERT_EQ(mkdir("Tarvon client", 0777), 0);
  ASSERT_EQ(mkdir("Tarvon client/data.bin", 0777), 0);  // a folder, not a file
  writeFile("Tarvon client/file", "");                  // a file, not a folder
  struct Case {
    std::vector<ZipEntry> entries;
    std::string output;
  } cases[] = {
      // Found when the file is put in place, after the extraction.
      {{{"top/data.bin", "x"}},
       "\rExtracting files: 0%\rExtracting files: 100%\n"
       "Failed to write file Tarvon client/data.bin: Is a directory\n"},
      {{{"top/file/", ""}},
       "\rExtracting files: 0%\n"
       "Failed to create directory Tarvon client/file/: File exists\n"
       "Aborting extraction.\n"},
      {{{"top/file/inner.txt", "x"}},
       "\rExtracting files: 0%\n"
       "Failed to create directory Tarvon client/file/: File exists\n"
       "Aborting extraction.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries[0].name);
    out.str("");
    EXPECT_FALSE(extract(c.entries));
    EXPECT_EQ(out.str(), c.output);
  }
}

// Read-only for everyone, root included where the file system can say so; a
// folder then takes no new files.
// The flag is taken off again when the object goes.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : path_(path) {
    chmod(path.c_str(), 0444);
    if (writable()) setImmutable(true);
  }
  ~ReadOnlyFile() { setImmutable(false); }
  // For a folder: whether a file can be made in it.
  bool writable() const {
    struct stat st;
    const bool folder = stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string probePath = folder ? path_ + "/probe" : path_;
    FILE* probe = fopen(probePath.c_str(), "ab");
    if (probe) fclose(probe);
    if (probe && folder) unlink(probePath.c_str());
    return probe != nullptr;
  }

 private:
  void setImmutable(bool on) {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
  }
  std::string path_;
};

TEST_F(ExtractTest, ReadOnlyFileInTheWayStopsTheExtraction) {
  ASSERT_TRUE(extract({{"top/locked.txt", "old"}}));
  ReadOnlyFile locked("Tarvon client/locked.txt");
  if (locked.writable())
    GTEST_SKIP() << "this file system cannot lock the file";
  out.str("");
  EXPECT_FALSE(extract({{"top/locked.txt", "new"}}));
  // Written in full, then refused when it is put in place.
  const std::string start =
      "\rExtracting files: 0%\rExtracting files: 100%\n"
      "Failed to write file Tarvon client/locked.txt: ";
  EXPECT_EQ(out.str().substr(0, start.size()), start);
  EXPECT_GT(out.str().size(), start.size() + 1);  // the OS's reason
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(readFile("Tarvon client/locked.txt"), "old");
}

// An update that cannot be completed leaves the old install exactly as it
// was: when writing fails (first phase) and when putting a file in place
// fails after others were put in place, dropped files and folders included
// (second phase, undone).
TEST_F(ExtractTest, FailedUpdateLeavesTheOldInstallAsItWas) {
  const std::vector<ZipEntry> oldRelease = {
      {"top/a.txt", "old a"},
      {"top/data/b.txt", "old b"},
      {"top/data/locked.txt", "old locked"},
      {"top/retired/gone.txt", "only in the old release"},
      {"top/z.txt", "old z", 0755}};
  const std::vector<ZipEntry> newRelease = {
      {"top/a.txt", "new a"},
      {"top/data/b.txt", "new b"},
      {"top/data/locked.txt", "new locked"},
      {"top/new/added.txt", "new file"},
      {"top/z.txt", "old z", 0700}};  // only the bits change
  struct Case {
    const char* name;
    const char* locked;  // made unwritable, even for root
    std::string failure;
  } cases[] = {
      {"a file that cannot be replaced", "Tarvon client/data/locked.txt",
       progress({0, 20, 40, 60, 80}) +
           "Failed to write file Tarvon client/data/locked.txt: "},
      {"a folder where nothing can be written", "Tarvon client/data",
       "\rExtracting files: 0%\rExtracting files: 20%\n"
       "Failed to write file Tarvon client/data/b.txt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir scratch;
    ScopedWorkingDir in(scratch.path());
    writeZip("client.zip", oldRelease);
    ASSERT_TRUE(unpack("client.zip", "Tarvon client", out));
    writeFile("Tarvon client/settings.cfg", "the player's own");
    const Tree before = readTree("Tarvon client");
    const std::vector<std::string> folders = listDir("Tarvon client");
    writeZip("new.zip", newRelease);
    ReadOnlyFile locked(c.locked);
    if (locked.writable()) GTEST_SKIP() << "this file system cannot lock files";

    out.str("");
    EXPECT_FALSE(unpack("new.zip", "Tarvon client", out, "client.zip"));
    EXPECT_EQ(out.str().substr(0, c.failure.size()), c.failure);
    EXPECT_GT(out.str().size(), c.failure.size() + 1);  // the OS's reason
    EXPECT_EQ(readTree("Tarvon client"), before);
    EXPECT_EQ(listDir("Tarvon client"), folders);
    struct stat st;
    ASSERT_EQ(stat("Tarvon client/z.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

// Files and folders the installed release had and the new one lacks go;
// the player's own stay, and so does a folder that still holds them.
TEST_F(ExtractTest, DroppedFilesAndFoldersGo) {
  writeZip("client.zip", {{"top/a.txt", "a"},
                          {"top/old/deep/gone.txt", "gone"},
                          {"top/mods/bundled.txt", "bundled"},
                          {"top/kept/", ""}});
  ASSERT_TRUE(unpack("client.zip", "Tarvon client", out));
  writeFile("Tarvon client/mods/mine.txt", "the player's own");
  writeZip("new.zip", {{"top/a.txt", "a"}, {"top/kept/", ""}});
  EXPECT_TRUE(unpack("new.zip", "Tarvon client", out, "client.zip"));
  EXPECT_EQ(readTree("Tarvon client"),
            (Tree{{"a.txt", "a"}, {"mods/mine.txt", "the player's own"}}));
  EXPECT_EQ(listDir("Tarvon client"),
            (std::vector<std::string>{"a.txt", "kept", "mods"}));
  // Without a kept archive nothing is known to be dropped.
  writeZip("other.zip", {{"top/b.txt", "b"}});
  EXPECT_TRUE(unpack("other.zip", "Tarvon client", out));
  EXPECT_TRUE(exists("Tarvon client/a.txt"));
}

// A file that already holds an entry's bytes is not written again: same
// inode, same modification time, and a read-only or immutable one does not
// stop the update. A file of the same size with other bytes is replaced.
TEST_F(ExtractTest, UnchangedFilesAreLeftAsTheyAre) {
  const std::string big = noise(kCopyBufferSize * 5 / 2);
  ASSERT_TRUE(extract({{"top/same.bin", big},
                       {"top/changed.txt", "aaaa"},
                       {"top/resized.txt", "short"},
                       {"top/locked.bin", "locked but unchanged", 0444},
                       {"top/tool", "#!/bin/sh\n", 0755},
                       {"top/empty", ""}}));
  chmod("Tarvon client/tool", 0644);  // its bits come back, not its bytes
  const timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
  std::map<std::string, struct stat> before;
  for (const char* name : {"same.bin", "changed.txt", "resized.txt",
                           "locked.bin", "tool", "empty"}) {
    const std::string path = std::string("Tarvon client/") + name;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &before[name]), 0);
  }
  ReadOnlyFile locked("Tarvon client/locked.bin");

  out.str("");
  EXPECT_TRUE(extract({{"top/same.bin", big},
                       {"top/changed.txt", "bbbb"},
                       {"top/resized.txt", "longer text"},
                       {"top/locked.bin", "locked but unchanged", 0444},
                       {"top/tool", "#!/bin/sh\n", 0755},
                       {"top/empty", ""}}))
      << out.str();
  EXPECT_EQ(out.str(), progress({0, 17, 33, 50, 67, 83}));
  struct Case {
    const char* name;
    bool rewritten;
    std::string data;
  } cases[] = {{"same.bin", false, big},
               {"changed.txt", true, "bbbb"},
               {"resized.txt", true, "longer text"},
               {"locked.bin", false, "locked but unchanged"},
               {"tool", false, "#!/bin/sh\n"},
               {"empty", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("Tarvon client/") + c.name;
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(readFile(path), c.data);
    EXPECT_EQ(after.st_ino != before[c.name].st_ino, c.rewritten);
    EXPECT_EQ(after.st_mtime != before[c.name].st_mtime, c.rewritten);
  }
  struct stat tool;
  ASSERT_EQ(stat("Tarvon client/tool", &tool), 0);
  EXPECT_EQ(tool.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace launcher
