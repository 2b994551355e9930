/*
 * Checks that a list of slice digests survives encoding and decoding, that damaged bytes are
 * refused, and that a stored list is accepted only beside an archive of the recorded length. Both
 * tests build their lists with one helper, so expected values are simply made again.
 */
#include "checkedslices.h"

#include <gtest/gtest.h>

#include <string>

#include "support_common.h"

namespace launcher {
namespace {

using namespace testing_support;

// Fill bytes wrap after 255: digest 255 is all zeros and digest 256 equals digest 0, but
// neighbours always differ, so a swap of adjacent ones shows.
CheckedSlices sample(std::size_t count) {
  CheckedSlices slices;
  slices.archiveLength = 123456789;
  for (std::size_t i = 0; i < count; ++i) {
    Sha512Digest digest{};
    digest.fill(static_cast<unsigned char>(i + 1));
    slices.digests.push_back(digest);
  }
  return slices;
}

TEST(CheckedSlicesTest, ReadsWhatItWroteAndNothingElse) {
  for (std::size_t count : {0, 1, 300}) {
    SCOPED_TRACE(count);
    CheckedSlices read;
    ASSERT_TRUE(decodeCheckedSlices(encodeCheckedSlices(sample(count)), &read));
    EXPECT_EQ(read.archiveLength, 123456789u);
    EXPECT_TRUE(read.digests == sample(count).digests);
  }
  const std::string good = encodeCheckedSlices(sample(3));
  std::string flipped = good;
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
    // Starts with one digest, since an empty list would hide a failed decode that cleared it.
    CheckedSlices read = sample(1);
    EXPECT_FALSE(decodeCheckedSlices(c.bytes, &read));
    EXPECT_TRUE(read.digests == sample(1).digests);  // left as it was
  }
}

// Only of the archive as it is: another length, and they are not taken.
TEST(CheckedSlicesTest, AreOfTheArchiveOfTheirLength) {
  ScopedTempDir dir;
  // Never created here: the read succeeds without it.
  const std::string record = dir.path() + "/version.txt";
  const std::string archive = dir.path() + "/client.zip";
  CheckedSlices slices = sample(2);
  // Matches the ten bytes written below; the later eleven do not.
  slices.archiveLength = 10;
  writeFile(dir.path() + "/" + kSlicesFileName, encodeCheckedSlices(slices));
  CheckedSlices read;
  EXPECT_FALSE(readCheckedSlices(record, archive, &read));  // no archive
  writeFile(archive, "0123456789");
  // The digests are fill patterns, not hashes of these bytes, so acceptance shows the contents are
  // not hashed here.
  ASSERT_TRUE(readCheckedSlices(record, archive, &read));
  EXPECT_TRUE(read.digests == slices.digests);
  writeFile(archive, "0123456789+");
  EXPECT_FALSE(readCheckedSlices(record, archive, &read));
}

}  // namespace
}  // namespace launcher
