/*
 * Builds zip archives byte by byte, damages chosen fields, and checks that the index is read or
 * refused the same way from memory, as the download's plan does it, and from a file, as the
 * unpacking does it. A layout goes through the builder, which returns the bytes with the offsets
 * of their parts; a case then patches the bytes at those offsets before both readers run. Further
 * tests compare the index with libzip's view, refuse entries that overlap, pick among several end
 * records and run whole unpackings. Offsets are measured before a patch, so one that inserts or
 * removes bytes must allow for the shift itself.
 */
#include "zipreader.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "coding.h"
#include "platform.h"
#include "support_common.h"
#include "unpack.h"

namespace launcher {
namespace {

using testing_support::readFile;
using testing_support::ScopedTempDir;
using testing_support::writeFile;
using testing_support::ZipEntry;

// An archive written byte by byte, so that a test can say what each end
// record holds; its stored entries are "client/" and the `files`.
struct Layout {
  // The builder puts "client/" in front of these, so the first file here is entry 1 of the index
  // and the default archive has three entries.
  std::vector<std::pair<std::string, std::string>> files = {
      {"client/a.txt", "alpha\n"}, {"client/b.txt", "bravo bravo\n"}};
  bool zip64 = false;       // a Zip64 end record and its locator
  // Touches the classic record alone. The true values are then found only in the Zip64 end record,
  // so a readable archive needs `zip64` set as well.
  bool allOnes = false;     // the classic end record's fields all ones
  // Affects the central records only; the local headers keep their plain 32-bit sizes.
  bool zip64Sizes = false;  // the records' sizes in Zip64 extra fields
  // Comes after the Zip64 size field when both are asked for, and counts in the record's extra
  // length.
  std::string extra;        // more extra field bytes in every record
  std::string comment;
  // Not counted in the end record's comment length, so a reader meets them as bytes that belong to
  // nothing.
  std::string trailing;  // bytes after the comment
};

// The archive's bytes and where its parts start, for the cases to change.
struct Built {
  std::string bytes;
  // Offsets into `bytes`: the first central record, the Zip64 end record, its locator and the
  // classic end record. The two Zip64 ones stay 0 unless the layout asks for those records.
  std::size_t firstRecord = 0, zip64End = 0, locator = 0, end = 0;
  std::size_t directorySize = 0;
};

// Overwrites in place, little-endian, so the length and all later offsets stay as they were. The
// whole field must lie inside the string: past the end `replace` throws, and near the end it would
// lengthen the string.
void put16(std::string* bytes, std::size_t at, std::uint16_t value) {
  std::string field;
  putFixed16(&field, value);
  bytes->replace(at, field.size(), field);
}
void put32(std::string* bytes, std::size_t at, std::uint32_t value) {
  std::string field;
  putFixed32(&field, value);
  bytes->replace(at, field.size(), field);
}
void put64(std::string* bytes, std::size_t at, std::uint64_t value) {
  std::string field;
  putFixed64(&field, value);
  bytes->replace(at, field.size(), field);
}

// Writes local headers and data straight to the output while gathering the central records apart,
// since these must follow the last entry's data but need each entry's offset. The default layout
// puts local headers at 0, 37 and 85 and the directory at 139; its three records take 53 + 58 + 58
// = 169 bytes, so the end record starts at 308.
Built build(const Layout& layout) {
  std::vector<std::pair<std::string, std::string>> files = layout.files;
  files.insert(files.begin(), {"client/", ""});
  Built built;
  std::string& out = built.bytes;
  std::string directory;
  for (const auto& [name, data] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uInt>(data.size())));
    // Taken before the header is appended, so it is where this entry's local header starts; the
    // central record repeats it below.
    const auto offset = static_cast<std::uint32_t>(out.size());
    putFixed32(&out, kZipLocalSignature);
    putFixed16(&out, 10);  // version needed
    putFixed16(&out, 0);   // flags
    putFixed16(&out, 0);   // stored
    putFixed32(&out, 0);   // time and date
    putFixed32(&out, crc);
    putFixed32(&out, static_cast<std::uint32_t>(data.size()));
    putFixed32(&out, static_cast<std::uint32_t>(data.size()));
    putFixed16(&out, static_cast<std::uint16_t>(name.size()));
    // No extra field in the local header, so an entry's data starts exactly 30 bytes plus the
    // name's length after its offset.
    putFixed16(&out, 0);
    out += name + data;

