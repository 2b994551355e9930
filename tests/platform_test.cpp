// The parts of the platform layer that the update's safety rests on: the
// update lock, folder listings, and removing what a killed run left. Built
// into the Linux and the Windows test binaries alike.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files.h"
#include "platform.h"
#include "support_common.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class PlatformTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const {
    return (dir / name).generic_u8string();
  }
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }

  testing_support::ScopedTempDir temp;
  const fs::path dir = fs::u8path(temp.path());
};

TEST_F(PlatformTest, LockIsExclusiveUntilReleased) {
  const std::string lockPath = path("launcher.lock");
  std::string err;
  bool busy = true;
  FileLock first, second;
  ASSERT_TRUE(first.acquire(lockPath, false, &busy, &err)) << err;
  EXPECT_FALSE(busy);
  EXPECT_FALSE(second.acquire(lockPath, false, &busy, &err));
  EXPECT_TRUE(busy);

  // A waiting acquire returns once the holder lets go.
  std::thread holder([&first] {
    std::this_thread::sleep_for(milliseconds(300));
    first.release();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(second.acquire(lockPath, true, &busy, &err)) << err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  holder.join();
  EXPECT_FALSE(first.acquire(lockPath, false, &busy, &err));
  EXPECT_TRUE(busy);
  second.release();
  EXPECT_TRUE(first.acquire(lockPath, false, &busy, &err)) << err;
}

TEST_F(PlatformTest, LockInAMissingFolderFails) {
  FileLock lock;
  std::string err;
  bool busy = true;
  EXPECT_FALSE(lock.acquire(path("missing/launcher.lock"), false, &busy, &err));
  EXPECT_FALSE(busy);
  EXPECT_FALSE(err.empty());
}

TEST_F(PlatformTest, ListsFilesAndFolders) {
  touch("file.txt");
  fs::create_directory(dir / "folder");
  std::vector<DirectoryEntry> entries;
  std::string err;
  ASSERT_TRUE(listDirectory(path(""), &entries, &err)) << err;
  std::map<std::string, bool> seen;
  for (const DirectoryEntry& entry : entries) seen[entry.name] = entry.isFolder;
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"file.txt", false},
                                               {"folder", true}}));
  EXPECT_FALSE(listDirectory(path("missing"), &entries, &err));
  EXPECT_FALSE(err.empty());
}

TEST_F(PlatformTest, TellsWhatStandsAtAPath) {
  std::ofstream(dir / "file.bin", std::ios::binary) << std::string(1234, 'x');
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    FileKind kind;
    std::uint64_t size;
  } cases[] = {{"file.bin", FileKind::kFile, 1234},
               {"folder", FileKind::kFolder, 0},
               {"missing", FileKind::kMissing, 0},
               {"missing/below", FileKind::kMissing, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo info;
    std::string err;
    ASSERT_TRUE(fileInfo(path(c.name), &info, &err)) << err;
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.size, c.size);
  }
  std::error_code ec;
  fs::create_symlink("file.bin", dir / "link", ec);
  if (!ec) {
    FileInfo info;
    std::string err;
    ASSERT_TRUE(fileInfo(path("link"), &info, &err)) << err;
    EXPECT_EQ(info.kind, FileKind::kOther);
  }
}

// However a place is named, its absolute path is the same text, with "/"
// between plain components.
TEST_F(PlatformTest, AbsolutePathsNameOnePlaceAlike) {
  fs::create_directories(dir / "folder" / "sub");
  std::string expected, err;
  ASSERT_TRUE(absolutePath(path("folder"), &expected, &err)) << err;
  EXPECT_EQ(expected.substr(expected.size() - 7), "/folder");
  for (const char* name : {"folder/", "folder/./sub/..", "folder//sub/../",
                           "missing/../folder", "folder/sub/../../folder"}) {
    SCOPED_TRACE(name);
    std::string absolute;
    ASSERT_TRUE(absolutePath(path(name), &absolute, &err)) << err;
    EXPECT_EQ(absolute, expected);
  }
  std::string missing;
  ASSERT_TRUE(absolutePath(path("folder/new/./deeper"), &missing, &err)) << err;
  EXPECT_EQ(missing, expected + "/new/deeper");
}

// Only the names TempFile makes go; the rest of a client folder stays.
TEST_F(PlatformTest, RemovesLeftoverTemporaryFiles) {
  fs::create_directories(dir / "client" / "data" / "deep");
  const std::vector<std::string> leftovers = {
      "client/client.exe.0123abcd.tmp", "client/data/deep/x.pak.ffffffff.tmp"};
  const std::vector<std::string> kept = {
      "client/client.exe",        "client/save.tmp",
      "client/data/a.1234567.tmp", "client/data/b.0123ABCD.tmp",
      "client/data/c.0123abcd.tmp.bak", "client/data/deep/d.0123abcdz.tmp",
      "client/data/.00000000.tmp"};
  for (const auto& name : leftovers) touch(name);
  for (const auto& name : kept) touch(name);

  std::vector<std::string> failed;
  removeTempFiles(path("client"), true, &failed);
  EXPECT_EQ(failed, std::vector<std::string>{});
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  std::string err;
  EXPECT_TRUE(syncFolder(path("client"), &err)) << err;
}

}  // namespace
}  // namespace launcher
