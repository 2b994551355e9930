/*
 * Checks the estimate of what an update will write, the margin and message built on it, and
 * finally the check against a real volume. The estimate is tested on hand-made archive indexes, so
 * no archive is read or written. Expected sizes are given relative to the launcher's own share,
 * which is measured with the same function on an index whose sizes are zeroed. The cases therefore
 * pin down the file data alone, counted in blocks of 4096 bytes.
 */
#include "diskspace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "platform.h"
#include "support_common.h"
#include "zipreader.h"

namespace launcher {
namespace {

using namespace testing_support;

// Sums too large for 64 bits are expected to stop here; wrapping round would turn a huge need into
// a small one that seems to fit.
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

struct Listed {
  std::string name;
  std::uint64_t size;
  std::uint32_t crc;
};

ArchiveIndex indexOf(const std::vector<Listed>& files) {
  ArchiveIndex index;
  for (const Listed& file : files) {
    ArchiveEntry entry;
    // Read before the name is appended, so it is where this name starts: after "client-1.3/", 11
    // bytes long, the second entry gets 11.
    entry.nameAt = static_cast<std::uint32_t>(index.names.size());
    entry.nameSize = static_cast<std::uint32_t>(file.name.size());
    entry.size = file.size;
    entry.crc = file.crc;
    index.names += file.name;
    index.entries.push_back(entry);
  }
  return index;
}

// What the launcher's own files take for `index`: its fixed part and a
// share per entry, whatever the entries hold.
std::uint64_t ownBytes(const ArchiveIndex& index) {
  ArchiveIndex empty = index;
  // Empty files take no blocks, so only the cost of having the entries remains; their number and
  // names must stay as they were.
  for (ArchiveEntry& entry : empty.entries) entry.size = 0;
  return bytesToStage(empty, nullptr);
}

TEST(DiskSpaceTest, CountsWhatStagingWrites) {
  // Names are matched below the top folder, so 1.3 and 1.4 can be compared. crc.bin and size.bin
  // each differ from the new release in one property only.
  const ArchiveIndex installed = indexOf({{"client-1.3/", 0, 0},
                                          {"client-1.3/client.exe", 5000, 1},
                                          {"client-1.3/same.bin", 10000, 2},
                                          {"client-1.3/crc.bin", 10000, 3},
                                          {"client-1.3/size.bin", 10000, 4}});
  const struct {
    const char* name;
    std::vector<Listed> entries;
    // Each file is rounded up by itself: 10000 and 10001 bytes both take three blocks, 1 byte
    // takes one and 0 bytes none.
    std::uint64_t written;  // beyond the launcher's own files
  } cases[] = {
      {"alike below another top folder: nothing",
       {{"client-1.4/", 0, 0},
        {"client-1.4/client.exe", 5000, 1},
        {"client-1.4/same.bin", 10000, 2}},
       0},
      {"another CRC-32 or size: in whole blocks",
       {{"client-1.4/crc.bin", 10000, 33}, {"client-1.4/size.bin", 10001, 4}},
       3 * 4096 + 3 * 4096},
      {"new, and empty",
       {{"client-1.4/new.bin", 1, 9}, {"client-1.4/empty", 0, 0}},
       4096},
      {"folders and entries outside the top folder: nothing",
       {{"client-1.4/client.exe", 5000, 1},
        {"client-1.4/data/", 0, 0},
        {"elsewhere/big.bin", 1 << 30, 5}},
       0},
      {"a declared petabyte, and more than any sum",
       {{"client-1.4/huge.pak", 1000000000000000ull, 6},
        {"client-1.4/more.pak", kMost, 7}},
       kMost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchiveIndex index = indexOf(c.entries);
    const std::uint64_t own = ownBytes(index);
    // kMost marks the case that saturates; adding `own` to it would wrap in the test itself.
    const std::uint64_t expected = c.written == kMost ? kMost : own + c.written;
    EXPECT_EQ(bytesToStage(index, &installed), expected);
    EXPECT_GT(own, 0u);
  }
  // With nothing installed, every file is written.
  const ArchiveIndex first = indexOf(
      {{"client-1.4/client.exe", 5000, 1}, {"client-1.4/same.bin", 10000, 2}});
  EXPECT_EQ(bytesToStage(first, nullptr),
            ownBytes(first) + 2 * 4096 + 3 * 4096);
  // The archive's bytes come on top; without the directory, only the
  // launcher's own files are known.
  EXPECT_EQ(updateBytes(1000, &first, nullptr),
            1000 + bytesToStage(first, nullptr));
  EXPECT_GT(updateBytes(1000, nullptr, nullptr), 1000u);
  EXPECT_EQ(updateBytes(kMost, &first, nullptr), kMost);
}

TEST(DiskSpaceTest, SpareAndMessage) {
  EXPECT_EQ(withSpare(0), kLeastSpareBytes);
  EXPECT_EQ(withSpare(1000), 1000 + kLeastSpareBytes);
  // A hundredth is added here, 100,000,000 on 10,000,000,000; for the small needs above, the fixed
  // minimum applies instead.
  EXPECT_EQ(withSpare(10000000000ull), 10100000000ull);
  EXPECT_EQ(withSpare(kMost - 1), kMost);
  const struct {
    // In millions of bytes, the need rounds up and the free space down: 311000001 shows as 312,
    // 120999999 as 120.
    std::uint64_t need, free;
    const char* text;
  } cases[] = {
      {312000000, 120000000,
       "Not enough disk space for the update: it needs 312 MB, 120 MB are "
       "free"},
      {311000001, 120999999,
       "Not enough disk space for the update: it needs 312 MB, 120 MB are "
       "free"},
      {1, 0,
       "Not enough disk space for the update: it needs 1 MB, 0 MB are free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(notEnoughSpaceText(c.need, c.free), c.text);
  }
}

// Against the real volume of a real folder, free space being whatever it
// is at the moment.
TEST(DiskSpaceTest, ChecksTheRealVolume) {
  ScopedTempDir dir;
  std::uint64_t free = 0;
  Status status = freeDiskSpace(dir.path(), &free);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_GT(free, 0u);
  EXPECT_FALSE(freeDiskSpace(dir.path() + "/missing/deeper", &free).ok());

  ScopedWorkingDir cwd(dir.path());
  // The client folder does not exist yet, as before a first install, and the check must still find
  // its volume.
  EXPECT_TRUE(checkDiskSpace("Tarvon client", 0).ok());
  for (const char* clientDir : {"Tarvon client", "."}) {
    SCOPED_TRACE(clientDir);
    // Half the maximum is beyond any real volume, yet leaves room to add a margin without reaching
    // the ceiling.
    status = checkDiskSpace(clientDir, kMost / 2);
    EXPECT_EQ(status.kind(), Status::Kind::kRefused);
    static const std::regex text(
        "Not enough disk space for the update: it needs [0-9]+ MB, [0-9]+ MB "
        "are free");
    EXPECT_TRUE(std::regex_match(status.text(), text)) << status.text();
  }
}

}  // namespace
}  // namespace launcher