    std::string extra;
    if (layout.zip64Sizes) {
      // The Zip64 extra field: its id, the length of what follows, then the uncompressed and
      // compressed sizes of 8 bytes each. They are equal because the entries are stored.
      putFixed16(&extra, 0x0001);
      putFixed16(&extra, 16);
      putFixed64(&extra, data.size());
      putFixed64(&extra, data.size());
    }
    extra += layout.extra;
    // All ones in a 32-bit size means that the real value stands in the Zip64 field, so the two
    // must be written together.
    const std::uint32_t size = layout.zip64Sizes
                                   ? 0xffffffffu
                                   : static_cast<std::uint32_t>(data.size());
    putFixed32(&directory, kZipCentralSignature);
    putFixed16(&directory, 0x031e);  // made on Unix
    putFixed16(&directory, 10);
    putFixed16(&directory, 0);
    putFixed16(&directory, 0);
    putFixed32(&directory, 0);
    putFixed32(&directory, crc);
    putFixed32(&directory, size);
    putFixed32(&directory, size);
    putFixed16(&directory, static_cast<std::uint16_t>(name.size()));
    putFixed16(&directory, static_cast<std::uint16_t>(extra.size()));
    putFixed16(&directory, 0);  // comment
    putFixed16(&directory, 0);  // disk
    putFixed16(&directory, 0);  // internal attributes
    // The high half of the external attributes holds the Unix mode: a folder with 0755 for a name
    // that ends in a slash, a regular file with 0644 for the others.
    putFixed32(&directory, (name.back() == '/' ? 040755u : 0100644u) << 16);
    putFixed32(&directory, offset);
    directory += name + extra;
  }
  built.firstRecord = out.size();
  built.directorySize = directory.size();
  out += directory;
  const std::uint64_t count = files.size();
  if (layout.zip64) {
    built.zip64End = out.size();
    testing_support::appendZip64End(&out, count, directory.size(),
                                    built.firstRecord);
    // The locator follows the Zip64 end record directly; both were appended by the call above.
    built.locator = built.zip64End + kZip64EndSize;
  }
  built.end = out.size();
  // Disk numbers, counts, size and offset can all be masked, but the comment length below stays
  // true, as a reader needs it to see whether the record fits.
  const bool ones = layout.allOnes;
  putFixed32(&out, kZipEndSignature);
  putFixed16(&out, ones ? 0xffff : 0);
  putFixed16(&out, ones ? 0xffff : 0);
  putFixed16(&out, ones ? 0xffff : static_cast<std::uint16_t>(count));
  putFixed16(&out, ones ? 0xffff : static_cast<std::uint16_t>(count));
  putFixed32(&out,
             ones ? 0xffffffffu : static_cast<std::uint32_t>(directory.size()));
  putFixed32(
      &out, ones ? 0xffffffffu : static_cast<std::uint32_t>(built.firstRecord));
  // Covers the comment alone. With trailing bytes the record and its comment end before the
  // archive does.
  putFixed16(&out, static_cast<std::uint16_t>(layout.comment.size()));
  out += layout.comment + layout.trailing;
  return built;
}

// The index of `bytes` as the download's plan reads it: the end records
// from the last kZipEndBytes, then the directory from the bytes it names.
Status readAsPlan(const std::string& bytes, ArchiveIndex* index) {
  // An archive shorter than the window is taken whole; without the minimum the start of the tail
  // would wrap around below zero.
  const std::size_t tailSize =
      std::min<std::size_t>(bytes.size(), kZipEndBytes);
  ArchiveEnd end;
  Status status =
      readArchiveEnd(std::string_view(bytes).substr(bytes.size() - tailSize),
                     bytes.size(), &end);
  if (!status.ok()) return status;
  // `substr` throws for an offset past the end, so this relies on the first step having refused
  // such an offset. The view runs on to the archive's last byte, leaving it to the directory's
  // size in `end` to say where the records stop.
  return readArchiveDirectory(
      std::string_view(bytes).substr(
          static_cast<std::size_t>(end.directoryOffset)),
      end, index);
}

// The same archive, as the unpacking reads it: from a file.
Status readAsFile(const std::string& bytes, ArchiveIndex* index) {
  // Declared before the file handle, so the handle is destroyed first and the folder after it.
  ScopedTempDir dir;
  const std::string path = dir.path() + "/client.zip";
  writeFile(path, bytes);
  FileHandle file;
  std::uint64_t size = 0;
  return readArchiveIndex(path, &file, &size, index);
}

