#include "filerecord.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "change.h"
#include "coding.h"
#include "commit.h"
#include "platform.h"
#include "support_common.h"

namespace launcher {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr std::int64_t kMs = 1000 * 1000;  // ns
constexpr std::int64_t kSecond = 1000 * kMs;

// A record of a few files, with names and values at their edges.
FileRecord sample() {
  FileRecord record;
  record.add("data/b.bin", 0xDEADBEEF, {7, 1700000000123456789, 42, 2049},
             true);
  record.add("client.exe", 1, {0, -5, 0, 0}, false);
  record.add("odd \xff\x01 name", 0xFFFFFFFF, {~0ull, INT64_MAX, ~0ull, ~0ull},
             true);
  record.add("data/b.bin", 2, {8, 3 * kSecond + 1, 43, 2049}, false);
  record.sort();
  return record;
}

// The record's bytes with their CRC-32 after them: what a writer of a
// damaged record that still passes the check would leave.
std::string sealed(std::string body) {
  putFixed32(&body, static_cast<std::uint32_t>(
                        libdeflate_crc32(0, body.data(), body.size())));
  return body;
}

// One file's encoding, as encodeFileRecord writes it.
std::string fileBytes(const std::string& name, unsigned char trusted = 1) {
  std::string out;
  putFixed32(&out, static_cast<std::uint32_t>(name.size()));
  out += name;
  putFixed64(&out, 5);   // size
  putFixed32(&out, 9);   // CRC-32
  putFixed64(&out, 10);  // modified
  putFixed64(&out, 11);  // inode
  putFixed64(&out, 12);  // device
  out.push_back(static_cast<char>(trusted));
  return out;
}

std::string recordOf(const std::vector<std::string>& files,
                     std::uint64_t count) {
  std::string body = "launcher-files-v1\n";
  putFixed64(&body, count);
  for (const std::string& file : files) body += file;
  return sealed(body);
}

TEST(FileRecordTest, RoundTrip) {
  const FileRecord record = sample();
  // Sorted by name; of the two of one name, the one added last.
  ASSERT_EQ(record.files().size(), 3u);
  EXPECT_EQ(record.name(record.files()[0]), "client.exe");
  EXPECT_EQ(record.name(record.files()[1]), "data/b.bin");
  EXPECT_EQ(record.files()[1].crc, 2u);
  EXPECT_FALSE(record.files()[1].trusted);

  FileRecord read;
  ASSERT_TRUE(decodeFileRecord(encodeFileRecord(record), &read));
  ASSERT_EQ(read.files().size(), record.files().size());
  for (size_t i = 0; i < read.files().size(); ++i) {
    SCOPED_TRACE(record.name(record.files()[i]));
    const FileRecord::File& a = read.files()[i];
    const FileRecord::File& b = record.files()[i];
    EXPECT_EQ(read.name(a), record.name(b));
    EXPECT_EQ(a.crc, b.crc);
    EXPECT_TRUE(a.stamp == b.stamp);
    EXPECT_EQ(a.trusted, b.trusted);
  }
  EXPECT_EQ(encodeFileRecord(read), encodeFileRecord(record));
  EXPECT_NE(read.find("client.exe"), nullptr);
  EXPECT_EQ(read.find("client.ex"), nullptr);
  EXPECT_EQ(read.find("data"), nullptr);

  FileRecord none;
  ASSERT_TRUE(decodeFileRecord(encodeFileRecord(FileRecord()), &none));
  EXPECT_TRUE(none.empty());
}

// A record that is not exactly what encodeFileRecord writes counts as
// missing, and the record given is left as it was.
TEST(FileRecordTest, DamageCountsAsMissing) {
  const std::string good = encodeFileRecord(sample());
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"another header", sealed("launcher-files-v2\n" + good.substr(18, 8))},
      {"a byte more", good + "x"},
      {"a byte more inside the seal",
       sealed(good.substr(0, good.size() - 4) + "x")},
      {"a count beyond the files", recordOf({fileBytes("a")}, 2)},
      {"a count below the files",
       recordOf({fileBytes("a"), fileBytes("b")}, 1)},
      {"a huge count", recordOf({fileBytes("a")}, ~0ull)},
      {"names out of order", recordOf({fileBytes("b"), fileBytes("a")}, 2)},
      {"a name twice", recordOf({fileBytes("a"), fileBytes("a")}, 2)},
      {"an empty name", recordOf({fileBytes("")}, 1)},
      {"trusted neither 0 nor 1", recordOf({fileBytes("a", 2)}, 1)},
  };
  for (size_t size = 0; size < good.size(); ++size)
    cases.push_back({"cut to " + std::to_string(size), good.substr(0, size)});
  for (size_t at = 0; at < good.size(); ++at) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    cases.push_back({"byte " + std::to_string(at) + " flipped", flipped});
  }
  // The hand-made encoding is the real one: the same bytes decode.
  FileRecord handMade;
  ASSERT_TRUE(decodeFileRecord(recordOf({fileBytes("a")}, 1), &handMade));
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    FileRecord record = sample();
    EXPECT_FALSE(decodeFileRecord(bytes, &record));
    EXPECT_EQ(encodeFileRecord(record), good);
  }
}

