// The segments of large entries: where Publish cuts a file (by its content,
// so that an insertion moves only the boundaries next to it), the
// compressed bytes of a segment wherever it lies, and the strict reading of
// the tables, from the field that points into them and from the entry that
// holds them, in memory or in the file.
#include "segments.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coding.h"
#include "platform.h"
#include "support_common.h"
#include "zipreader.h"

namespace launcher {
namespace {

using namespace testing_support;

// Publish's shape, smaller: segments of 4 to 64 KiB, most about 16 KiB.
SegmentLayout smallLayout() {
  SegmentLayout layout;
  layout.above = 0;
  layout.min = 4 << 10;
  layout.average = 16 << 10;
  layout.max = 64 << 10;
  return layout;
}

// Text-like bytes: words of a small vocabulary, picked by a generator of
// `seed`, so that they compress well yet vary as text does. (The tests'
// generatedBytes repeats one sentence, and so does the hash of its bytes:
// only the header of each of its blocks can give a cut, and seldom does, so
// that most of its segments end at the maximum, wherever they begin.)
std::string words(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {
      "the ",  "quick ",  "brown ", "fox ",   "jumps ",  "over ",
      "lazy ", "dog ",    "level ", "map ",   "sound ",  "texture ",
      "= ",    "1\n",     "0.5\n",  "true\n", "false\n", "model ",
      "mesh ", "shader ", "light ", "door ",  "key ",    "stone "};
  std::string text;
  std::uint64_t state = seed;
  while (text.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += kWords[(state >> 33) % (sizeof kWords / sizeof *kWords)];
  }
  text.resize(size);
  return text;
}

struct Cut {
  std::string bytes;
  bool last;
};

// The segments of `bytes`, handed to the splitter `piece` bytes at a time.
std::vector<Cut> cutInPieces(const std::string& bytes, std::size_t piece,
                             const SegmentLayout& layout = smallLayout()) {
  std::vector<Cut> cuts;
  SegmentSplitter splitter(
      layout, [&cuts](const unsigned char* data, std::size_t size, bool last) {
        cuts.push_back(
            {std::string(reinterpret_cast<const char*>(data), size), last});
        return Status();
      });
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    EXPECT_TRUE(
        splitter.add(data + at, std::min(piece, bytes.size() - at)).ok());
  EXPECT_TRUE(splitter.finish().ok());
  return cuts;
}

// The cuts are the content's: the same whatever pieces the bytes come in,
// each within the layout's bounds but the last, which alone says so. Bytes
// that never give the hash its cut (a long run of one byte) are cut at the
// maximum.
TEST(SegmentCutTest, CutsAreTheContentsWhateverThePieces) {
  const SegmentLayout layout = smallLayout();
  struct Case {
    const char* name;
    std::string bytes;
    bool uniform = false;
  } cases[] = {
      {"noise", noise(1 << 20)},
      {"text", words(1 << 20, 1)},
      {"a sentence again and again", generatedBytes(0, 1 << 20)},
      {"zeros", std::string(300 << 10, '\0'), true},
      {"shorter than the minimum", noise(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Cut> whole = cutInPieces(c.bytes, c.bytes.size());
    std::string joined;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      const bool isLast = i + 1 == whole.size();
      EXPECT_EQ(whole[i].last, isLast);
      EXPECT_LE(whole[i].bytes.size(), layout.max);
      if (!isLast) {
        EXPECT_GE(whole[i].bytes.size(), layout.min);
      }
      if (!isLast && c.uniform) {
        EXPECT_EQ(whole[i].bytes.size(), layout.max);
      }
      joined += whole[i].bytes;
    }
    EXPECT_TRUE(joined == c.bytes);
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{777}, std::size_t{layout.max}}) {
      SCOPED_TRACE(piece);
      const std::vector<Cut> pieces = cutInPieces(c.bytes, piece);
      ASSERT_EQ(pieces.size(), whole.size());
      for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_TRUE(pieces[i].bytes == whole[i].bytes) << i;
    }
  }
}

// The segments are about the average long, on noise and on text alike.
TEST(SegmentCutTest, SegmentsAreAboutTheAverage) {
  const SegmentLayout layout = smallLayout();
  for (const std::string& bytes : {noise(16 << 20, 7), words(16 << 20, 8)}) {
    const std::vector<Cut> cuts = cutInPieces(bytes, 1 << 20);
    const double mean = (16 << 20) / static_cast<double>(cuts.size());
    EXPECT_GT(mean, layout.average * 0.8);
    EXPECT_LT(mean, layout.average * 1.25);
  }
}

// Bytes inserted, removed or changed inside a file move only the boundaries
// next to the change: of the old file's segments, the one or two around it
// are gone, and the new file's other segments are the new bytes and those
// around them.
TEST(SegmentCutTest, AChangeMovesOnlyTheBoundariesNextToIt) {
  const SegmentLayout layout = smallLayout();
  const std::string old =
      noise(300 << 10, 3) + words(300 << 10, 5) + noise(300 << 10, 4);
  const std::size_t middle = 450 << 10;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t added;
  } cases[] = {
      {"100 bytes inserted",
       old.substr(0, middle) + noise(100, 9) + old.substr(middle), 100},
      {"100 bytes removed", old.substr(0, middle) + old.substr(middle + 100),
       0},
      {"a byte changed",
       old.substr(0, middle) + "\x7f" + old.substr(middle + 1), 1},
      {"a megabyte before it all", noise(1 << 20, 11) + old, 1 << 20},
  };
  std::set<std::string> before;
  for (const Cut& cut : cutInPieces(old, 65536)) before.insert(cut.bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> after;
    std::size_t newBytes = 0;
    for (const Cut& cut : cutInPieces(c.bytes, 65536)) {
      after.insert(cut.bytes);
      newBytes += before.count(cut.bytes) ? 0 : cut.bytes.size();
    }
    std::size_t gone = 0;
    for (const std::string& segment : before)
      gone += after.count(segment) ? 0 : 1;
    EXPECT_LE(gone, 2u);
    EXPECT_LE(newBytes, c.added + 2 * layout.max);
  }
}

