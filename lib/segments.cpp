/*
 * Cuts file contents into segments, compresses each so that it can be unpacked without the others,
 * and reads back the tables that say where they lie. When packing, deflateSegmented feeds chunks
 * to a SegmentSplitter, which asks segmentCut where each segment ends and hands it to the
 * compressing callback; appendSegmentRows and segmentPointerData turn the result into stored form.
 * When reading, readSegmentTables or segmentTablesFromBytes must fill the index before
 * entrySegmentTable can follow a pointer into the tables. The older field with segments of one
 * size carries its own rows and needs no such step.
 */
#include "segments.h"

#include <sodium.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "coding.h"
#include "platform.h"

namespace launcher {
namespace {

// A field of the first version: version, segment size, count, then per
// segment its compressed offset and its CRC-32.
constexpr size_t kFixedHeaderBytes = 9, kFixedPerSegmentBytes = 12;
// A row of the tables: compressed offset (8), length (4), CRC-32 (4), id.
constexpr size_t kRowLengthAt = 8, kRowCrcAt = 12, kRowIdAt = 16;
static_assert(kRowIdAt + sizeof(SegmentId) == kSegmentRowSize);
static_assert(sizeof(kSegmentTablesHeader) == kSegmentTablesHeaderSize + 1);

// The gear table: 256 values of splitmix64 from a fixed seed, so that every
// Publish cuts a file alike.
constexpr std::uint64_t kGearSeed = 0x5453'6765'6172'3031ull;  // "TSgear01"

struct GearTable {
  std::uint64_t values[256] = {};
};

// Each pass steps state by a constant and mixes the result into one value. Changing the seed or a
// constant moves the cuts, so an unchanged file would no longer split into the segments, and ids,
// it had before.
constexpr GearTable makeGearTable() {
  GearTable table;
  std::uint64_t state = kGearSeed;
  for (std::uint64_t& value : table.values) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr GearTable kGear = makeGearTable();

// The gear hash shifts left a bit a byte: its value after a byte is that
// of the 64 bytes up to it, whatever came before them.
constexpr std::size_t kGearWindow = 64;

}  // namespace

// An unkeyed hash as long as a SegmentId: equal bytes give equal ids, in whatever file they lie.
// deflateSegmented runs sodium_init before it gets here.
SegmentId segmentId(const unsigned char* data, std::size_t size) {
  SegmentId id;
  crypto_generichash(id.data(), id.size(), data, size, nullptr, 0);
  return id;
}

// Returns the length of the next segment. With a max of at least 1 that is never 0 for data that
// is not empty, which the splitter's loops need to move on.
std::size_t segmentCut(const SegmentLayout& layout, const unsigned char* data,
                       std::size_t size) {
  if (size <= layout.min) return size;
  const std::size_t end = std::min<std::size_t>(size, layout.max);
  // One place in (average - min) bytes is a cut, by the hash of the 64
  // bytes up to it alone, wherever the segment began: after a change the
  // cuts meet the old ones again at the first that lies far enough on,
  // which a rule that depends on the distance from the last cut (FastCDC's
  // normalized masks) does only after several segments.
  const std::uint64_t gap =
      std::max<std::uint64_t>(1, layout.average - layout.min);
  // A hash falls below this about once in gap times: with min 4 and average 12, one place in 8 is
  // a cut, so segments come to about 4 + 8 = 12 bytes before max shortens some.
  const std::uint64_t below = ~std::uint64_t{0} / gap;
  std::uint64_t hash = 0;
  // No cut is looked for within min, so hashing starts just 64 bytes before its end; older bytes
  // would be shifted out by then. With a min of 64 or less it starts at the first byte.
  const std::size_t from =
      layout.min > kGearWindow ? layout.min - kGearWindow : 0;
  for (std::size_t i = from; i < layout.min; ++i)
    hash = (hash << 1) + kGear.values[data[i]];
  for (std::size_t i = layout.min; i < end; ++i) {
    hash = (hash << 1) + kGear.values[data[i]];
    if (hash < below) return i + 1;
  }
  return end;
}

SegmentSplitter::SegmentSplitter(const SegmentLayout& layout, Take take)
    : layout_(layout), take_(std::move(take)) {}

// Hands on the segments that are settled and keeps the rest, so with min no greater than max the
// cuts do not depend on how the bytes are divided among calls. The pointer take_ gets lies in
// pending_, which later calls change, so it must not be kept. If take_ fails, begin_ stays at that
// segment.
Status SegmentSplitter::add(const unsigned char* data, std::size_t size) {
  pending_.insert(pending_.end(), data, data + size);
  // A cut looks at layout.max bytes at most; one byte more is kept, so that
  // the segment that ends the bytes is always finish()'s.
  while (pending_.size() - begin_ > layout_.max) {
    const std::size_t n =
        segmentCut(layout_, pending_.data() + begin_, pending_.size() - begin_);
    Status status = take_(pending_.data() + begin_, n, false);
    if (!status.ok()) return status;
    begin_ += n;
  }
  // Dropping taken bytes moves the rest to the front, so it waits until they make up about half:
  // the move then costs little more than the bytes already taken.
  if (begin_ > 0 && begin_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  return Status();
}

// The rest may still hold several segments, so it is cut in the same way, and only the one that
// reaches the end is marked last. Without pending bytes take_ is not called.
Status SegmentSplitter::finish() {
  while (begin_ < pending_.size()) {
    const std::size_t n =
        segmentCut(layout_, pending_.data() + begin_, pending_.size() - begin_);
    Status status =
        take_(pending_.data() + begin_, n, begin_ + n == pending_.size());
    if (!status.ok()) return status;
    begin_ += n;
  }
  pending_.clear();
  begin_ = 0;
  return Status();
}

// One version byte, eight of offset and four of count: 13 bytes, which parseSegmentPointer reads
// back at 0, 1 and 9. at counts from the start of the tables, header included.
std::string segmentPointerData(std::uint64_t at, std::uint32_t count) {
  std::string data;
  data.push_back(static_cast<char>(kSegmentTablesVersion));
  putFixed64(&data, at);
  putFixed32(&data, count);
  return data;
}

void appendSegmentRows(const SegmentTable& table, std::string* tables) {
  for (const Segment& segment : table.segments) {
    putFixed64(tables, segment.offset);
    putFixed32(tables, segment.length);
    putFixed32(tables, segment.crc);
    tables->append(reinterpret_cast<const char*>(segment.id.data()),
                   segment.id.size());
  }
}

bool parseSegmentField(const std::string& data, std::uint64_t size,
                       std::uint64_t compressedSize, SegmentTable* table) {
  if (data.size() < kFixedHeaderBytes ||
      static_cast<unsigned char>(data[0]) != kFixedSegmentsVersion)
    return false;
  const std::uint64_t segmentSize = decodeFixed32(data.data() + 1);
  const std::uint64_t count = decodeFixed32(data.data() + 5);
  // The count must be what the sizes call for: 10 bytes in segments of 4 need (10 + 3) / 4 = 3, of
  // lengths 4, 4 and 2, in a field of 9 + 3 * 12 = 45 bytes.
  if (segmentSize == 0 || size == 0 ||
      count != (size + segmentSize - 1) / segmentSize ||
      data.size() != kFixedHeaderBytes + count * kFixedPerSegmentBytes)
    return false;
  table->version = kFixedSegmentsVersion;
  table->segments.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    const size_t at = kFixedHeaderBytes + i * kFixedPerSegmentBytes;
    Segment segment;
    segment.offset = decodeFixed64(data.data() + at);
    if ((i == 0 && segment.offset != 0) ||
        (i > 0 && segment.offset <= table->segments.back().offset) ||
        segment.offset >= compressedSize)
      return false;
    segment.start = i * segmentSize;
    segment.length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(segmentSize, size - segment.start));
    segment.crc = decodeFixed32(data.data() + at + 8);
    table->segments.push_back(segment);
  }
  return true;
}

bool parseSegmentPointer(const std::string& data, std::string_view tables,
                         std::uint64_t size, std::uint64_t compressedSize,
                         SegmentTable* table) {
  if (data.size() != kSegmentPointerSize ||
      static_cast<unsigned char>(data[0]) != kSegmentTablesVersion)
    return false;
  const std::uint64_t at = decodeFixed64(data.data() + 1);
  const std::uint64_t count = decodeFixed32(data.data() + 9);
  // at must fall on a row boundary behind the header, and the count is compared by division, so
  // that no product of it can overflow.
  if (size == 0 || count == 0 || tables.size() < kSegmentTablesHeaderSize ||
      at < kSegmentTablesHeaderSize || at > tables.size() ||
      (at - kSegmentTablesHeaderSize) % kSegmentRowSize != 0 ||
      count > (tables.size() - at) / kSegmentRowSize)
    return false;
  table->version = kSegmentTablesVersion;
  table->segments.clear();
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* row =
        tables.data() + static_cast<size_t>(at + i * kSegmentRowSize);
    Segment segment;
    segment.offset = decodeFixed64(row);
    segment.length = decodeFixed32(row + kRowLengthAt);
    segment.crc = decodeFixed32(row + kRowCrcAt);
    std::memcpy(segment.id.data(), row + kRowIdAt, segment.id.size());
    if ((i == 0 && segment.offset != 0) ||
        (i > 0 && segment.offset <= table->segments.back().offset) ||
        segment.offset >= compressedSize || segment.length == 0 ||
        segment.length > size - start)
      return false;
    segment.start = start;
    start += segment.length;
    table->segments.push_back(segment);
  }
  // The lengths must fill the entry exactly. table is already filled when this is false, so
  // callers must go by the answer.
  return start == size;
}