// The record vouches only for a trusted file listed with the entry's size
// and CRC-32; whether the file is still the one recorded, its stamp tells.
TEST(FileRecordTest, VouchesOnlyForTrustedFilesOfTheEntry) {
  FileRecord record;
  record.add("a.txt", 0xAB, {100, 5 * kSecond + 7, 12, 34}, true);
  record.add("untrusted.txt", 0xAB, {100, 5 * kSecond + 7, 12, 34}, false);
  record.sort();
  const struct {
    const char* name;
    std::string file;
    std::uint64_t size;
    std::uint32_t crc;
    bool vouched;
  } cases[] = {
      {"listed alike", "a.txt", 100, 0xAB, true},
      {"recorded untrusted", "untrusted.txt", 100, 0xAB, false},
      {"not recorded", "b.txt", 100, 0xAB, false},
      {"another CRC in the entry", "a.txt", 100, 0xAC, false},
      {"another size in the entry", "a.txt", 101, 0xAB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileRecord::File* file = record.vouchedFile(c.file, c.size, c.crc);
    EXPECT_EQ(file != nullptr, c.vouched);
    if (file) {
      EXPECT_TRUE(file->stamp == (FileStamp{100, 5 * kSecond + 7, 12, 34}));
    }
  }
  const FileStamp stamp{100, 5 * kSecond + 7, 12, 34};
  for (FileStamp other : {FileStamp{101, stamp.modified, 12, 34},
                          FileStamp{100, stamp.modified + 1, 12, 34},
                          FileStamp{100, stamp.modified, 13, 34},
                          FileStamp{100, stamp.modified, 12, 35}})
    EXPECT_FALSE(other == stamp);
}

TEST(FileRecordTest, RecentTimesAreNotTrusted) {
  const std::int64_t now = 1700000000 * kSecond + 500 * kMs + 3;
  const struct {
    const char* name;
    std::int64_t modified;
    bool trusted;
  } cases[] = {
      {"just now", now, false},
      {"19 ms before", now - 19 * kMs, false},
      {"20 ms before", now - 20 * kMs, true},
      {"an hour before", now - 3600 * kSecond, true},
      {"in the future", now + kSecond, false},
      {"whole seconds, 1 s before", 1700000000 * kSecond - kSecond, false},
      {"whole seconds, 3 s before", 1700000000 * kSecond - 3 * kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trustedStamp(c.modified, now), c.trusted);
  }
}

// The stamps come from the file system itself: what a write, a rename and
// a change of time do to them.
TEST(FileRecordTest, StampsOfRealFiles) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/a.txt";
  const std::int64_t before = fileClockNow();
  writeFile(path, "twelve bytes");
  FileStamp stamp;
  bool trusted = true;
  ASSERT_TRUE(takeStamp(path, &stamp, &trusted));
  EXPECT_EQ(stamp.size, 12u);
  // The file system's clock may lag a tick behind the launcher's.
  EXPECT_GE(stamp.modified, before - 50 * kMs);
  EXPECT_LE(stamp.modified, fileClockNow());
  EXPECT_FALSE(trusted) << "written just now";

  const auto anHourAgo = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, anHourAgo);
  FileStamp old;
  ASSERT_TRUE(takeStamp(path, &old, &trusted));
  EXPECT_TRUE(trusted);
  // Some C runtimes (mingw's) set whole seconds.
  EXPECT_NEAR(static_cast<double>(stamp.modified - old.modified),
              3600.0 * kSecond, 1.0 * kSecond);

  // Renamed, it is the same file.
  const std::string moved = dir.path() + "/b.txt";
  fs::rename(path, moved);
  FileStamp renamed;
  ASSERT_TRUE(takeStamp(moved, &renamed, &trusted));
  EXPECT_TRUE(renamed == old);

  // Another file of the same size and time is another file, where the
  // system tells files apart.
  writeFile(path, "twelve bytez");
  fs::last_write_time(path, anHourAgo);
  FileStamp other;
  ASSERT_TRUE(takeStamp(path, &other, &trusted));
  EXPECT_EQ(other.size, old.size);
  EXPECT_EQ(other.modified, old.modified);
  if (hasUnixPermissions()) {
    EXPECT_NE(other.inode, old.inode);
  } else {
    EXPECT_EQ(other.inode, 0u);
    EXPECT_EQ(other.device, 0u);
  }

  EXPECT_FALSE(takeStamp(dir.path() + "/missing", &other, &trusted));
  EXPECT_FALSE(takeStamp(dir.path(), &other, &trusted));
}

