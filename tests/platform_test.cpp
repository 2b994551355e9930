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
  FileLock first, second;
  Status status = first.acquire(lockPath, false);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(second.acquire(lockPath, false).kind(), Status::Kind::kBusy);

  // A waiting acquire returns once the holder lets go.
  std::thread holder([&first] {
    std::this_thread::sleep_for(milliseconds(300));
    first.release();
  });
  auto start = std::chrono::steady_clock::now();
  status = second.acquire(lockPath, true);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  holder.join();
  EXPECT_EQ(first.acquire(lockPath, false).kind(), Status::Kind::kBusy);
  second.release();
  status = first.acquire(lockPath, false);
  EXPECT_TRUE(status.ok()) << status.text();
}

TEST_F(PlatformTest, LockInAMissingFolderFails) {
  FileLock lock;
  Status status = lock.acquire(path("missing/launcher.lock"), false);
  EXPECT_EQ(status.kind(), Status::Kind::kFailed);
  EXPECT_FALSE(status.text().empty());
}

TEST_F(PlatformTest, ListsFilesAndFolders) {
  touch("file.txt");
  fs::create_directory(dir / "folder");
  std::vector<DirectoryEntry> entries;
  Status status = listDirectory(path(""), &entries);
  ASSERT_TRUE(status.ok()) << status.text();
  std::map<std::string, bool> seen;
  for (const DirectoryEntry& entry : entries) seen[entry.name] = entry.isFolder;
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"file.txt", false},
                                               {"folder", true}}));
  status = listDirectory(path("missing"), &entries);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.text().empty());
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
    Status status = fileInfo(path(c.name), &info);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.size, c.size);
  }
  std::error_code ec;
  fs::create_symlink("file.bin", dir / "link", ec);
  if (!ec) {
    FileInfo info;
    Status status = fileInfo(path("link"), &info);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(info.kind, FileKind::kOther);
  }
}

// However a place is named, its absolute path is the same text, with "/"
// between plain components.
TEST_F(PlatformTest, AbsolutePathsNameOnePlaceAlike) {
  fs::create_directories(dir / "folder" / "sub");
  std::string expected;
  Status status = absolutePath(path("folder"), &expected);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(expected.substr(expected.size() - 7), "/folder");
  for (const char* name : {"folder/", "folder/./sub/..", "folder//sub/../",
                           "missing/../folder", "folder/sub/../../folder"}) {
    SCOPED_TRACE(name);
    std::string absolute;
    status = absolutePath(path(name), &absolute);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(absolute, expected);
  }
  std::string missing;
  status = absolutePath(path("folder/new/./deeper"), &missing);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(missing, expected + "/new/deeper");
}

// A file kept aside can be put back over whatever replaced it.
TEST_F(PlatformTest, KeepsAFileAsideAndPutsItBack) {
  std::ofstream(dir / "file.txt", std::ios::binary) << "old";
  std::ofstream(dir / "new.txt", std::ios::binary) << "new";
  Status status = keepAside(path("file.txt"), path("spare"));
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(keepAside(path("new.txt"), path("spare")).kind(),
            Status::Kind::kExists);
  status = replaceFile(path("new.txt"), path("file.txt"));
  ASSERT_TRUE(status.ok()) << status.text();
  status = replaceFile(path("spare"), path("file.txt"));
  ASSERT_TRUE(status.ok()) << status.text();
  std::ifstream back(dir / "file.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "old");
  EXPECT_FALSE(fs::exists(dir / "spare"));
}

// Only the names TempFile makes go; the rest of a client folder stays.
TEST_F(PlatformTest, RemovesLeftoverTemporaryFiles) {
  fs::create_directories(dir / "client" / "data" / "deep");
  const std::vector<std::string> leftovers = {
      "client/~launcher-0123456789abcdef.tmp",
      "client/data/deep/~launcher-ffffffffffffffff.tmp"};
  const std::vector<std::string> kept = {
      "client/client.exe",
      "client/save.tmp",
      "client/client.exe.0123abcd.tmp",
      "client/data/~launcher-0123456789abcde.tmp",
      "client/data/~launcher-0123456789ABCDEF.tmp",
      "client/data/~launcher-0123456789abcdef.tmp.bak",
      "client/data/~launcher-0123456789abcdef.old",
      "client/data/deep/launcher-0123456789abcdef.tmp"};
  for (const auto& name : leftovers) touch(name);
  for (const auto& name : kept) touch(name);

  std::vector<std::string> failed;
  removeOwnFiles(path("client"), "tmp", true, &failed);
  EXPECT_EQ(failed, std::vector<std::string>{});
  for (const auto& name : leftovers)
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  Status status =
      syncFiles({path("client/client.exe"), path("client/save.tmp")});
  EXPECT_TRUE(status.ok()) << status.text();
}

}  // namespace
}  // namespace launcher
