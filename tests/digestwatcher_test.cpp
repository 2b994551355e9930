#include "digestwatcher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "coding.h"
#include "partial.h"
#include "support_common.h"
#include "zipreader.h"

namespace launcher {
namespace {

using namespace testing_support;

constexpr std::size_t kSlice = DigestWatcher::kSliceSize;

// Data whose covered part is `covered` bytes, closed by an end record with a
// comment of `commentSize` bytes: all that the watcher looks for.
std::string archiveOf(std::size_t covered, std::size_t commentSize) {
  std::string bytes = noise(covered - kZipEndSize);
  putFixed32(&bytes, kZipEndSignature);
  bytes += std::string(16, '\0');
  putFixed16(&bytes, static_cast<std::uint16_t>(commentSize));
  return bytes + noise(commentSize, 7);
}

// The tree digest computed the plain way, over bytes in memory.
Sha512Digest treeOf(const std::string& covered) {
  std::string digests;
  for (std::size_t at = 0; at < covered.size(); at += kSlice) {
    unsigned char digest[crypto_hash_sha512_BYTES];
    const std::size_t size = std::min(kSlice, covered.size() - at);
    crypto_hash_sha512(
        digest, reinterpret_cast<const unsigned char*>(covered.data() + at),
        size);
    digests.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  Sha512Digest tree;
  crypto_hash_sha512(tree.data(),
                     reinterpret_cast<const unsigned char*>(digests.data()),
                     digests.size());
  return tree;
}

class DigestWatcherTest : public testing::Test {
 protected:
  std::string path() const { return dir.path() + "/client.zip.partial"; }

  // Writes `bytes` from `from` on through a download, in pieces of `piece`
  // bytes; every second piece is copied by the OS from a file holding the
  // same bytes when `copy` says so.
  void download(PartialDownload* partial, const std::string& bytes,
                std::size_t from, std::size_t piece, bool copy) {
    const std::string source = dir.path() + "/source";
    writeFile(source, bytes);
    FileHandle kept;
    ASSERT_TRUE(openFile(source, "rb", &kept).ok());
    ASSERT_TRUE(partial->open(from).ok());
    bool copied = false;
    for (std::size_t at = from; at < bytes.size(); at += piece) {
      const std::size_t size = std::min(piece, bytes.size() - at);
      copied = copy && !copied;
      Status status = copied ? partial->copy(kept.get(), at, size)
                             : partial->write(bytes.data() + at, size);
      ASSERT_TRUE(status.ok()) << status.text();
    }
    ASSERT_TRUE(partial->close().ok());
  }

  // Checks what `watcher` gives for `bytes` against the plain computation.
  void expectDigestOf(DigestWatcher* watcher, const std::string& bytes,
                      std::size_t commentSize) {
    std::uint64_t length = 0;
    Sha512Digest tree;
    std::string comment;
    Status status = watcher->finish(&length, &tree, &comment);
    ASSERT_TRUE(status.ok()) << status.text();
    const std::size_t covered = bytes.size() - commentSize;
    EXPECT_EQ(length, covered);
    EXPECT_TRUE(tree == treeOf(bytes.substr(0, covered)));
    EXPECT_EQ(comment, bytes.substr(covered));
  }

  ScopedTempDir dir;
};

// Whatever the lengths around slice boundaries, the comment (up to the
// longest, reaching back over a boundary), the pieces, the copies and the
// workers, the tree digest is the plain one.
TEST_F(DigestWatcherTest, TreeDigestIsThatOfTheSlicesInOrder) {
  struct Case {
    const char* name;
    std::size_t covered, comment, piece;
    bool copy;
    unsigned workers;
  } cases[] = {
      {"shorter than a slice", 1000, 0, 7, false, 4},
      {"a slice less a byte", kSlice - 1, 22, 4096, false, 4},
      {"one slice", kSlice, 22, kSlice, false, 4},
      {"a slice and a byte", kSlice + 1, 22, kSlice + 1, true, 4},
      {"the longest comment over a boundary", kSlice - 100, 65535, 16384, true,
       4},
      {"the longest comment after a boundary", 2 * kSlice, 65535, 16384, false,
       4},
      {"several slices, one worker", 5 * kSlice + 12345, 100, 65536, true, 1},
      {"several slices, small odd pieces", 5 * kSlice + 12345, 100, 7919, false,
       16},
      {"several slices in one piece", 9 * kSlice + 3, 300, 20 * kSlice, false,
       16},
      {"several slices, copied and written", 9 * kSlice + 3, 300,
       kSlice / 2 + 1, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = archiveOf(c.covered, c.comment);
    DigestWatcher watcher(c.workers);
    PartialDownload partial(path(), &watcher);
    download(&partial, bytes, 0, c.piece, c.copy);
    expectDigestOf(&watcher, bytes, c.comment);
  }
}

// A download that starts over is hashed anew, and one that goes on after
// kept bytes is hashed from its first byte, the kept ones read from the
// file; one that was discarded gives no digest.
TEST_F(DigestWatcherTest, FollowsTheDownloadThatStartsOverOrGoesOn) {
  const std::string bytes = archiveOf(6 * kSlice + 777, 200);
  DigestWatcher watcher(4);
  PartialDownload partial(path(), &watcher);
  download(&partial, noise(4 * kSlice, 3), 0, 65536, false);
  download(&partial, bytes, 0, 65536, true);
  expectDigestOf(&watcher, bytes, 200);

  for (std::size_t kept : {std::size_t{1}, kSlice, 3 * kSlice + 5}) {
    SCOPED_TRACE(kept);
    writeFile(path(), bytes.substr(0, kept));
    DigestWatcher resumed(4);
    PartialDownload goesOn(path(), &resumed);
    download(&goesOn, bytes, kept, 100000, false);
    expectDigestOf(&resumed, bytes, 200);
  }

  DigestWatcher discarded(4);
  PartialDownload gone(path(), &discarded);
  download(&gone, bytes, 0, 65536, false);
  gone.discard();
  std::uint64_t length = 0;
  Sha512Digest tree;
  std::string comment;
  EXPECT_FALSE(discarded.finish(&length, &tree, &comment).ok());
}

// An archive appended to the one whose whole slices are known: those are
// taken as given, not read (here the file's first bytes differ from what
// they were hashed from, and the digest is still the given one's), the
// slice the new bytes continue is read back, and the whole slices of the
// result are what the next update is given.
TEST_F(DigestWatcherTest, KnownSlicesAreNotReadAgain) {
  const std::string previous = archiveOf(3 * kSlice + 5000, 300);
  DigestWatcher first(4);
  PartialDownload whole(path(), &first);
  download(&whole, previous, 0, 65536, false);
  expectDigestOf(&first, previous, 300);
  const std::vector<Sha512Digest> known = first.wholeSlices();
  ASSERT_EQ(known.size(), 3u);

  const std::string next = previous + archiveOf(2 * kSlice + 10, 100);
  std::string onDisk = next;
  onDisk.replace(10, 5, "XXXXX");  // in the first slice, which is known
  writeFile(path(), onDisk.substr(0, previous.size()));
  DigestWatcher appended(4);
  appended.knowSlices(path(), known);
  PartialDownload grows(path(), &appended);
  download(&grows, onDisk, previous.size(), 100000, false);
  expectDigestOf(&appended, next, 100);
  const std::vector<Sha512Digest> now = appended.wholeSlices();
  ASSERT_EQ(now.size(), (next.size() - 100) / kSlice);
  EXPECT_TRUE(std::equal(known.begin(), known.end(), now.begin()));

  // Known for another file: read as any file is.
  DigestWatcher other(4);
  other.knowSlices(path() + ".other", known);
  PartialDownload plain(path(), &other);
  download(&plain, next, 0, 65536, false);
  expectDigestOf(&other, next, 100);
}

// The end record must close the archive: its comment reaches exactly to the
// end, or some bytes would not be covered.
TEST_F(DigestWatcherTest, RefusesDataWithoutAnEndRecordAtItsEnd) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"none", noise(3 * kSlice)},
      {"a comment shorter than the rest", archiveOf(2 * kSlice, 10) + "x"},
      {"a comment longer than the rest",
       archiveOf(2 * kSlice, 10).substr(0, 2 * kSlice + 5)},
      {"less than an end record", "PK\5\6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestWatcher watcher(4);
    PartialDownload partial(path(), &watcher);
    download(&partial, c.bytes, 0, 65536, false);
    std::uint64_t length = 0;
    Sha512Digest tree;
    std::string comment;
    Status status = watcher.finish(&length, &tree, &comment);
    EXPECT_EQ(status.kind(), Status::Kind::kRefused);
    EXPECT_EQ(status.text(),
              "it is not a ZIP archive (no end of central directory record)");
  }
}

// A slice that cannot be read back fails the digest with the path and the
// OS's reason, and ends no worker early: finish() returns.
TEST_F(DigestWatcherTest, ReportsASliceThatCannotBeRead) {
  for (unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    DigestWatcher watcher(workers);
    watcher.begin(dir.path());  // a folder: it opens, but reads fail
    watcher.written(6 * kSlice);
    std::uint64_t length = 0;
    Sha512Digest tree;
    std::string comment;
    Status status = watcher.finish(&length, &tree, &comment);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.text(), "Failed to read file " + dir.path() + ": " +
                                 std::strerror(EISDIR));
  }
}

}  // namespace
}  // namespace launcher