// Compared with the whole status text, so a change of wording in the reader fails these tests.
const char kNotZip[] = "Not a zip archive";
const char kInconsistent[] = "Zip archive inconsistent";

TEST(ZipReaderTest, EndRecordsAndDirectories) {
  struct Case {
    const char* name;
    Layout layout;
    // Runs on the finished archive, with the offsets the builder noted.
    std::function<void(Built*)> change;
    const char* error;  // "" when it reads, with `entries` entries
    // "client/" and the two default files; a case that expects another number gives it after the
    // error.
    std::size_t entries = 3;
  };
  const auto none = [](Built*) {};
  Layout zip64;
  zip64.zip64 = true;
  Layout allOnes = zip64;
  allOnes.allOnes = true;
  Layout commented;
  commented.comment = "release 1.4";
  Layout trailing;
  trailing.trailing = "appended";
  Layout zip64Sizes;
  zip64Sizes.zip64Sizes = true;
  Layout padded;
  // Three zeros are too few for an extra field's header of 4 bytes, an id and a length, yet the
  // archive must still read.
  padded.extra = std::string(3, '\0');
  Layout cutField;
  // An id, then a length of 9 with just one byte behind it. The explicit count of 5 is needed
  // because the text holds a zero byte, which would end it early.
  cutField.extra = std::string("\x55\x54\x09\x00\x01", 5);
  Layout farEnd;
  // As many bytes as the search window is long, which leaves the end record wholly outside it.
  farEnd.trailing = std::string(kZipEndWindow, 'x');
  // A comment that holds an end record of its own, pointing nowhere: being
  // the last, it is the one read.
  Layout fakeInComment;
  // 4 + 18 = 22 bytes, a full end record whose own comment length stays 0, so it fits exactly at
  // the archive's end. It claims one entry and a 46-byte directory at an offset far past the file.
  fakeInComment.comment = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  put16(&fakeInComment.comment, 8, 1);
  put16(&fakeInComment.comment, 10, 1);
  put32(&fakeInComment.comment, 12, 46);
  put32(&fakeInComment.comment, 16, 0x7ffffff0);
  const Case cases[] = {
      {"a plain archive", {}, none, ""},
      {"a comment", commented, none, ""},
      {"bytes after the comment", trailing, none, ""},
      {"Zip64 end records", zip64, none, ""},
      {"Zip64 end records, the classic one all ones", allOnes, none, ""},
      {"sizes in Zip64 fields", zip64Sizes, none, ""},
      {"zeros after the extra fields", padded, none, ""},
      {"fewer entries counted than recorded",
       {},
       [](Built* b) {
         // Both counts change together, since counts that differ are refused by themselves. The
         // third record stays in the directory, unread, and two entries are expected.
         put16(&b->bytes, b->end + 8, 2);
         put16(&b->bytes, b->end + 10, 2);
       },
       "",
       2},

      {"no bytes", {}, [](Built* b) { b->bytes.clear(); }, kNotZip},
      {"shorter than an end record",
       {},
       [](Built* b) { b->bytes = b->bytes.substr(b->end + 2); },
       kNotZip},
      {"no end record", {}, [](Built* b) { b->bytes[b->end] = 'X'; }, kNotZip},
      {"the end record too far from the end", farEnd, none, kNotZip},
      {"the comment cut short", commented,
       [](Built* b) { b->bytes.pop_back(); }, kInconsistent},
      {"an end record in the comment", fakeInComment, none, kInconsistent},
      {"on disk 1",
       {},
       [](Built* b) { put16(&b->bytes, b->end + 4, 1); },
       kInconsistent},
      {"the directory on disk 1",
       {},
       [](Built* b) { put16(&b->bytes, b->end + 6, 1); },
       kInconsistent},
      {"all ones without Zip64 records", allOnes,
       [](Built* b) { b->bytes.erase(b->zip64End, b->end - b->zip64End); },
       kInconsistent},
      {"entries on this disk differ from all entries",
       {},
       [](Built* b) { put16(&b->bytes, b->end + 8, 2); },
       kInconsistent},
      {"more entries counted than the directory holds",
       {},
       [](Built* b) {
         // The counts agree with each other here, so it is the directory that runs out, after its
         // third record.
         put16(&b->bytes, b->end + 8, 4);
         put16(&b->bytes, b->end + 10, 4);
       },
       kInconsistent},
      {"a directory that runs into the end record",
       {},
       [](Built* b) {
         // In the default layout 139 + 170 = 309, one byte past the start of the end record at
         // 308.
         put32(&b->bytes, b->end + 12,
               static_cast<std::uint32_t>(b->directorySize + 1));
       },
       kInconsistent},
      {"a directory beyond the file",
       {},
       [](Built* b) { put32(&b->bytes, b->end + 16, 0x7fffffff); },
       kInconsistent},
      {"a directory offset that misses its first record",
       {},
       [](Built* b) {
         // One byte early is the last data byte of the last file, so no record signature stands
         // there, although the directory's range still lies inside the file.
         put32(&b->bytes, b->end + 16,
               static_cast<std::uint32_t>(b->firstRecord - 1));
       },
       kInconsistent},
      {"a name that runs past the directory",
       {},
       [](Built* b) { put16(&b->bytes, b->firstRecord + 28, 0x4000); },
       kInconsistent},
      {"an extra field that runs past its block", cutField, none,
       kInconsistent},
      {"a Zip64 field without the sizes", zip64Sizes,
       [](Built* b) { put16(&b->bytes, b->firstRecord + 46 + 7 + 2, 8); },
       kInconsistent},
      {"a locator that points past itself", zip64,
       [](Built* b) { put64(&b->bytes, b->locator + 8, b->locator - 8); },
       kInconsistent},
      {"a locator that points before the archive's end", zip64,
       [](Built* b) { put64(&b->bytes, b->locator + 8, 0); }, kInconsistent},
      {"a Zip64 end record without its signature", zip64,
       [](Built* b) { b->bytes[b->zip64End] = 'X'; }, kInconsistent},
      {"a Zip64 end record on disk 1", allOnes,
       [](Built* b) { put32(&b->bytes, b->zip64End + 16, 1); }, kInconsistent},
      {"two disks in the locator", allOnes,
       [](Built* b) { put32(&b->bytes, b->locator + 16, 2); }, kInconsistent},
      {"a classic disk number neither 0 nor all ones beside Zip64", zip64,
       [](Built* b) { put16(&b->bytes, b->end + 4, 1); }, kInconsistent},
      {"Zip64 entry counts that differ", allOnes,
       [](Built* b) { put64(&b->bytes, b->zip64End + 24, 2); }, kInconsistent},
      {"a Zip64 directory beyond the file", allOnes,
       [](Built* b) { put64(&b->bytes, b->zip64End + 48, 1ull << 40); },
       kInconsistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over to the next.
    Built built = build(c.layout);
    c.change(&built);
    ArchiveIndex plan, file;
    const Status planned = readAsPlan(built.bytes, &plan);
    const Status unpacked = readAsFile(built.bytes, &file);
    // Both ways of reading must give the same text, or an archive could pass the plan and then
    // fail at unpacking.
    EXPECT_EQ(planned.text(), c.error);
    EXPECT_EQ(unpacked.text(), c.error);
    // A refused archive has no index to look at; the checks below hold for readable ones.
    if (*c.error) continue;
    ASSERT_EQ(plan.entries.size(), c.entries);
    ASSERT_EQ(file.entries.size(), c.entries);
    EXPECT_EQ(plan.end.directoryOffset, built.firstRecord);
    // Follows the end records only: Zip64 sizes in the extra fields do not by themselves make the
    // end a Zip64 one.
    EXPECT_EQ(plan.end.zip64, c.layout.zip64);
    EXPECT_EQ(plan.name(plan.entries[1]), "client/a.txt");
    EXPECT_EQ(file.name(file.entries[1]), "client/a.txt");
    EXPECT_EQ(plan.entries[1].size, 6u);
    EXPECT_EQ(plan.entries[1].compressedSize, 6u);
    // The first local header has 30 fixed bytes, the 7 of "client/" and no data, so the next one
    // starts at 37.
    EXPECT_EQ(plan.entries[1].headerOffset, 30u + 7);
    EXPECT_EQ(plan.names, file.names);
  }
}

// What the reader tells of an archive libzip wrote, against what libzip
// itself tells, and where each local header and the directory lie.
TEST(ZipReaderTest, AgreesWithLibzip) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/client.zip";
  testing_support::writeZip(path,
                            {{"client/", ""},
                             {"client/run.sh", "#!/bin/sh\n", 0755},
                             {"client/data/big.bin", std::string(5000, 'z')},
                             {"client/notes.txt", "stored", 0, 0, true}});
  const std::string bytes = readFile(path);
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  ASSERT_TRUE(readArchiveIndex(path, &file, &size, &index).ok());
  EXPECT_EQ(size, bytes.size());
  ASSERT_TRUE(checkEntriesBeforeDirectory(index).ok());

  int code = 0;
  // `zip_discard` closes the archive without writing anything, and the pointer calls it on every
  // way out of the test, a failed assertion included. ZIP_CHECKCONS has libzip make its own
  // consistency checks while opening.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), &zip_discard);
  ASSERT_NE(archive, nullptr) << code;
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(static_cast<std::size_t>(zip_get_num_entries(archive.get(), 0)),
            index.entries.size());
  std::uint64_t directoryEnd = 0;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const ArchiveEntry& entry = index.entries[i];
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(archive.get(), i, 0, &stat), 0);
    SCOPED_TRACE(stat.name);
    EXPECT_EQ(index.name(entry), stat.name);
    EXPECT_EQ(entry.storedNameSize, index.name(entry).size());
    EXPECT_EQ(entry.size, stat.size);
    EXPECT_EQ(entry.compressedSize, stat.comp_size);
    EXPECT_EQ(entry.crc, stat.crc);
    EXPECT_EQ(entry.method, stat.comp_method);
    EXPECT_FALSE(entry.encrypted);
    // The fixed part is enough to work out the full length, as it holds the lengths of the name
    // and the extra field.
    const std::string header = bytes.substr(entry.headerOffset, kZipLocalSize);
    const std::uint64_t headerLength = localHeaderLength(header);
    // At least, not equal: a local header may carry an extra field after its name.
    ASSERT_GE(headerLength, kZipLocalSize + entry.storedNameSize);
    EXPECT_EQ(decodeFixed16(header.data() + 8), entry.method);
    std::uint64_t dataAt = 0;
    ASSERT_TRUE(entryDataOffset(file.get(), size, entry, &dataAt).ok());
    EXPECT_EQ(dataAt, entry.headerOffset + headerLength);
    // Keeps the furthest end of any entry's data, compared with the directory's start after the
    // loop.
    directoryEnd = std::max(directoryEnd, dataAt + entry.compressedSize);
  }
  EXPECT_TRUE(index.entries[1].hasMode);
  EXPECT_EQ(index.entries[1].mode, 0755u);
  EXPECT_LE(directoryEnd, index.end.directoryOffset);
  // Holds because this archive has no comment, which makes the end record its last bytes.
  EXPECT_EQ(index.end.recordOffset, bytes.size() - kZipEndSize);
  EXPECT_EQ(index.end.directoryOffset + index.end.directorySize,
            index.end.recordOffset);
  EXPECT_EQ(bytes.substr(index.end.directoryOffset, 4),
            std::string("PK\x01\x02", 4));
}

