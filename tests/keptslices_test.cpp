/*
 * Checks the kept slice digests in two steps: first the encoded bytes alone, then the file that
 * holds them beside the version record. Encoding and decoding must give back the same length and
 * digests, and damaged bytes must be refused without touching the caller's object. Reading from
 * disk also compares the stored archive length with the archive present. Both tests draw on the
 * same generated sample.
 */
#include "keptslices.h"

#include <gtest/gtest.h>

#include <string>

#include "support_common.h"

namespace launcher {
namespace {

using namespace testing_support;

KeptSlices sample(std::size_t count) {
  KeptSlices slices;
  slices.archiveLength = 123456789;
  for (std::size_t i = 0; i < count; ++i) {
    Sha512Digest digest{};
    // Gives each digest its own fill byte, so swapped digests would show. The byte wraps after
    // 255: at i = 255 it is 0, at i = 256 it is 1 again.
    digest.fill(static_cast<unsigned char>(i + 1));
    slices.digests.push_back(digest);
  }
  return slices;
}

TEST(KeptSlicesTest, ReadsWhatItWroteAndNothingElse) {
  // None, one, and a count too large for a single byte.
  for (std::size_t count : {0, 1, 300}) {
    SCOPED_TRACE(count);
    KeptSlices read;
    ASSERT_TRUE(decodeKeptSlices(encodeKeptSlices(sample(count)), &read));
    EXPECT_EQ(read.archiveLength, 123456789u);
    EXPECT_TRUE(read.digests == sample(count).digests);
  }
  const std::string good = encodeKeptSlices(sample(3));
  std::string flipped = good;
  // One changed bit leaves the size and the count fitting, so only a check over the contents can
  // notice it.
  flipped[40] ^= 1;
  std::string count = good;
  count[27] = 4;  // one digest more than there are
  std::string header = good;
  header[17] = '2';
  const struct {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a byte more", good + "x"},
      {"a digest flipped", flipped},
      {"another count", count},
      {"another header", header},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    // Starts filled, so a decoder that cleared or partly overwrote it before failing would be
    // caught.
    KeptSlices read = sample(1);
    EXPECT_FALSE(decodeKeptSlices(c.bytes, &read));
    EXPECT_TRUE(read.digests == sample(1).digests);  // left as it was
  }
}

// Only of the archive as it is: another length, and they are not taken.
TEST(KeptSlicesTest, AreOfTheArchiveOfTheirLength) {
  ScopedTempDir dir;
  const std::string record = dir.path() + "/version.txt";
  const std::string archive = dir.path() + "/client.zip";
  KeptSlices slices = sample(2);
  // Matches the ten bytes of "0123456789" written below; the added "+" makes eleven.
  slices.archiveLength = 10;
  // The reader is given the record's path and looks for this file in the same folder; version.txt
  // itself is never written.
  writeFile(dir.path() + "/" + kKeptSlicesFileName, encodeKeptSlices(slices));
  KeptSlices read;
  EXPECT_FALSE(readKeptSlices(record, archive, &read));  // no archive
  writeFile(archive, "0123456789");
  ASSERT_TRUE(readKeptSlices(record, archive, &read));
  EXPECT_TRUE(read.digests == slices.digests);
  writeFile(archive, "0123456789+");
  EXPECT_FALSE(readKeptSlices(record, archive, &read));
}

}  // namespace
}  // namespace launcher