// A record larger than what is read of it at a time, with a name longer
// than that, reads back from its file as it was written; cut short, it is
// none.
TEST(FileRecordTest, LargeRecordReadsFromItsFile) {
  ScopedTempDir dir;
  FileRecord record;
  for (int i = 0; i < 5000; ++i)
    record.add("data/folder " + std::to_string(i % 7) + "/file " +
                   std::to_string(i) + ".bin",
               static_cast<std::uint32_t>(i), {std::uint64_t(i), i * kMs, 7, 8},
               i % 2 == 0);
  record.add(std::string(100000, 'x'), 1, {1, 2, 3, 4}, true);
  record.sort();
  const std::string path = dir.path() + "/" + kFileRecordName;
  const std::string bytes = encodeFileRecord(record);
  ASSERT_GT(bytes.size(), 256u << 10);
  writeFile(path, bytes);
  FileRecord read;
  ASSERT_TRUE(readFileRecord(path, &read));
  EXPECT_EQ(encodeFileRecord(read), bytes);
  for (size_t cut : {size_t{1}, size_t{5}, bytes.size() / 2}) {
    SCOPED_TRACE(cut);
    writeFile(path, bytes.substr(0, bytes.size() - cut));
    EXPECT_FALSE(readFileRecord(path, &read));
  }
}

// The record changes exactly when the record of the version does.
TEST(FileRecordTest, ReplacedWithTheRecord) {
  ScopedTempDir dir;
  ScopedWorkingDir cwd(dir.path());
  writeFile("version.txt", "1.3\n");
  FileRecord old;
  old.add("old.txt", 1, {1, 2, 3, 4}, true);
  old.sort();
  writeFile(kFileRecordName, encodeFileRecord(old));
  const FileRecord updated = sample();
  {
    // Staged but never committed: its temporary file goes.
    StagedRelease staged;
    Status status = stageFileRecord(updated, kFileRecordName, &staged);
    ASSERT_TRUE(status.ok()) << status.text();
    ASSERT_EQ(staged.changes.size(), 1u);
    EXPECT_EQ(readFile(tempPath(staged.changes[0])), encodeFileRecord(updated));
  }
  EXPECT_EQ(readFile(kFileRecordName), encodeFileRecord(old));
  EXPECT_EQ(listDir("."),
            (std::vector<std::string>{kFileRecordName, "version.txt"}));
  {
    StagedRelease staged;
    ASSERT_TRUE(stageFileRecord(updated, kFileRecordName, &staged).ok());
    Status status = commitRelease(&staged, "1.4", "version.txt", "1.4\n");
    ASSERT_TRUE(status.ok()) << status.text();
  }
  FileRecord read;
  ASSERT_TRUE(readFileRecord(kFileRecordName, &read));
  EXPECT_EQ(encodeFileRecord(read), encodeFileRecord(updated));
  EXPECT_EQ(listDir("."),
            (std::vector<std::string>{kFileRecordName, "version.txt"}));
  EXPECT_FALSE(readFileRecord("missing", &read));
}

}  // namespace
}  // namespace launcher