// A file's deflated segments, its table, CRC-32 and data.
struct Deflated {
  SegmentTable table;
  std::uint32_t crc = 0;
  std::string data;
};

Deflated deflateFile(const std::string& dir, const std::string& bytes) {
  const std::string in = dir + "/in", out = dir + "/out";
  writeFile(in, bytes);
  Deflated deflated;
  {
    FileHandle input, output;
    EXPECT_TRUE(openFile(in, "rb", &input).ok());
    EXPECT_TRUE(openFile(out, "wb", &output).ok());
    std::uint64_t compressedSize = 0, read = 0;
    Status status =
        deflateSegmented(input.get(), bytes.size(), output.get(), smallLayout(),
                         6, &deflated.table, &deflated.crc, &compressedSize,
                         [&read](std::uint64_t n) { read += n; });
    EXPECT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(read, bytes.size());
    EXPECT_EQ(fclose(output.release()), 0);
  }
  deflated.data = readFile(out);
  return deflated;
}

// The raw Deflate data, inflated as one stream, as every ZIP tool does.
std::string inflateAll(const std::string& data) {
  z_stream stream = {};
  EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
  std::string out;
  std::string buffer(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return out;
}

// The compressed bytes of segment `i`.
std::string segmentData(const Deflated& deflated, std::size_t i) {
  const std::vector<Segment>& segments = deflated.table.segments;
  const std::uint64_t end =
      i + 1 < segments.size() ? segments[i + 1].offset : deflated.data.size();
  return deflated.data.substr(segments[i].offset, end - segments[i].offset);
}

// A segment compresses to the same bytes wherever it lies, in this file or
// in another one, and the same file to the same bytes every time; the whole
// is one Deflate stream of the file, the table its cuts, their CRC-32s and
// ids.
TEST(DeflateSegmentedTest, ASegmentCompressesAlikeWhereverItLies) {
  ASSERT_GE(sodium_init(), 0);
  ScopedTempDir dir;
  const std::string file =
      words(400 << 10, 1) + noise(200 << 10, 5) + words(400 << 10, 2);
  const std::string other = noise(12345, 6) + file.substr(0, 700 << 10) +
                            "changed" + file.substr(700 << 10);
  const Deflated a = deflateFile(dir.path(), file);
  const Deflated again = deflateFile(dir.path(), file);
  const Deflated b = deflateFile(dir.path(), other);
  EXPECT_TRUE(again.data == a.data);
  EXPECT_TRUE(inflateAll(a.data) == file);
  EXPECT_TRUE(inflateAll(b.data) == other);
  EXPECT_EQ(a.crc, crc32(0, reinterpret_cast<const Bytef*>(file.data()),
                         static_cast<uInt>(file.size())));
  EXPECT_EQ(a.table.version, kSegmentTablesVersion);
  std::uint64_t start = 0;
  for (const Segment& segment : a.table.segments) {
    const std::string bytes = file.substr(segment.start, segment.length);
    EXPECT_EQ(segment.start, start);
    EXPECT_EQ(segment.crc,
              crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                    static_cast<uInt>(bytes.size())));
    EXPECT_EQ(segment.id,
              segmentId(reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size()));
    start += segment.length;
  }
  EXPECT_EQ(start, file.size());

  std::map<SegmentId, std::size_t> inA;
  for (std::size_t i = 0; i < a.table.segments.size(); ++i)
    inA[a.table.segments[i].id] = i;
  std::size_t shared = 0;
  for (std::size_t i = 0; i < b.table.segments.size(); ++i) {
    const auto found = inA.find(b.table.segments[i].id);
    if (found == inA.end()) continue;
    ++shared;
    EXPECT_NE(b.table.segments[i].offset,
              a.table.segments[found->second].offset);
    EXPECT_TRUE(segmentData(b, i) == segmentData(a, found->second)) << i;
  }
  EXPECT_GE(shared, a.table.segments.size() - 3);
}