bool entrySegmentTable(const ArchiveIndex& index, const ArchiveEntry& entry,
                       SegmentTable* table) {
  if (!entry.hasSegmentField || entry.segmentField.empty()) return false;
  switch (static_cast<unsigned char>(entry.segmentField[0])) {
    case kFixedSegmentsVersion:
      return parseSegmentField(entry.segmentField, entry.size,
                               entry.compressedSize, table);
    case kSegmentTablesVersion:
      // An unset segmentTables means no tables were loaded; an empty one means there are none to
      // use, and the pointer then fails the size test. Either way the entry has no table.
      return index.segmentTables &&
             parseSegmentPointer(entry.segmentField, *index.segmentTables,
                                 entry.size, entry.compressedSize, table);
    default:
      return false;
  }
}

const ArchiveEntry* segmentTablesEntry(const ArchiveIndex& index) {
  const ArchiveEntry* found = nullptr;
  const std::string_view name = kSegmentTablesName;
  for (const ArchiveEntry& entry : index.entries) {
    if (entry.nameSize != name.size() ||
        index.names.compare(entry.nameAt, entry.nameSize, name) != 0)
      continue;
    // Two entries of this name count as none, since nothing tells which one the pointers mean.
    if (found) return nullptr;
    found = &entry;
  }
  return found;
}

