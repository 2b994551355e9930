#include "extract.h"
#include "stagingbehind.h"
#include "unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "coding.h"
#include "decode.h"
#include "filerecord_check.h"
#include "publish.h"
#include "segments.h"
#include "support.h"
#include "support_texts.h"
#include "zipreader.h"

namespace launcher {
namespace {

using namespace testing_support;
using namespace testing_support::extraction;

// Each test works in a folder of its own, as the launcher does in its
// working folder, with 1, 2 and 8 workers: what lands and what is printed
// are the same.
class ExtractTest : public testing::TestWithParam<unsigned> {
 protected:
  ExtractTest() : cwd(dir.path()) {}

  bool extract(const std::vector<ZipEntry>& entries, bool store = false) {
    writeZip("client.zip", entries, store);
    return unpackHere("client.zip");
  }
  bool unpackHere(const std::string& archive, const std::string& kept = "") {
    return unpack(archive, "Tarvon client", out, kept, GetParam());
  }

  ScopedTempDir dir;
  ScopedWorkingDir cwd;
  std::ostringstream out;
};

TEST_P(ExtractTest, Layouts) {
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
       progress({0, 25, 50, 75}) + kDone,
       {{"client.exe", "program"}, {"data/a.txt", "alpha"}}},
      {"content before its folder, and no folder entries at all",
       {{"top/x/y/deep.txt", "deep"},
        {"top/x/", ""},
        {"top/z/file", "zed"},
        {"top/client.exe", "program"}},
       progress({0, 25, 50, 75}) + kDone,
       {{"x/y/deep.txt", "deep"},
        {"z/file", "zed"},
        {"client.exe", "program"}}},
      {"an empty file and one of two and a half copy buffers",
       {{"top/empty", ""}, {"top/big.bin", big}, {"top/client.exe", "program"}},
       progress({0, 33, 67}) + kDone,
       {{"empty", ""}, {"big.bin", big}, {"client.exe", "program"}}},
      {"entries outside the top folder or climbing out of it are skipped",
       {{"readme.txt", "stray"},
        {"top/../evil.txt", "evil"},
        {"top/a/..\\..\\evil.txt", "evil"},
        {"top/ok.txt", "ok"},
        {"top/..data", "dots are fine inside a name"},
        {"top/client.exe", "program"}},
       "\rExtracting files: 0%\nSkipping entry outside the top folder "
       "readme.txt\n"
       "\rExtracting files: 17%\nSkipping unsafe entry Tarvon "
       "client/../evil.txt\n"
       "\rExtracting files: 33%\nSkipping unsafe entry Tarvon "
       "client/a/..\\..\\evil.txt\n" +
           progress({50, 67, 83}) + kDone,
       {{"ok.txt", "ok"},
        {"..data", "dots are fine inside a name"},
        {"client.exe", "program"}}},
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

TEST_P(ExtractTest, OverwritesWhatTheArchiveHoldsAndKeepsTheRest) {
  ASSERT_TRUE(extract({{"top/a.txt", "old a, longer than the new"},
                       {"top/b.txt", "old b"},
                       {"top/client.exe", "program"}}));
  writeFile("Tarvon client/mine.cfg", "the user's own");
  out.str("");
  EXPECT_TRUE(extract({{"top/", ""},
                       {"top/a.txt", "new a"},
                       {"top/b.txt", ""},
                       {"top/client.exe", "program"}}));
  EXPECT_EQ(readTree("Tarvon client"), (Tree{{"a.txt", "new a"},
                                             {"b.txt", ""},
                                             {"client.exe", "program"},
                                             {"mine.cfg", "the user's own"}}));
}

TEST_P(ExtractTest, RecordedPermissionsAreApplied) {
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

TEST_P(ExtractTest, ArchiveThatIsNoArchive) {
  for (const std::string& bytes :
       {std::string(), std::string("PK\3\4 cut short"),
        std::string("<html>502</html>")}) {
    SCOPED_TRACE(bytes);
    writeFile("client.zip", bytes);
    out.str("");
    EXPECT_FALSE(unpackHere("client.zip"));
    EXPECT_EQ(out.str(), "Failed to open archive: Not a zip archive\n");
    EXPECT_FALSE(exists("Tarvon client"));
  }
  out.str("");
  EXPECT_FALSE(unpackHere("missing.zip"));
  EXPECT_EQ(out.str(), "Failed to open archive: No such file\n");
}

TEST_P(ExtractTest, DamagedEntryStopsTheExtraction) {
  const std::string data = "first file, stored so that its bytes can be found";
  writeZip("client.zip",
           {{"top/ok.txt", "written before"},
            {"top/bad.txt", data},
            {"top/after.txt", "never reached"},
            {"top/client.exe", "program"}},
           /*store=*/true);
  corruptFile("client.zip", data);
  EXPECT_FALSE(unpackHere("client.zip"));
  EXPECT_EQ(out.str(),
            "\rExtracting files: 0%\rExtracting files: 25%\n"
            "Failed to inflate file Tarvon client/bad.txt: CRC error\n"
            "Aborting extraction.\n");
  // Nothing of it is put in place, not even what came before.
  EXPECT_EQ(listDir("."), std::vector<std::string>{"client.zip"});
}

TEST_P(ExtractTest, SomethingInTheWayStopsTheExtraction) {
  ASSERT_EQ(mkdir("Tarvon client", 0777), 0);
  ASSERT_EQ(mkdir("Tarvon client/data.bin", 0777), 0);  // a folder, not a file
  writeFile("Tarvon client/file", "");                  // a file, not a folder
  struct Case {
    std::vector<ZipEntry> entries;
    std::string output;
  } cases[] = {
      // Found when the file is put in place, after the extraction.
      {{{"top/data.bin", "x"}, {"top/client.exe", "program"}},
       "\rExtracting files: 0%\rExtracting files: 50%\rExtracting files: "
       "100%\n"
       "Failed to write file Tarvon client/data.bin: Is a directory\n"},
      {{{"top/file/", ""}, {"top/client.exe", "program"}},
       "\rExtracting files: 0%\n"
       "Failed to create directory Tarvon client/file/: File exists\n"
       "Aborting extraction.\n"},
      {{{"top/file/inner.txt", "x"}, {"top/client.exe", "program"}},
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

TEST_P(ExtractTest, ReadOnlyFileInTheWayStopsTheExtraction) {
  ASSERT_TRUE(
      extract({{"top/locked.txt", "old"}, {"top/client.exe", "program"}}));
  ReadOnlyFile locked("Tarvon client/locked.txt");
  if (locked.writable())
    GTEST_SKIP() << "this file system cannot lock the file";
  out.str("");
  EXPECT_FALSE(
      extract({{"top/locked.txt", "new"}, {"top/client.exe", "program"}}));
  // Written in full, then refused when it is put in place.
  const std::string start =
      "\rExtracting files: 0%\rExtracting files: 50%\rExtracting files: "
      "100%\n"
      "Failed to write file Tarvon client/locked.txt: ";
  EXPECT_EQ(out.str().substr(0, start.size()), start);
  EXPECT_GT(out.str().size(), start.size() + 1);  // the OS's reason
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(readFile("Tarvon client/locked.txt"), "old");
}

// An update that cannot be completed leaves the old install exactly as it
// was: when writing fails (staging) and when putting a file in place fails
// after others were put in place, dropped files and folders included
// (committing, undone).
TEST_P(ExtractTest, FailedUpdateLeavesTheOldInstallAsItWas) {
  const std::vector<ZipEntry> oldRelease = {
      {"top/a.txt", "old a"},
      {"top/data/b.txt", "old b"},
      {"top/data/locked.txt", "old locked"},
      {"top/retired/gone.txt", "only in the old release"},
      {"top/z.txt", "old z", 0755},
      {"top/client.exe", "program"}};
  const std::vector<ZipEntry> newRelease = {
      {"top/a.txt", "new a"},
      {"top/data/b.txt", "new b"},
      {"top/data/locked.txt", "new locked"},
      {"top/new/added.txt", "new file"},
      {"top/z.txt", "old z", 0700},  // only the bits change
      {"top/client.exe", "program"}};
  struct Case {
    const char* name;
    const char* locked;  // made unwritable, even for root
    std::string failure;
  } cases[] = {
      {"a file that cannot be replaced", "Tarvon client/data/locked.txt",
       progress({0, 17, 33, 50, 67, 83}) + kDone +
           "Failed to write file Tarvon client/data/locked.txt: "},
      {"a folder where nothing can be written", "Tarvon client/data",
       "\rExtracting files: 0%\rExtracting files: 17%\n"
       "Failed to write file Tarvon client/data/b.txt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir scratch;
    ScopedWorkingDir in(scratch.path());
    writeZip("client.zip", oldRelease);
    ASSERT_TRUE(unpackHere("client.zip"));
    writeFile("Tarvon client/settings.cfg", "the player's own");
    const Tree before = readTree("Tarvon client");
    const std::vector<std::string> folders = listDir("Tarvon client");
    writeZip("new.zip", newRelease);
    ReadOnlyFile locked(c.locked);
    if (locked.writable()) GTEST_SKIP() << "this file system cannot lock files";

    out.str("");
    EXPECT_FALSE(unpackHere("new.zip", "client.zip"));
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
TEST_P(ExtractTest, DroppedFilesAndFoldersGo) {
  writeZip("client.zip", {{"top/a.txt", "a"},
                          {"top/old/deep/gone.txt", "gone"},
                          {"top/mods/bundled.txt", "bundled"},
                          {"top/kept/", ""},
                          {"top/client.exe", "program"}});
  ASSERT_TRUE(unpackHere("client.zip"));
  writeFile("Tarvon client/mods/mine.txt", "the player's own");
  writeZip(
      "new.zip",
      {{"top/a.txt", "a"}, {"top/kept/", ""}, {"top/client.exe", "program"}});
  EXPECT_TRUE(unpackHere("new.zip", "client.zip"));
  EXPECT_EQ(readTree("Tarvon client"),
            (Tree{{"a.txt", "a"},
                  {"client.exe", "program"},
                  {"mods/mine.txt", "the player's own"}}));
  EXPECT_EQ(listDir("Tarvon client"),
            (std::vector<std::string>{"a.txt", "client.exe", "kept", "mods"}));
  // Without an installed archive nothing is known to be dropped.
  writeZip("other.zip", {{"top/b.txt", "b"}, {"top/client.exe", "program"}});
  EXPECT_TRUE(unpackHere("other.zip"));
  EXPECT_TRUE(exists("Tarvon client/a.txt"));
}

// A file that already holds an entry's bytes is not written again: same
// inode, same modification time, and a read-only or immutable one does not
// stop the update. A file of the same size with other bytes is replaced.
TEST_P(ExtractTest, UnchangedFilesAreLeftAsTheyAre) {
  const std::string big = noise(kCopyBufferSize * 5 / 2);
  ASSERT_TRUE(extract({{"top/same.bin", big},
                       {"top/changed.txt", "aaaa"},
                       {"top/resized.txt", "short"},
                       {"top/locked.bin", "locked but unchanged", 0444},
                       {"top/tool", "#!/bin/sh\n", 0755},
                       {"top/empty", ""},
                       {"top/client.exe", "program"}}));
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
                       {"top/empty", ""},
                       {"top/client.exe", "program"}}))
      << out.str();
  EXPECT_EQ(out.str(), progress({0, 14, 29, 43, 57, 71, 86}) + kDone);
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

// The progress line of `count` entries up to entry `last`, as it stands when
// that entry fails.
std::string progressUpTo(int count, int last) {
  std::vector<int> figures;
  for (int i = 0; i <= last; ++i)
    figures.push_back(static_cast<int>(100.0 * i / count + 0.5));
  return progress(figures);
}

// A release written by Publish's own code into "client.zip", its files
// larger than 256 KiB in segments of about 64 KiB; `fixed`: in segments of
// 64 KiB, as the first version of the format had them (toFixedSegments),
// or, without `firstVersion`, with such segments in tables of version 2.
void publishHere(const Tree& files, bool fixed = false,
                 bool firstVersion = true) {
  namespace fs = std::filesystem;
  for (const auto& [name, data] : files) {
    fs::create_directories(fs::path("staging/" + name).parent_path());
    writeFile("staging/" + name, data);
  }
  std::ostringstream ignored;
  SegmentLayout layout;
  layout.above = 256 * 1024;
  layout.average = 64 * 1024;
  layout.min = fixed ? layout.average : 16 * 1024;
  layout.max = fixed ? layout.average : 128 * 1024;
  Status status = publishRelease("staging", "1.0", "published", nullptr,
                                 ignored, ignored, layout);
  if (!status.ok()) fixtureFailed(status.text());
  fs::rename("published/client.zip", "client.zip");
  fs::remove_all("published");
  fs::remove_all("staging");
  if (fixed && firstVersion) toFixedSegments("client.zip");
}

// Where things lie in "client.zip" for a test that changes them.
struct SegmentPlaces {
  size_t field;  // the data of the field of "client/data/big.bin"
  size_t data;   // where its data starts
  size_t rows;   // its table of version 2, in the archive's bytes
};
SegmentPlaces segmentPlaces(const std::string& bytes, size_t tables = 0) {
  const std::string name = "client/data/big.bin";
  SegmentPlaces places;
  places.field = segmentFieldAt(bytes, name);
  places.data = findZipEntry(bytes, name).data;
  places.rows = tables + static_cast<size_t>(
                             decodeFixed64(bytes.data() + places.field + 1));
  return places;
}

// Changes the field of "client/data/big.bin" in "client.zip" with `edit`.
void editField(const std::function<void(std::string*, size_t field)>& edit) {
  std::string bytes = readFile("client.zip");
  edit(&bytes, segmentPlaces(bytes).field);
  writeFile("client.zip", bytes);
}

// Changes the archive's bytes with `edit`, told where the table of
// "client/data/big.bin" and its data start, and makes the segment tables
// check again.
void editRows(
    const std::function<void(std::string*, const SegmentPlaces&)>& edit) {
  editSegmentTables("client.zip", [&edit](std::string* bytes, size_t tables) {
    edit(bytes, segmentPlaces(*bytes, tables));
  });
}

// The n-th row of a table of version 2 at `rows`: where its fields are.
constexpr size_t row(size_t n) { return n * kSegmentRowSize; }
constexpr size_t kRowLength = 8, kRowCrc = 12;

// Segmented entries are inflated segment by segment on every worker; a
// table that does not add up is no reason to fail: the entry is one stream.
TEST_P(ExtractTest, SegmentedEntriesUnpack) {
  const Tree files = {
      {"client.exe", "program"},
      {"data/big.bin", generatedBytes(0, 700000) + noise(300000)},
      {"data/small.txt", "small"}};
  struct Case {
    const char* name;
    bool fixed;
    std::function<void()> edit;
  } cases[] = {
      {"as Publish writes it", false, nullptr},
      {"of the first version", true, nullptr},
      {"a table of the first version of another version", true,
       [] {
         editField(
             [](std::string* bytes, size_t field) { (*bytes)[field] = 3; });
       }},
      {"a table of the first version with a segment too few", true,
       [] {
         editField(
             [](std::string* bytes, size_t field) { --(*bytes)[field + 5]; });
       }},
      {"a field of another version", false,
       [] {
         editField(
             [](std::string* bytes, size_t field) { (*bytes)[field] = 3; });
       }},
      {"a field that points off a row", false,
       [] {
         editField(
             [](std::string* bytes, size_t field) { ++(*bytes)[field + 1]; });
       }},
      {"a field of a segment too few", false,
       [] {
         editField(
             [](std::string* bytes, size_t field) { --(*bytes)[field + 9]; });
       }},
      {"a field that points past the tables", false,
       [] {
         editField(
             [](std::string* bytes, size_t field) { (*bytes)[field + 4] = 1; });
       }},
      {"a table whose first segment does not start the data", false,
       [] {
         editRows([](std::string* bytes, const SegmentPlaces& at) {
           (*bytes)[at.rows + row(0)] = 1;
         });
       }},
      {"a table whose lengths do not add up", false,
       [] {
         editRows([](std::string* bytes, const SegmentPlaces& at) {
           ++(*bytes)[at.rows + row(2) + kRowLength];
         });
       }},
      {"a table with a segment of no bytes", false,
       [] {
         editRows([](std::string* bytes, const SegmentPlaces& at) {
           std::string zero(4, '\0');
           bytes->replace(at.rows + row(1) + kRowLength, 4, zero);
         });
       }},
      {"tables that do not check", false,
       [] {
         std::string bytes = readFile("client.zip");
         const SegmentPlaces at =
             segmentPlaces(bytes, findZipEntry(bytes, kSegmentTablesName).data);
         bytes[at.rows + row(3) + kRowCrc] ^= 1;
         writeFile("client.zip", bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir caseDir;
    ScopedWorkingDir in(caseDir.path());
    publishHere(files, c.fixed);
    if (c.edit) c.edit();
    out.str("");
    EXPECT_TRUE(unpackHere("client.zip")) << out.str();
    // Five entries, and the segment tables in a release of version 2.
    EXPECT_EQ(out.str(), (c.fixed ? progress({0, 20, 40, 60, 80})
                                  : progress({0, 17, 33, 50, 67, 83})) +
                             kDone);
    EXPECT_TRUE(readTree("Tarvon client") == files);
  }
}

// A client folder may hold a folder "launcher" of its own: its files lie
// below the top folder, are the client's and are unpacked, and its
// "launcher/segments" is no segment table, which only the reserved folder's
// entry is (a table there that lies about a CRC is believed, and fails).
TEST_P(ExtractTest, AClientsOwnLauncherFolderIsTheClients) {
  const Tree files = {{"client.exe", "program"},
                      {"data/big.bin", noise(1000000)},
                      {"launcher/segments", "TSTABLE2, but the client's own"}};
  publishHere(files);
  EXPECT_TRUE(unpackHere("client.zip")) << out.str();
  EXPECT_TRUE(readTree("Tarvon client") == files);

  std::filesystem::remove_all("Tarvon client");
  editRows([](std::string* bytes, const SegmentPlaces& at) {
    (*bytes)[at.rows + row(2) + kRowCrc] ^= 1;
  });
  out.str("");
  EXPECT_FALSE(unpackHere("client.zip"));
  EXPECT_NE(out.str().find("Failed to inflate file Tarvon client/data/big.bin: "
                           "CRC error"),
            std::string::npos)
      << out.str();
}

// Staging behind a download that writes the archive a piece at a time:
// with every byte come, it ends as staging after the download does, and
// prints the same; stopped half way, it leaves nothing and prints nothing.
TEST_P(ExtractTest, StagingBehindADownload) {
  const Tree files = {
      {"client.exe", "program"},
      {"data/big.bin", generatedBytes(0, 700000) + noise(300000)},
      {"data/small.txt", "small"}};
  publishHere(files);
  const std::string archive = readFile("client.zip");
  ArchiveIndex index;
  {
    FileHandle file;
    std::uint64_t size = 0;
    ASSERT_TRUE(readArchiveIndex("client.zip", &file, &size, &index).ok());
  }
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "every byte comes" : "stopped half way");
    std::filesystem::remove_all("Tarvon client");
    out.str("");
    // Opened before staging begins, as the download opens it.
    FileHandle file;
    ASSERT_TRUE(openFile("arriving.zip", "wb", &file).ok());
    StagingBehind behind(out);
    StageOptions options;
    options.workers = GetParam();
    options.firstInstall = true;
    ArchiveIndex taken = index;
    std::optional<ArchiveIndex> noKept;
    Arrival* arrival = behind.start("arriving.zip", "Tarvon client", "", &taken,
                                    &noKept, archive.size(), options);
    ASSERT_NE(arrival, nullptr);
    // Half the archive, a pause in which the workers stage what came and
    // wait for the rest, then the rest, or nothing more.
    const size_t half = archive.size() / 2;
    for (const auto& [from, to] :
         {std::pair<size_t, size_t>{0, half}, {half, archive.size()}}) {
      if (from > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (from > 0 && !whole) break;
      constexpr size_t kPiece = 8192;
      for (size_t done = from; done < to; done += kPiece) {
        const size_t piece = std::min(kPiece, to - done);
        ASSERT_EQ(fwrite(archive.data() + done, 1, piece, file.get()), piece);
        ASSERT_EQ(fflush(file.get()), 0);
        arrival->reached(done + piece);
      }
    }
    if (whole) {
      Status status = behind.finish();
      EXPECT_TRUE(status.ok()) << status.text();
      EXPECT_EQ(out.str(), progress({0, 17, 33, 50, 67, 83}) + kDone);
      EXPECT_TRUE(readTree("Tarvon client") == files);
    } else {
      behind.cancel();
      EXPECT_EQ(out.str(), "");
      EXPECT_FALSE(std::filesystem::exists("Tarvon client") &&
                   !std::filesystem::is_empty("Tarvon client"));
    }
  }
}

// Holds RLIMIT_FSIZE at `bytes` until the object goes; a write beyond it
// fails with "File too large" instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_;
  void (*previous_)(int);
};

// Every path below `dir`, sorted.
std::vector<std::string> allBelow(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// An update of a release whose "client/data/big.bin" changed, as the
// launcher stages it: the installed release's archive "installed.zip", the
// record of its files "launcher.files" (when there is one), the new
// release's archive "client.zip".
constexpr char kBig[] = "Tarvon client/data/big.bin";
constexpr char kRecord[] = "launcher.files";

// The release of those updates: client.exe, data/small.txt and `big` as
// data/big.bin.
Tree bigRelease(const std::string& big) {
  return {{"client.exe", "program"},
          {"data/big.bin", big},
          {"data/small.txt", "small"}};
}

// Installs the release of `files` (Publish's, as publishHere writes it) as
// an update finds it: staged from "installed.zip", its files' times long
// past, and with `recorded` the record of them, every one trusted.
void installHere(const Tree& files, bool fixed, bool recorded,
                 bool firstVersion = true) {
  publishHere(files, fixed, firstVersion);
  std::ostringstream out;
  if (!unpack("client.zip", "Tarvon client", out)) fixtureFailed(out.str());
  std::filesystem::rename("client.zip", "installed.zip");
  const timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
  for (const auto& [name, data] : files) {
    const std::string path = "Tarvon client/" + name;
    if (utimensat(AT_FDCWD, path.c_str(), longAgo, 0) != 0)
      fixtureFailed("utimensat " + path);
  }
  if (recorded)
    writeFile(kRecord, encodeFileRecord(recordOfTree("Tarvon client")));
}

// Stages "client.zip" over it on `workers` workers, with the record when
// there is one, and commits it, as the launcher does.
bool updateHere(std::ostream& out, unsigned workers) {
  StagedRelease staged;
  StageOptions options;
  options.workers = workers;
  options.fileRecordPath = kRecord;
  Status status = stageArchive("client.zip", "Tarvon client", "installed.zip",
                               out, &staged, options);
  if (status.ok()) status = syncFiles(staged.tempPaths());
  if (status.ok())
    status = commitRelease(&staged, "test", "version.txt", "test\n");
  if (!status.ok()) out << status.text() << std::endl;
  return status.ok();
}

// The segment table of "client/data/big.bin" in the archive at `path`, of
// either version, as staging reads it.
SegmentTable bigTable(const std::string& path) {
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  SegmentTable table;
  if (!readArchiveIndex(path, &file, &size, &index).ok() ||
      !readSegmentTables(file.get(), size, &index).ok())
    fixtureFailed("cannot read " + path);
  for (const ArchiveEntry& entry : index.entries)
    if (index.name(entry) == "client/data/big.bin" &&
        entrySegmentTable(index, entry, &table))
      return table;
  fixtureFailed("no table in " + path);
}

// The segments of the new "client/data/big.bin" that the installed one has
// alike: the same id (unless `anyIds`), length and CRC-32.
std::vector<size_t> alikeSegments(bool anyIds = false) {
  const SegmentTable installed = bigTable("installed.zip");
  const SegmentTable fresh = bigTable("client.zip");
  std::vector<size_t> alike;
  for (size_t s = 0; s < fresh.segments.size(); ++s)
    for (const Segment& old : installed.segments)
      if ((anyIds || old.id == fresh.segments[s].id) &&
          old.length == fresh.segments[s].length &&
          old.crc == fresh.segments[s].crc) {
        alike.push_back(s);
        break;
      }
  return alike;
}

// Damages, in "client.zip", the compressed bytes of the segments `which` of
// "client/data/big.bin": staging can write those only by copying them from
// the installed file.
void damageSegments(const std::vector<size_t>& which) {
  const SegmentTable table = bigTable("client.zip");
  std::string bytes = readFile("client.zip");
  const ArchiveEntry* big = nullptr;
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  if (!readArchiveIndex("client.zip", &file, &size, &index).ok())
    fixtureFailed("cannot read client.zip");
  for (const ArchiveEntry& entry : index.entries)
    if (index.name(entry) == "client/data/big.bin") big = &entry;
  const size_t data = findZipEntry(bytes, "client/data/big.bin").data;
  for (size_t s : which) {
    const std::uint64_t from = table.segments[s].offset;
    const std::uint64_t to = s + 1 < table.segments.size()
                                 ? table.segments[s + 1].offset
                                 : big->compressedSize;
    bytes[data + static_cast<size_t>((from + to) / 2)] ^= 0x20;
  }
  writeFile("client.zip", bytes);
}

// Flips a byte of the installed "client/data/big.bin" at `at`, in place:
// the same file, its time as it was when `sameTime`.
void changeInstalledByte(std::uint64_t at, bool sameTime) {
  struct stat before;
  if (stat(kBig, &before) != 0) fixtureFailed("stat");
  std::string bytes = readFile(kBig);
  bytes[static_cast<size_t>(at)] ^= 1;
  FileHandle file;
  if (!openFile(kBig, "r+b", &file).ok() ||
      fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    fixtureFailed("cannot write the installed file");
  file.reset();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  if (sameTime && utimensat(AT_FDCWD, kBig, times, 0) != 0)
    fixtureFailed("utimensat");
}

// A changed segmented file is written from its segments: those that the
// installed file holds alike are copied from it, so that the archive's
// copies of them, damaged here, are never read; the others are inflated.
// The installed file is taken as holding the installed entry on the
// record's word, or else once read whole; the new file is recorded.
TEST_P(ExtractTest, ChangedSegmentedFileCopiesWhatTheInstalledFileHolds) {
  const std::string before = noise(1500000, 7);
  std::string inPlace = before;
  inPlace.replace(700000, 30000, noise(30000, 8));
  std::string inserted = before;
  inserted.insert(300000, noise(5000, 9));
  struct Case {
    const char* name;
    const std::string& after;
    bool recorded;
  } cases[] = {
      {"changed in place, the record vouching for the installed file", inPlace,
       true},
      {"changed in place, no record: the installed file is read", inPlace,
       false},
      {"bytes inserted, the record vouching for the installed file", inserted,
       true},
      {"bytes inserted, no record", inserted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir caseDir;
    ScopedWorkingDir in(caseDir.path());
    installHere(bigRelease(before), false, c.recorded);
    const Tree files = bigRelease(c.after);
    publishHere(files);
    const std::vector<size_t> alike = alikeSegments();
    // One change costs the segment it lies in, and perhaps a neighbour.
    const size_t segments = bigTable("client.zip").segments.size();
    ASSERT_GE(segments, 15u);
    EXPECT_GE(alike.size() + 3, segments);
    damageSegments(alike);
    out.str("");
    EXPECT_TRUE(updateHere(out, GetParam())) << out.str();
    EXPECT_EQ(out.str(), progress({0, 17, 33, 50, 67, 83}) + kDone);
    EXPECT_TRUE(readTree("Tarvon client") == files);
    EXPECT_EQ(recordDifferences(kRecord, "Tarvon client", files),
              std::vector<std::string>{});
  }
}

// An installed file that does not hold what the installed archive says,
// however it came to differ, never fails the update and never ends in a
// wrong file: a copied segment whose bytes changed is inflated instead
// (the others still copied, their archive copies damaged here), and a
// file that no longer holds the installed entry is not copied from. One
// that holds the new entry already is left as it is.
TEST_P(ExtractTest, DamagedInstalledFileEndsInTheRightFile) {
  const std::string before = noise(1500000, 7);
  std::string after = before;
  after.replace(700000, 30000, noise(30000, 8));
  const Tree files = bigRelease(after);
  struct Case {
    const char* name;
    bool recorded;
    // Changes the installed file, told where the first segment copied
    // starts; true when the archive's other copies may be damaged.
    std::function<bool(std::uint64_t)> change;
    bool leftAsItIs;
  } cases[] = {
      {"a byte changed in a copied segment, the record vouching wrongly", true,
       [](std::uint64_t copied) {
         changeInstalledByte(copied + 100, true);
         return true;
       },
       false},
      {"a byte changed, the record no longer vouching", true,
       [](std::uint64_t copied) {
         changeInstalledByte(copied + 100, false);
         return false;
       },
       false},
      {"a byte changed, no record", false,
       [](std::uint64_t copied) {
         changeInstalledByte(copied + 100, false);
         return false;
       },
       false},
      {"cut short, its time as recorded", true,
       [](std::uint64_t) {
         const std::string bytes = readFile(kBig);
         writeFile(kBig, bytes.substr(0, 1000000));
         const timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
         utimensat(AT_FDCWD, kBig, longAgo, 0);
         return false;
       },
       false},
      {"gone", true,
       [](std::uint64_t) {
         std::filesystem::remove(kBig);
         return false;
       },
       false},
      {"holding the new entry already, no record", false,
       [&after](std::uint64_t) {
         writeFile(kBig, after);
         return false;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir caseDir;
    ScopedWorkingDir in(caseDir.path());
    installHere(bigRelease(before), false, c.recorded);
    publishHere(files);
    std::vector<size_t> alike = alikeSegments();
    ASSERT_FALSE(alike.empty());
    const std::uint64_t copied =
        bigTable("client.zip").segments[alike.front()].start;
    if (c.change(copied)) {
      alike.erase(alike.begin());
      damageSegments(alike);
    }
    struct stat held;
    const bool wasThere = stat(kBig, &held) == 0;
    out.str("");
    EXPECT_TRUE(updateHere(out, GetParam())) << out.str();
    EXPECT_EQ(out.str(), progress({0, 17, 33, 50, 67, 83}) + kDone);
    EXPECT_TRUE(readTree("Tarvon client") == files);
    struct stat now;
    ASSERT_EQ(stat(kBig, &now), 0);
    EXPECT_EQ(wasThere && now.st_ino == held.st_ino, c.leftAsItIs);
  }
}

// Segments are copied only by their ids, which a table of the first
// version lacks: from or to such a table, segments alike in length and
// CRC-32 are inflated as before, and so is an entry without a table, so
// that damaged archive copies of the segments the installed file holds
// fail them.
TEST_P(ExtractTest, SegmentsAreCopiedOnlyByTheirIds) {
  const std::string before = noise(1500000, 7);
  std::string after = before;
  after.replace(700000, 30000, noise(30000, 8));
  const Tree installed = {{"client.exe", "program"}, {"data/big.bin", before}};
  const Tree files = {{"client.exe", "program"}, {"data/big.bin", after}};
  // How a release cuts: by content, or in fixed segments of 64 KiB in a
  // table of either version.
  struct Cuts {
    bool fixed, firstVersion;
  };
  constexpr Cuts kByContent{false, false}, kFixed{true, false},
      kFirstVersion{true, true};
  struct Case {
    const char* name;
    Cuts installed, fresh;
    bool tablesCheck;
    bool copies;
  } cases[] = {
      {"both tables of version 2, cut by content", kByContent, kByContent, true,
       true},
      {"both tables of version 2, fixed segments", kFixed, kFixed, true, true},
      {"the installed table of the first version", kFirstVersion, kFixed, true,
       false},
      {"the new table of the first version", kFixed, kFirstVersion, true,
       false},
      {"both tables of the first version", kFirstVersion, kFirstVersion, true,
       false},
      {"the new entry without a table: its tables do not check", kByContent,
       kByContent, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir caseDir;
    ScopedWorkingDir in(caseDir.path());
    installHere(installed, c.installed.fixed, true, c.installed.firstVersion);
    publishHere(files, c.fresh.fixed, c.fresh.firstVersion);
    const std::vector<size_t> alike = alikeSegments(/*anyIds=*/true);
    ASSERT_GE(alike.size(), 10u);
    damageSegments(alike);
    if (!c.tablesCheck) {
      std::string bytes = readFile("client.zip");
      bytes[findZipEntry(bytes, kSegmentTablesName).data + 8 + kRowCrc] ^= 1;
      writeFile("client.zip", bytes);
    }
    out.str("");
    EXPECT_EQ(updateHere(out, GetParam()), c.copies) << out.str();
    EXPECT_EQ(readFile(kBig) == after, c.copies);
    if (!c.copies) {
      EXPECT_NE(out.str().find("Failed to inflate file " + std::string(kBig)),
                std::string::npos)
          << out.str();
      EXPECT_TRUE(readFile(kBig) == before);
      // Undamaged, as before.
      publishHere(files, c.fresh.fixed, c.fresh.firstVersion);
      out.str("");
      EXPECT_TRUE(updateHere(out, GetParam())) << out.str();
      EXPECT_TRUE(readTree("Tarvon client") == files);
    }
  }
}

// Behind a download, a copied segment needs no bytes of the archive: the
// archive's copies of them, damaged here, are never waited for nor read;
// stopped half way, staging leaves nothing and the installed file as it
// was.
TEST_P(ExtractTest, CopiedSegmentsBehindADownload) {
  const std::string before = noise(1500000, 7);
  std::string after = before;
  after.replace(700000, 30000, noise(30000, 8));
  const Tree files = bigRelease(after);
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "every byte comes" : "stopped half way");
    ScopedTempDir caseDir;
    ScopedWorkingDir in(caseDir.path());
    installHere(bigRelease(before), false, true);
    publishHere(files);
    damageSegments(alikeSegments());
    const std::string archive = readFile("client.zip");
    // The new archive's directory and tables, as the download hands them
    // over; the installed archive's directory without its tables.
    ArchiveIndex index;
    std::optional<ArchiveIndex> installed(std::in_place);
    {
      FileHandle file;
      std::uint64_t size = 0;
      ASSERT_TRUE(readArchiveIndex("client.zip", &file, &size, &index).ok());
      ASSERT_TRUE(readSegmentTables(file.get(), size, &index).ok());
      ASSERT_TRUE(
          readArchiveIndex("installed.zip", &file, &size, &*installed).ok());
    }
    std::filesystem::remove("client.zip");
    const std::vector<std::string> untouched = allBelow(".");
    out.str("");
    FileHandle file;
    ASSERT_TRUE(openFile("arriving.zip", "wb", &file).ok());
    StagingBehind behind(out);
    StageOptions options;
    options.workers = GetParam();
    options.fileRecordPath = kRecord;
    Arrival* arrival =
        behind.start("arriving.zip", "Tarvon client", "installed.zip", &index,
                     &installed, archive.size(), options);
    ASSERT_NE(arrival, nullptr);
    const size_t upTo = whole ? archive.size() : archive.size() / 2;
    constexpr size_t kPiece = 65536;
    for (size_t done = 0; done < upTo; done += kPiece) {
      const size_t piece = std::min(kPiece, upTo - done);
      ASSERT_EQ(fwrite(archive.data() + done, 1, piece, file.get()), piece);
      ASSERT_EQ(fflush(file.get()), 0);
      arrival->reached(done + piece);
    }
    if (whole) {
      Status status = behind.finish();
      if (status.ok()) status = syncFiles(behind.staged()->tempPaths());
      if (status.ok())
        status =
            commitRelease(behind.staged(), "test", "version.txt", "test\n");
      EXPECT_TRUE(status.ok()) << status.text();
      EXPECT_EQ(out.str(), progress({0, 17, 33, 50, 67, 83}) + kDone);
      EXPECT_TRUE(readTree("Tarvon client") == files);
    } else {
      behind.cancel();
      file.reset();
      std::filesystem::remove("arriving.zip");
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(allBelow("."), untouched);
      EXPECT_TRUE(readFile(kBig) == before);
    }
  }
}

// Whatever stops an update while the workers write, every worker stops,
// the message of the first entry in the archive that failed is printed
// once, and nothing is left behind: the same, whatever the number of
// workers, on a first install too.
TEST_P(ExtractTest, FailuresStopEveryWorker) {
  std::vector<ZipEntry> many;
  for (int i = 0; i < 30; ++i)
    many.push_back(
        {"top/f" + std::to_string(10 + i) + ".bin",
         noise(i % 10 == 5 ? 300000 : 40000, static_cast<std::uint32_t>(i))});
  many.push_back({"top/client.exe", "program"});
  Tree segmented = {{"client.exe", "program"},
                    {"data/big.bin", noise(1000000)}};
  for (int i = 0; i < 20; ++i)
    segmented["data/f" + std::to_string(10 + i)] =
        noise(40000, static_cast<std::uint32_t>(i));
  const std::string big = "Tarvon client/data/big.bin: ";
  struct Case {
    const char* name;
    std::function<void()> craft;  // writes client.zip
    std::string output;           // the start of it, up to the OS's reason
    std::string reason;           // "" for any
    rlim_t fileSizeLimit;         // 0 for none
    const char* locked;           // made unwritable
  } cases[] = {
      {"a CRC error in one entry while others are written",
       [&] {
         writeZip("client.zip", many, /*store=*/true);
         corruptFile("client.zip", many[17].data.substr(20000, 16));
       },
       progressUpTo(31, 17) +
           "\nFailed to inflate file Tarvon client/f27.bin: CRC error",
       "", 0, nullptr},
      {"a full disk", [&] { writeZip("client.zip", many); },
       progressUpTo(31, 5) + "\nFailed to write file Tarvon client/f15.bin: ",
       "File too large", 200000, nullptr},
      {"a full disk under an entry inflated and written by two threads",
       [&] {
         writeZip("client.zip", {{"top/a.txt", "small"},
                                 {"top/big.bin", noise(17 << 20)},
                                 {"top/z.txt", "small"},
                                 {"top/client.exe", "program"}});
       },
       progressUpTo(4, 1) + "\nFailed to write file Tarvon client/big.bin: ",
       "File too large", 200000, nullptr},
      {"an unwritable folder",
       [&] {
         std::vector<ZipEntry> entries = many;
         entries.insert(entries.begin() + 12, {"top/data/x.bin", noise(9)});
         writeZip("client.zip", entries);
       },
       progressUpTo(32, 12) +
           "\nFailed to write file Tarvon client/data/x.bin: ",
       "", 0, "Tarvon client/data"},
      {"a damaged segment",
       [&] {
         publishHere(segmented);
         std::string bytes = readFile("client.zip");
         const SegmentPlaces at =
             segmentPlaces(bytes, findZipEntry(bytes, kSegmentTablesName).data);
         bytes[at.data + decodeFixed64(bytes.data() + at.rows + row(5)) +
               1000] ^= 1;
         writeFile("client.zip", bytes);
       },
       progressUpTo(25, 3) + "\nFailed to inflate file " + big + "CRC error",
       "", 0, nullptr},
      {"a segment table that lies about a CRC",
       [&] {
         publishHere(segmented);
         editRows([](std::string* bytes, const SegmentPlaces& at) {
           (*bytes)[at.rows + row(7) + kRowCrc] ^= 1;
         });
       },
       progressUpTo(25, 3) + "\nFailed to inflate file " + big + "CRC error",
       "", 0, nullptr},
      {"a segment table that lies about where a segment starts",
       [&] {
         publishHere(segmented);
         editRows([](std::string* bytes, const SegmentPlaces& at) {
           (*bytes)[at.rows + row(7)] ^= 4;
         });
       },
       progressUpTo(25, 3) + "\nFailed to inflate file " + big, "", 0, nullptr},
      {"a segment table of the first version that lies about a CRC",
       [&] {
         publishHere(segmented, true);
         editField([](std::string* bytes, size_t field) {
           (*bytes)[field + 9 + 7 * 12 + 8] ^= 1;
         });
       },
       progressUpTo(24, 3) + "\nFailed to inflate file " + big + "CRC error",
       "", 0, nullptr},
  };
  for (const Case& c : cases) {
    for (bool firstInstall : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (firstInstall ? ", first install" : ""));
      ScopedTempDir caseDir;
      ScopedWorkingDir in(caseDir.path());
      c.craft();
      if (c.locked) std::filesystem::create_directories(c.locked);
      std::unique_ptr<ReadOnlyFile> locked;
      if (c.locked) {
        locked = std::make_unique<ReadOnlyFile>(c.locked);
        if (locked->writable()) GTEST_SKIP() << "cannot lock a folder here";
      }
      const std::vector<std::string> before = allBelow(".");
      out.str("");
      {
        std::unique_ptr<FileSizeLimit> limit;
        if (c.fileSizeLimit)
          limit = std::make_unique<FileSizeLimit>(c.fileSizeLimit);
        EXPECT_FALSE(unpack("client.zip", "Tarvon client", out, "", GetParam(),
                            firstInstall));
      }
      const std::string text = out.str();
      EXPECT_EQ(text.substr(0, c.output.size()), c.output);
      const std::string end = "\nAborting extraction.\n";
      ASSERT_GE(text.size(), c.output.size() + end.size());
      EXPECT_EQ(text.substr(text.size() - end.size()), end);
      const std::string reason = text.substr(
          c.output.size(), text.size() - end.size() - c.output.size());
      if (!c.reason.empty()) {
        EXPECT_EQ(reason, c.reason);
      }
      EXPECT_EQ(reason.find('\n'), std::string::npos) << "one message only";
      EXPECT_EQ(allBelow("."), before);
    }
  }
}

// A release whose top folder holds no client.exe could not be started:
// it is refused before anything is written, on a first install too, and
// the installed release stays as it was.
TEST_P(ExtractTest, ReleaseWithoutClientProgramIsRefused) {
  // libzip writes no file for an archive without entries: only the end record.
  const std::string empty = std::string("PK\5\6") + std::string(18, '\0');
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;  // none: the empty archive
  } cases[] = {
      {"an empty archive", {}},
      {"the top folder's content zipped instead of the folder",
       {{"client.exe", "new"}, {"data/", ""}, {"data/a.txt", "new a"}}},
      {"a folder named client.exe",
       {{"top/client.exe/", ""}, {"top/client.exe/x", "x"}}},
      {"client.exe in a folder below the top folder",
       {{"top/bin/client.exe", "new"}}},
      {"a name that differs in case", {{"top/Client.exe", "new"}}},
      {"client.exe beside the top folder",
       {{"top/a.txt", "new a"}, {"client.exe", "new"}}},
      {"client.exe in a second top folder",
       {{"top/a.txt", "new a"}, {"other/client.exe", "new"}}},
  };
  for (const Case& c : cases) {
    for (bool firstInstall : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (firstInstall ? ", first install" : ""));
      ScopedTempDir caseDir;
      ScopedWorkingDir in(caseDir.path());
      if (!firstInstall) {
        writeZip("installed.zip",
                 {{"top/client.exe", "installed"}, {"top/data/a.txt", "a"}});
        ASSERT_TRUE(unpackHere("installed.zip"));
      }
      if (c.entries.empty())
        writeFile("client.zip", empty);
      else
        writeZip("client.zip", c.entries);
      const std::vector<std::string> before = allBelow(".");
      const Tree installed = firstInstall ? Tree() : readTree("Tarvon client");
      out.str("");
      EXPECT_FALSE(unpack("client.zip", "Tarvon client", out,
                          firstInstall ? "" : "installed.zip", GetParam(),
                          firstInstall));
      EXPECT_EQ(out.str(),
                "Update refused: the release holds no client.exe in its top "
                "folder\n");
      EXPECT_EQ(allBelow("."), before);
      if (!firstInstall) {
        EXPECT_EQ(readTree("Tarvon client"), installed);
      }
    }
  }
}

// Collects what a decoding hands on, or fails every write, or gives up.
class TestSink : public DecodeSink {
 public:
  enum class Mode { kCollect, kFailWrites, kGiveUp };
  explicit TestSink(Mode mode) : mode_(mode) {}
  Status write(std::uint64_t offset, const unsigned char* data,
               size_t size) override {
    ++writes;
    if (std::this_thread::get_id() != caller_) elsewhere = true;
    if (mode_ == Mode::kFailWrites) return Status::failed("disk full");
    if (offset != next) return Status::failed("out of order");
    bytes.append(reinterpret_cast<const char*>(data), size);
    next += size;
    return Status();
  }
  bool givenUp() const override { return mode_ == Mode::kGiveUp; }

  std::uint64_t next = 0;  // the offset the next write must have
  std::string bytes;
  int writes = 0;
  bool elsewhere = false;  // written from another thread than the caller's

 private:
  const Mode mode_;
  const std::thread::id caller_ = std::this_thread::get_id();
};

// Every way of decoding (one call, zlib's stream, the stream with a second
// thread writing, a stored copy) hands on the entry's bytes in order at the
// range's offset, checks them, and tells a failure of the sink from one of
// the data: "Failed to write file" and "Failed to inflate file" hang on it.
TEST(DecodeTest, SinkFailuresAreToldApartFromBadData) {
  struct Case {
    const char* name;
    std::string content;
    bool store;
    bool writeBehind;
  } cases[] = {
      {"within the buffers", noise(70000), false, false},
      {"beyond the buffers, as a stream", noise(kCopyBufferSize * 3), false,
       false},
      {"a long stream, written by a second thread", noise(17 << 20), false,
       true},
      {"stored", noise(kCopyBufferSize * 5 / 2), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path = dir.path() + "/client.zip";
    writeZip(path, {{"top/x.bin", c.content}}, c.store);
    FileHandle file;
    std::uint64_t size = 0;
    ArchiveIndex index;
    ASSERT_TRUE(readArchiveIndex(path, &file, &size, &index).ok());
    const ArchiveEntry& entry = index.entries.at(0);
    std::uint64_t dataOffset = 0;
    ASSERT_TRUE(entryDataOffset(file.get(), size, entry, &dataOffset).ok());
    Decoder decoder(file.get(), c.writeBehind);
    DecodeRange range = entryRange(entry, dataOffset);
    range.outputOffset = 1000;  // as a segment's

    TestSink collect(TestSink::Mode::kCollect);
    collect.next = range.outputOffset;
    Decoded decoded = decoder.decode(range, &collect);
    EXPECT_TRUE(decoded.ok()) << decoded.status().text();
    EXPECT_TRUE(collect.bytes == c.content);
    EXPECT_EQ(collect.elsewhere, c.writeBehind);

    TestSink failing(TestSink::Mode::kFailWrites);
    decoded = decoder.decode(range, &failing);
    EXPECT_TRUE(decoded.inSink());
    EXPECT_EQ(decoded.within("inflate", "write").text(), "write: disk full");

    DecodeRange wrongCrc = range;
    wrongCrc.crc ^= 1;
    TestSink checked(TestSink::Mode::kCollect);
    checked.next = range.outputOffset;
    decoded = decoder.decode(wrongCrc, &checked);
    EXPECT_FALSE(decoded.inSink());
    EXPECT_EQ(decoded.within("inflate", "write").text(), "inflate: CRC error");

    TestSink givingUp(TestSink::Mode::kGiveUp);
    EXPECT_FALSE(decoder.decode(range, &givingUp).ok());
    EXPECT_EQ(givingUp.writes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, ExtractTest, testing::Values(1u, 2u, 8u));

}  // namespace
}  // namespace launcher