// A table of version 2 as Publish writes it: the tables' data and the field
// of an entry of `size` bytes, segments of `lengths` at compressed
// `offsets`.
struct Written {
  std::string tables;
  std::string field;
};

Written tableOf(const std::vector<std::uint32_t>& lengths,
                const std::vector<std::uint64_t>& offsets,
                std::size_t rowsBefore = 1) {
  SegmentTable table;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    Segment segment;
    segment.offset = offsets[i];
    segment.length = lengths[i];
    segment.crc = static_cast<std::uint32_t>(i * 7);
    segment.id.fill(static_cast<unsigned char>(i));
    table.segments.push_back(segment);
  }
  Written written;
  written.tables = kSegmentTablesHeader;
  // Another entry's table before it.
  written.tables += std::string(rowsBefore * kSegmentRowSize, 'x');
  written.field = segmentPointerData(
      written.tables.size(), static_cast<std::uint32_t>(lengths.size()));
  appendSegmentRows(table, &written.tables);
  return written;
}

// The table an entry's field points at is taken only when it adds up; any
// other is no table, and the entry one stream. A launcher that knew only the
// first version takes a field of version 2 for none.
TEST(SegmentTablesTest, OnlyATableThatAddsUpIsTaken) {
  constexpr std::uint64_t kSize = 1000, kCompressed = 600;
  const Written good = tableOf({400, 350, 250}, {0, 200, 410});
  {
    ArchiveIndex index;
    index.segmentTables = good.tables;
    ArchiveEntry entry;
    entry.size = kSize;
    entry.compressedSize = kCompressed;
    entry.hasSegmentField = true;
    entry.segmentField = good.field;
    SegmentTable table;
    ASSERT_TRUE(entrySegmentTable(index, entry, &table));
    ASSERT_EQ(table.segments.size(), 3u);
    EXPECT_EQ(table.segments[1].start, 400u);
    EXPECT_EQ(table.segments[2].start, 750u);
    EXPECT_EQ(table.segments[2].offset, 410u);
    EXPECT_EQ(table.segments[2].crc, 14u);
    EXPECT_EQ(table.segments[2].id[15], 2);
    EXPECT_FALSE(parseSegmentField(good.field, kSize, kCompressed, &table));
    index.segmentTables.reset();
    EXPECT_FALSE(entrySegmentTable(index, entry, &table)) << "tables unknown";
    index.segmentTables = "";
    EXPECT_FALSE(entrySegmentTable(index, entry, &table)) << "no tables";
  }
  const auto withField = [&good](std::size_t at, const std::string& bytes) {
    Written w = good;
    w.field.replace(at, bytes.size(), bytes);
    return w;
  };
  const auto fixed64 = [](std::uint64_t value) {
    std::string bytes;
    putFixed64(&bytes, value);
    return bytes;
  };
  const auto fixed32 = [](std::uint32_t value) {
    std::string bytes;
    putFixed32(&bytes, value);
    return bytes;
  };
  const std::uint64_t firstRow = kSegmentTablesHeaderSize + kSegmentRowSize;
  struct Case {
    const char* name;
    Written written;
    std::uint64_t size = kSize;
  } cases[] = {
      {"a field of version 3", withField(0, "\x03")},
      {"a field of the first version", withField(0, "\x01")},
      {"a field a byte short", {good.tables, good.field.substr(0, 12)}},
      {"a field a byte long", {good.tables, good.field + std::string(1, '\0')}},
      {"a table in the header", withField(1, fixed64(0))},
      {"a table off a row", withField(1, fixed64(firstRow + 1))},
      {"a table past the tables",
       withField(1, fixed64(good.tables.size() + kSegmentRowSize))},
      {"a table at the tables' end", withField(1, fixed64(good.tables.size()))},
      {"a table far past them", withField(1, fixed64(~0ull - 7))},
      {"no segments", withField(9, fixed32(0))},
      {"a segment more than the tables hold", withField(9, fixed32(4))},
      {"a count that wraps", withField(9, fixed32(0xffffffffu))},
      {"tables without their header", {good.tables.substr(4), good.field}},
      {"a first segment past the data's start",
       tableOf({400, 350, 250}, {1, 200, 410})},
      {"two segments at one offset", tableOf({400, 350, 250}, {0, 200, 200})},
      {"offsets that go back", tableOf({400, 350, 250}, {0, 410, 200})},
      {"a segment past the data", tableOf({400, 350, 250}, {0, 200, 600})},
      {"a segment of no bytes", tableOf({400, 0, 600}, {0, 200, 410})},
      {"lengths short of the size", tableOf({400, 350, 249}, {0, 200, 410})},
      {"lengths past the size", tableOf({400, 350, 251}, {0, 200, 410})},
      {"lengths that wrap", tableOf({400, 0xffffffffu, 251}, {0, 200, 410})},
      {"an entry of no bytes", good, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveIndex index;
    index.segmentTables = c.written.tables;
    ArchiveEntry entry;
    entry.size = c.size;
    entry.compressedSize = kCompressed;
    entry.hasSegmentField = true;
    entry.segmentField = c.written.field;
    SegmentTable table;
    EXPECT_FALSE(entrySegmentTable(index, entry, &table));
    EXPECT_FALSE(parseSegmentPointer(c.written.field, c.written.tables, c.size,
                                     kCompressed, &table));
  }
}

// An archive whose entry of the tables holds `tables`, stored unless
// `deflate`; a second entry of that name with `twice`.
std::string archiveWithTables(const std::string& dir, const std::string& tables,
                              bool deflate = false, bool twice = false) {
  std::vector<ZipEntry> entries = {{"top/client.exe", "program"}};
  ZipEntry entry{kSegmentTablesName, tables};
  entry.store = !deflate;
  entries.push_back(entry);
  // libzip writes no two entries of a name: the first is renamed after.
  const std::string other = "launcher/segmentX";
  if (twice) entries.insert(entries.begin() + 1, {other, tables, 0, 0, true});
  const std::string path = dir + "/client.zip";
  writeZip(path, entries);
  if (twice) renameZipEntry(path, other, kSegmentTablesName);
  return path;
}

// The tables read from the file and from the bytes at hand, as the
// download holds the archive's end.
struct Read {
  Status fromFile;
  std::optional<std::string> inFile;
  bool inBytes = false;
  std::optional<std::string> fromBytes;
};

Read readBoth(const std::string& path, std::size_t tailFrom = 0) {
  Read read;
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  EXPECT_TRUE(readArchiveIndex(path, &file, &size, &index).ok());
  ArchiveIndex copy = index;
  read.fromFile = readSegmentTables(file.get(), size, &index);
  read.inFile = index.segmentTables;
  const std::string bytes = readFile(path);
  read.inBytes = segmentTablesFromBytes(
      std::string_view(bytes).substr(tailFrom), tailFrom, &copy);
  read.fromBytes = copy.segmentTables;
  return read;
}

// The entry of the tables is taken, from the file or from the bytes at
// hand, only when it is stored, of its recorded size and CRC-32, one of its
// name, and holds the header and whole rows; else the tables are none, and
// the bytes at hand must hold all of it.
TEST(SegmentTablesTest, TheEntryOfTheTablesIsChecked) {
  const std::string good = tableOf({400, 600}, {0, 300}).tables;
  {
    SCOPED_TRACE("as Publish writes it");
    ScopedTempDir dir;
    const std::string path = archiveWithTables(dir.path(), good);
    const Read read = readBoth(path);
    EXPECT_TRUE(read.fromFile.ok()) << read.fromFile.text();
    EXPECT_EQ(read.inFile, good);
    EXPECT_TRUE(read.inBytes);
    EXPECT_EQ(read.fromBytes, good);
    // From its local header on, and from a byte after it.
    const std::string bytes = readFile(path);
    const std::size_t local = findZipEntry(bytes, kSegmentTablesName).local;
    EXPECT_EQ(readBoth(path, local).fromBytes, good);
    const Read late = readBoth(path, local + 1);
    EXPECT_FALSE(late.inBytes);
    EXPECT_FALSE(late.fromBytes.has_value());
  }
  {
    SCOPED_TRACE("none");
    ScopedTempDir dir;
    writeZip(dir.path() + "/client.zip", {{"top/client.exe", "program"}});
    const Read read = readBoth(dir.path() + "/client.zip");
    EXPECT_TRUE(read.fromFile.ok());
    EXPECT_EQ(read.inFile, "");
    EXPECT_TRUE(read.inBytes);
    EXPECT_EQ(read.fromBytes, "");
  }
  struct Case {
    const char* name;
    std::string tables;
    bool deflate = false, twice = false, damage = false;
  } cases[] = {
      {"deflated", good, true},
      {"two of them", good, false, true},
      {"a damaged byte", good, false, false, true},
      {"half a row", good.substr(0, good.size() - kSegmentRowSize / 2)},
      {"another header", "TSTABLE3" + good.substr(8)},
      {"no header", good.substr(0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path =
        archiveWithTables(dir.path(), c.tables, c.deflate, c.twice);
    if (c.damage) corruptFile(path, c.tables.substr(c.tables.size() - 16));
    const Read read = readBoth(path);
    EXPECT_EQ(read.inFile, "");
    EXPECT_EQ(read.fromBytes.value_or(""), "");
  }
}

}  // namespace
}  // namespace launcher
