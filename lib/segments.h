// Large entries in independently inflatable segments: what Publish writes
// and the launcher reads. The entry's data stays one valid Deflate stream
// for every ZIP tool; a table tells where each segment starts, its length,
// its CRC-32 and a strong id of its bytes, so that the segments can be
// inflated side by side and a segment that two releases share can be told.
//
// Publish cuts a file where its content says (a rolling gear hash, as
// FastCDC does), so that a change inside a large file moves only the
// boundaries next to it and every other segment compresses to the same
// bytes as before. The tables of all segmented entries lie in one stored
// entry under the reserved folder (kSegmentTablesName), the last before the
// central directory; each entry's record carries a small extra field of
// version 2 that points at its table there. Archives of the first version
// carry each table (fixed segments, CRC-32s only) in the record itself, and
// still install.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"
#include "zipreader.h"

namespace launcher {

// The extra field's header ID ("TS" in the file: Tarvon segments).
constexpr std::uint16_t kSegmentFieldId = 0x5354;
// Fixed segments, the table in the field itself.
constexpr std::uint8_t kFixedSegmentsVersion = 1;
// Segments cut by content, the table in the entry of the tables.
constexpr std::uint8_t kSegmentTablesVersion = 2;

// The stored entry that holds the tables, in the reserved folder of the
// launchers (release.h: kLauncherFolderName), which no launcher unpacks.
constexpr char kSegmentTablesName[] = "launcher/segments";
// Its data: this header, then the tables, kSegmentRowSize bytes a segment.
constexpr char kSegmentTablesHeader[] = "TSTABLE2";
constexpr std::size_t kSegmentTablesHeaderSize = 8;
constexpr std::size_t kSegmentRowSize = 32;
// A field of version 2: the version, where the entry's table starts in the
// tables' data (8 bytes), how many segments it has (4).
constexpr std::size_t kSegmentPointerSize = 13;
// Tables larger than this are not read: two million segments, some two
// terabytes of client.
constexpr std::uint64_t kLargestSegmentTables = 64ull << 20;

// Publish segments the files larger than this, the longest segment: such a
// file has two segments at least, so that a change inside it spares the
// rest. Measured (performance.md), segmenting a file costs some 0.1 % of
// its compressed size and no time to speak of, and every file segmented
// saves most of itself on an update; the ones smaller than this save
// little more.
constexpr std::uint64_t kSegmentAbove = 4ull << 20;
// The cutting: no segment shorter than the minimum (but a file's last) or
// longer than the maximum, most of them about the average.
constexpr std::uint32_t kSegmentMin = 128u << 10;
constexpr std::uint32_t kSegmentAverage = 512u << 10;
constexpr std::uint32_t kSegmentMax = 4u << 20;

// Which entries are segmented, and how: Publish's are the constants above;
// tests take smaller ones; min < average <= max.
struct SegmentLayout {
  std::uint64_t above = kSegmentAbove;
  std::uint32_t min = kSegmentMin;
  std::uint32_t average = kSegmentAverage;
  std::uint32_t max = kSegmentMax;
};

// The first 16 bytes of the BLAKE2b (libsodium's crypto_generichash, with
// a 16-byte output) of a segment's uncompressed bytes.
using SegmentId = std::array<unsigned char, 16>;
SegmentId segmentId(const unsigned char* data, std::size_t size);

struct Segment {
  std::uint64_t offset = 0;  // compressed, from the start of the entry's data
  std::uint64_t start = 0;   // uncompressed, in the file
  std::uint32_t length = 0;  // uncompressed
  std::uint32_t crc = 0;
  SegmentId id{};  // none (all zeros) in a table of the first version
};

struct SegmentTable {
  std::uint8_t version = 0;
  std::vector<Segment> segments;
};

// Where Publish ends the segment that starts at `data`, of which `size`
// bytes are at hand: at least layout.max of them, or all that is left of
// the file. The gear hash (FastCDC's) of the 64 bytes up to a place after
// the minimum decides whether it is the cut, one in (average - min) places
// on average, so that the segments are about the average long and a change
// moves only the cuts next to it.
std::size_t segmentCut(const SegmentLayout& layout, const unsigned char* data,
                       std::size_t size);

// Cuts bytes handed over in pieces of any size into segments as segmentCut
// does, whatever the pieces: each segment goes to `take` whole, once its
// end is known, `last` for the one that ends the bytes (given by finish()).
// Holds at most layout.max bytes beyond the piece it is given.
class SegmentSplitter {
 public:
  using Take = std::function<Status(const unsigned char* data, std::size_t size,
                                    bool last)>;
  SegmentSplitter(const SegmentLayout& layout, Take take);
  SegmentSplitter(const SegmentSplitter&) = delete;
  SegmentSplitter& operator=(const SegmentSplitter&) = delete;