// The entry must be stored and unencrypted, so that its bytes in the archive are the tables
// themselves. The order matters: the size limit is tested before the size is narrowed to uInt, and
// the CRC, which reads all the data, comes last.
bool checkSegmentTables(const ArchiveEntry& entry, std::string_view data) {
  return entry.method == ZIP_CM_STORE && !entry.encrypted &&
         entry.size == data.size() && entry.compressedSize == data.size() &&
         data.size() <= kLargestSegmentTables &&
         data.size() >= kSegmentTablesHeaderSize &&
         (data.size() - kSegmentTablesHeaderSize) % kSegmentRowSize == 0 &&
         data.compare(0, kSegmentTablesHeaderSize, kSegmentTablesHeader) == 0 &&
         crc32(crc32(0L, Z_NULL, 0),
               reinterpret_cast<const Bytef*>(data.data()),
               static_cast<uInt>(data.size())) == entry.crc;
}

Status readSegmentTables(FILE* file, std::uint64_t fileSize,
                         ArchiveIndex* index) {
  index->segmentTables = std::string();
  const ArchiveEntry* entry = segmentTablesEntry(*index);
  if (!entry) return Status();
  if (entry->compressedSize > kLargestSegmentTables)
    return Status::failed("the segment tables are too large");
  std::uint64_t offset = 0;
  Status status = entryDataOffset(file, fileSize, *entry, &offset);
  std::string data(static_cast<size_t>(entry->compressedSize), '\0');
  if (status.ok()) status = readExactly(file, offset, data.data(), data.size());
  if (!status.ok()) return status;
  if (!checkSegmentTables(*entry, data))
    return Status::failed("the segment tables do not check");
  index->segmentTables = std::move(data);
  return Status();
}

