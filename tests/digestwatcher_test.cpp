#include "digestwatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "coding.h"
#include "support_common.h"
#include "zipreader.h"

namespace launcher {
namespace {

using testing_support::noise;

// `size` bytes of data closed by an end-of-central-directory record whose
// comment is `comment`: all that ArchiveDigest looks for.
std::string archiveOf(std::size_t size, const std::string& comment) {
  std::string bytes = noise(size);
  putFixed32(&bytes, kZipEndSignature);
  bytes += std::string(16, '\0');
  putFixed16(&bytes, static_cast<std::uint16_t>(comment.size()));
  return bytes + comment;
}

void addInPieces(DigestWatcher* watcher, const std::string& bytes,
                 std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    watcher->add(bytes.data() + at, std::min(piece, bytes.size() - at));
}

// The watcher hashes on its own thread what it is handed in blocks; what it
// gives must be what ArchiveDigest gives for the same bytes at once, however
// they are cut, and only for those since the download began again.
TEST(DigestWatcherTest, GivesTheDigestOfWhatWasAddedSinceBegin) {
  constexpr std::size_t kBlock = DigestWatcher::kBlockSize;
  // More than the blocks that may wait, so that adding waits for the thread.
  const std::size_t large = (DigestWatcher::kMostBlocks + 4) * kBlock + 12345;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;
  } cases[] = {
      {"less than a block", 1000, 7},
      {"one piece", large, large + 100},
      {"a block at a time", large, kBlock},
      {"a block and a byte at a time", large, kBlock + 1},
      {"small odd pieces", large, 7919},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = archiveOf(c.size, "signed by the operator");
    ArchiveDigest reference;
    reference.update(bytes.data(), bytes.size());
    std::uint64_t expectedLength = 0;
    Sha512Digest expected;
    std::string expectedComment;
    ASSERT_TRUE(
        reference.finish(&expectedLength, &expected, &expectedComment).ok());

    DigestWatcher watcher;
    // A download that started over: what came before is not the archive.
    watcher.begin();
    addInPieces(&watcher, noise(3 * kBlock + 5, 2), c.piece);
    watcher.begin();
    addInPieces(&watcher, bytes, c.piece);
    std::uint64_t length = 0;
    Sha512Digest digest;
    std::string comment;
    Status status = watcher.finish(&length, &digest, &comment);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(length, expectedLength);
    EXPECT_TRUE(digest == expected);
    EXPECT_EQ(comment, expectedComment);
  }
}

}  // namespace
}  // namespace launcher