  // A failure of `take` ends the splitting with it.
  Status add(const unsigned char* data, std::size_t size);
  Status finish();

 private:
  const SegmentLayout layout_;
  const Take take_;
  std::vector<unsigned char> pending_;
  std::size_t begin_ = 0;  // what of pending_ was taken
};

// The field of version 2 for an entry whose table starts at `at` in the
// tables' data and has `count` segments.
std::string segmentPointerData(std::uint64_t at, std::uint32_t count);

// Appends the rows of `table`, as the tables' data holds them, to *tables.
void appendSegmentRows(const SegmentTable& table, std::string* tables);

// The table of the first version in `data`, when it adds up for an entry of
// `size` bytes that take `compressedSize` bytes: version 1 and the right
// count, offsets from 0 strictly rising within the data, and the field no
// longer than it says. False otherwise, a field of version 2 included (a
// launcher that knew only the first version inflates such an entry as one
// stream).
bool parseSegmentField(const std::string& data, std::uint64_t size,
                       std::uint64_t compressedSize, SegmentTable* table);

// The table of version 2 that the field `data` points to in `tables` (the
// data of the entry of the tables), when it adds up for an entry of `size`
// bytes that take `compressedSize` bytes: the field of 13 bytes, the table
// on a row of the tables and within them, at least one segment, the
// compressed offsets from 0 strictly rising within the data, and the
// lengths, none 0, adding up to `size`. False otherwise.
bool parseSegmentPointer(const std::string& data, std::string_view tables,
                         std::uint64_t size, std::uint64_t compressedSize,
                         SegmentTable* table);

// The segment table of `entry` of `index`, of either version: false when it
// has none, none that adds up, or one of version 2 while index.segmentTables
// is unknown or empty. The entry is then inflated as one stream.
bool entrySegmentTable(const ArchiveIndex& index, const ArchiveEntry& entry,
                       SegmentTable* table);

// The entry of the tables in `index`: the one entry named
// kSegmentTablesName. Null when there is none, or more than one.
const ArchiveEntry* segmentTablesEntry(const ArchiveIndex& index);

// Whether `data` can be the data of the entry of the tables `entry`: stored,
// not encrypted, of its recorded size and CRC-32, no larger than
// kLargestSegmentTables, the header and whole rows.
bool checkSegmentTables(const ArchiveEntry& entry, std::string_view data);

// Sets index->segmentTables from the archive open as `file` of `fileSize`
// bytes: the data of its entry of the tables, checked; "" when it has none,
// or one that does not check. Fails only when the file cannot be read, with
// the OS's text.
Status readSegmentTables(FILE* file, std::uint64_t fileSize,
                         ArchiveIndex* index);

// The same from the bytes at hand, `bytes` being the archive's from offset
// `from` on (its end, as the download fetched it): true, with
// index->segmentTables set, when they hold the entry's local header and
// data and those check, or the archive has no entry of the tables ("");
// false, with nothing set, otherwise.
bool segmentTablesFromBytes(std::string_view bytes, std::uint64_t from,
                            ArchiveIndex* index);

// Deflates `size` bytes read from `in` into `out` (both at their current
// positions) as one raw Deflate stream of segments cut by segmentCut, each
// compressed on its own and ended with a full flush, the last with the end
// of the stream: the same bytes give the same segments and the same
// compressed bytes, wherever they lie. Fills `table` (version 2), `*crc`
// (of all) and `*compressedSize`. `read` is told every piece read (for a
// progress line).
Status deflateSegmented(FILE* in, std::uint64_t size, FILE* out,
                        const SegmentLayout& layout, int level,
                        SegmentTable* table, std::uint32_t* crc,
                        std::uint64_t* compressedSize,
                        const std::function<void(std::uint64_t)>& read);

}  // namespace launcher