// Takes the tables from a piece of the archive in memory whose first byte lies at from. False
// means that the piece does not hold them whole or that they do not check; segmentTables then
// keeps its value.
bool segmentTablesFromBytes(std::string_view bytes, std::uint64_t from,
                            ArchiveIndex* index) {
  const ArchiveEntry* entry = segmentTablesEntry(*index);
  if (!entry) {
    index->segmentTables = std::string();
    return true;
  }
  if (entry->headerOffset < from || entry->headerOffset - from > bytes.size() ||
      entry->compressedSize > kLargestSegmentTables)
    return false;
  const std::string_view header =
      bytes.substr(static_cast<size_t>(entry->headerOffset - from));
  const std::uint64_t length = localHeaderLength(header);
  if (length == 0 || header.size() < length ||
      header.size() - length < entry->compressedSize)
    return false;
  const std::string_view data = header.substr(
      static_cast<size_t>(length), static_cast<size_t>(entry->compressedSize));
  if (!checkSegmentTables(*entry, data)) return false;
  index->segmentTables = std::string(data);
  return true;
}

Status deflateSegmented(FILE* in, std::uint64_t size, FILE* out,
                        const SegmentLayout& layout, int level,
                        SegmentTable* table, std::uint32_t* crc,
                        std::uint64_t* compressedSize,
                        const std::function<void(std::uint64_t)>& read) {
  if (sodium_init() < 0)
    return Status::failed("libsodium could not be initialized");
  z_stream stream = {};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return Status::failed("zlib cannot compress");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, &deflateEnd);
  *table = SegmentTable();
  table->version = kSegmentTablesVersion;
  *crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  *compressedSize = 0;
  std::vector<unsigned char> output;
  std::uint64_t start = 0;
  SegmentSplitter splitter(
      layout,
      [&](const unsigned char* data, std::size_t n, bool last) -> Status {
        // Each segment starts afresh: nothing before it is referred to, so it
        // compresses alike wherever it lies.
        if (!table->segments.empty() && deflateReset(&stream) != Z_OK)
          return Status::failed("zlib cannot compress");
        Segment segment;
        segment.offset = *compressedSize;
        segment.start = start;
        segment.length = static_cast<std::uint32_t>(n);
        segment.crc = static_cast<std::uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
        segment.id = segmentId(data, n);
        // Room for all of it in one call, with the flush's few bytes.
        output.resize(deflateBound(&stream, static_cast<uLong>(n)) + 64);
        stream.next_in = const_cast<unsigned char*>(data);
        stream.avail_in = static_cast<uInt>(n);
        // A full flush ends the segment on a byte boundary without a final block, so the segments
        // joined together form one deflate stream; Z_FINISH, for the last alone, closes it.
        const int flush = last ? Z_FINISH : Z_FULL_FLUSH;
        // A full output buffer may mean more is waiting, so deflate is called again. If nothing
        // was, it returns Z_BUF_ERROR, which is no failure here, and have is 0.
        do {
          stream.next_out = output.data();
          stream.avail_out = static_cast<uInt>(output.size());
          if (deflate(&stream, flush) == Z_STREAM_ERROR)
            return Status::failed("zlib cannot compress");
          const size_t have = output.size() - stream.avail_out;
          if (have && fwrite(output.data(), 1, have, out) != have)
            return Status::failed(lastErrorText());
          *compressedSize += have;
        } while (stream.avail_out == 0);
        *crc = static_cast<std::uint32_t>(
            crc32_combine(*crc, segment.crc, static_cast<z_off_t>(n)));
        start += n;
        table->segments.push_back(segment);
        return Status();
      });
  constexpr size_t kChunk = 256 * 1024;
  std::vector<unsigned char> input(kChunk);
  for (std::uint64_t done = 0; done < size;) {
    const size_t want =
        static_cast<size_t>(std::min<std::uint64_t>(kChunk, size - done));
    const size_t n = fread(input.data(), 1, want, in);
    if (ferror(in)) return Status::failed(lastErrorText());
    if (n < want) return Status::failed("it changed while it was packed");
    done += n;
    read(n);
    Status status = splitter.add(input.data(), n);
    if (!status.ok()) return status;
  }
  // The end of the file is still in the splitter: without this call the last segments would be
  // missing and the stream would have no final block.
  return splitter.finish();
}

}  // namespace launcher