// An appended archive's directory may point anywhere before it, with bytes
// no entry uses between the entries, but no two entries may share a byte and
// none may reach into the directory: such an archive is refused whole, by
// the plan and by the unpacking alike, wherever its entries' data lies.
TEST(ZipReaderTest, EntriesThatOverlapOrReachIntoTheDirectory) {
  Layout layout;
  layout.files = {{"client/client.exe", "program\n"},
                  {"client/b.txt", "bravo bravo\n"}};
  // Local headers lie at 0, 37 and 92, and the directory starts at 146. Each case changes a copy
  // of this archive.
  const Built original = build(layout);
  ArchiveIndex written;
  ASSERT_TRUE(readAsPlan(original.bytes, &written).ok());
  const std::vector<ArchiveEntry>& entries = written.entries;
  // Where each entry's record starts, and two of its fields.
  std::vector<std::size_t> records = {original.firstRecord};
  // Each step is the fixed size plus the name, which is exact only because this layout has no
  // extra fields or entry comments. The last value pushed is the directory's end, not a record.
  for (const ArchiveEntry& entry : entries)
    records.push_back(records.back() + kZipCentralSize + entry.storedNameSize);
  // Offsets inside a central record: the compressed size at 20 and the local header's offset at
  // 42.
  constexpr std::size_t kCompressedSizeAt = 20, kOffsetAt = 42;
  // Uses the record positions of the original archive, so it must not follow a change that moves
  // the directory.
  const auto set = [&](Built* b, std::size_t entry, std::size_t field,
                       std::uint64_t value) {
    put32(&b->bytes, records[entry] + field, static_cast<std::uint32_t>(value));
  };
  const std::uint64_t second = entries[1].headerOffset;
  struct Case {
    const char* name;
    std::function<void(Built*)> change;
    bool refused;
  } cases[] = {
      {"as written", [](Built*) {}, false},
      {"unused bytes before the directory",
       [](Built* b) {
         // The 29 bytes push the directory from 146 to 175 and the end record along with it, so
         // the offset field is looked for 29 bytes further on and given the new start.
         const std::string unused = "old directory and end records";
         b->bytes.insert(b->firstRecord, unused);
         put32(&b->bytes, b->end + unused.size() + 16,
               static_cast<std::uint32_t>(b->firstRecord + unused.size()));
       },
       false},
      {"data reaching into the directory",
       [&](Built* b) {
         set(b, 2, kCompressedSizeAt, entries[2].compressedSize + 1);
       },
       true},
      {"two entries at one local header",
       [&](Built* b) { set(b, 2, kOffsetAt, second); }, true},
      {"data reaching into the next local header",
       [&](Built* b) {
         set(b, 1, kCompressedSizeAt, entries[1].compressedSize + 1);
       },
       true},
      {"a local header inside another entry's data",
       [&](Built* b) {
         set(b, 2, kOffsetAt,
             second + kZipLocalSize + entries[1].storedNameSize + 2);
       },
       true},
      {"one entry's header over the next one's",
       [&](Built* b) { set(b, 0, kOffsetAt, second - 3); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built built = original;
    c.change(&built);
    ArchiveIndex index;
    // Reading succeeds even in the refused cases, since each record is well formed by itself; the
    // overlap shows only when the entries are compared by the check that follows.
    ASSERT_TRUE(readAsPlan(built.bytes, &index).ok());
    EXPECT_EQ(checkEntriesBeforeDirectory(index).text(),
              c.refused ? kInconsistent : "");

    ScopedTempDir dir;
    const std::string archive = dir.path() + "/client.zip";
    writeFile(archive, built.bytes);
    std::ostringstream out;
    EXPECT_EQ(
        testing_support::unpack(archive, dir.path() + "/Tarvon client", out),
        !c.refused)
        << out.str();
    if (c.refused) {
      // Equality with the whole output also shows that the refusal comes before any progress is
      // printed.
      EXPECT_EQ(out.str(),
                std::string("Failed to open archive: ") + kInconsistent + "\n");
    }
  }
}

TEST(ZipReaderTest, FindsTheLastEndRecordWhoseCommentFits) {
  Layout layout;
  layout.comment = "notes";
  const std::string bytes = build(layout).bytes;
  // Counted back from the end: the fixed record, then the 5 bytes of "notes".
  const std::size_t real = bytes.size() - kZipEndSize - 5;
  // Starts false and is true after the first search, so the last search, which finds nothing, must
  // set it back to false rather than leave it alone.
  bool saw = false;
  EXPECT_EQ(findEndRecord(bytes, &saw), real);
  EXPECT_TRUE(saw);
  // A record after it whose comment would run past the end is none.
  std::string later = bytes + std::string("PK\x05\x06", 4) + std::string(16, 0);
  // A comment length of 1 with no byte behind it, so the search must pass over this record and go
  // back to the earlier one.
  later += std::string("\x01\x00", 2);
  EXPECT_EQ(findEndRecord(later), real);
  // Cut just before the real record, the bytes hold no end record at all, and the search says so
  // with `npos`.
  EXPECT_EQ(findEndRecord(bytes.substr(0, real)), std::string_view::npos);
  EXPECT_EQ(findEndRecord(bytes.substr(0, real), &saw), std::string_view::npos);
  EXPECT_FALSE(saw);
}

// The classic end record all ones beside Zip64 records, as some writers
// leave it, unpacks; Info-ZIP's unzip and Python's zipfile read it too.
TEST(ZipReaderTest, AllOnesEndRecordUnpacks) {
  // Takes the same end records as the table's all-ones case through staging and putting in place,
  // so the offsets and sizes read from the Zip64 record must lead to the right data.
  Layout layout;
  layout.zip64 = true;
  layout.allOnes = true;
  layout.files.push_back({"client/client.exe", "program\n"});
  ScopedTempDir dir;
  const std::string archive = dir.path() + "/client.zip";
  writeFile(archive, build(layout).bytes);
  std::ostringstream out;
  ASSERT_TRUE(
      testing_support::unpack(archive, dir.path() + "/Tarvon client", out))
      << out.str();
  EXPECT_EQ(readFile(dir.path() + "/Tarvon client/a.txt"), "alpha\n");
  EXPECT_EQ(readFile(dir.path() + "/Tarvon client/b.txt"), "bravo bravo\n");
}

}  // namespace
}  // namespace launcher
