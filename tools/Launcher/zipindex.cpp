/*
 * Builds the index of a zip archive from two readings of its central directory: libzip gives
 * names, sizes, checksums, methods and modes, and a parser of its own adds header offsets,
 * encryption flags and segment fields. The two are joined by position, so a differing count or
 * size fails the whole index. Indexing comes first and leaves the file open; the data offset of an
 * entry is then looked up from that file, its size and the indexed header offset. Failures of the
 * format are told in libzip's own words.
 */
#include "zipindex.h"

#include <zip.h>

#include <algorithm>
#include <memory>

#include "release.h"
#include "segments.h"

namespace launcher {
namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// Zip numbers are stored lowest byte first. Building from the highest byte down gives the same
// value on any host: 50 4B 05 06 becomes 0x06054b50.
std::uint64_t little(const unsigned char* at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// A read that ends early counts as an inconsistent archive, so after success the whole buffer is
// filled.
Status readExactly(FILE* file, std::uint64_t offset, void* data, size_t size) {
  size_t got = 0;
  Status status = readAt(file, offset, data, size, &got);
  if (!status.ok()) return status;
  if (got != size) return Status::failed(zipErrorText(ZIP_ER_INCONS));
  return Status();
}

// One central directory record: what libzip does not tell.
struct Record {
  std::uint64_t size = 0, compressedSize = 0, headerOffset = 0;
  bool encryptedFlag = false;
  std::string segmentField;
  // Tells a segment field of length 0 from none at all, which the empty string could not.
  bool hasSegmentField = false;
};

// The records of the central directory whose end record starts at `end`
// within `tail` (the last bytes of the file, which start at `tailStart`).
bool readRecords(FILE* file, std::uint64_t fileSize, const std::string& tail,
                 std::uint64_t tailStart, size_t end,
                 std::vector<Record>* records) {
  // The caller must leave at least 22 bytes from `end` on, the fixed part of the end record.
  const auto* e = reinterpret_cast<const unsigned char*>(tail.data()) + end;
  std::uint64_t count = little(e + 10, 2), size = little(e + 12, 4),
                offset = little(e + 16, 4);
  // A Zip64 locator takes the 20 bytes right before the end record and points to the Zip64 end
  // record. When it is there, the 8-byte values replace all three short ones.
  if (end >= 20 && little(e - 20, 4) == kZip64LocatorSignature) {
    unsigned char z[56];
    const std::uint64_t at = little(e - 20 + 8, 8);
    if (at + sizeof z > fileSize || !readExactly(file, at, z, sizeof z).ok() ||
        little(z, 4) != kZip64EndSignature)
      return false;
    count = little(z + 32, 8);
    size = little(z + 40, 8);
    offset = little(z + 48, 8);
  }
  // Checked before anything is allocated, so that memory stays bounded by the file's size. The
  // subtraction cannot wrap as offset + size could. A record takes at least 46 bytes: a size of
  // 460 lets a count of 11 through here, and the loop then refuses the eleventh.
  if (offset > fileSize || size > fileSize - offset || count > size / 46 + 1)
    return false;
  (void)tailStart;
  std::string central(static_cast<size_t>(size), '\0');
  if (size && !readExactly(file, offset, central.data(), central.size()).ok())
    return false;
  const auto* p = reinterpret_cast<const unsigned char*>(central.data());
  const std::uint64_t limit = central.size();
  std::uint64_t at = 0;
  records->clear();
  records->reserve(static_cast<size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > limit || little(p + at, 4) != kCentralSignature) return false;
    const unsigned char* r = p + at;
    Record record;
    record.encryptedFlag = little(r + 8, 2) & 1;
    record.compressedSize = little(r + 20, 4);
    record.size = little(r + 24, 4);
    record.headerOffset = little(r + 42, 4);
    const std::uint64_t nameSize = little(r + 28, 2),
                        extraSize = little(r + 30, 2),
                        commentSize = little(r + 32, 2);
    // The three variable parts are checked together, which keeps the walk over the extra blocks
    // inside `central`.
    if (at + 46 + nameSize + extraSize + commentSize > limit) return false;
    const unsigned char* extra = r + 46 + nameSize;
    for (std::uint64_t x = 0; x + 4 <= extraSize;) {
      const std::uint64_t id = little(extra + x, 2),
                          length = little(extra + x + 2, 2);
      // A block claiming more than is left ends the walk, but the record stays with what was found
      // so far.
      if (x + 4 + length > extraSize) break;
      const unsigned char* data = extra + x + 4;
      if (id == 0x0001) {
        // Zip64: only the fields whose record value is all ones, in order.
        std::uint64_t used = 0;
        // The order of the three calls matters, as `used` moves only past fields that are present.
        // With size and header offset all ones and a compressed size of 1000, bytes 0 to 7 are the
        // size and 8 to 15 the offset. A block too short leaves the field as it was.
        auto take = [&](std::uint64_t* field) {
          if (*field != 0xffffffffu) return;
          if (used + 8 <= length) *field = little(data + used, 8);
          used += 8;
        };
        take(&record.size);
        take(&record.compressedSize);
        take(&record.headerOffset);
      } else if (id == kSegmentFieldId && !record.hasSegmentField) {
        record.hasSegmentField = true;
        record.segmentField.assign(reinterpret_cast<const char*>(data),
                                   static_cast<size_t>(length));
      }
      x += 4 + length;
    }
    records->push_back(std::move(record));
    at += 46 + nameSize + extraSize + commentSize;
  }
  return true;
}

}  // namespace

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied before zip_error_fini, which frees what the error holds.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// On success *file is open for reading and *fileSize is its size. After a failure the index may be
// partly filled and must not be used.
Status readArchiveIndex(const std::string& path, FileHandle* file,
                        std::uint64_t* fileSize, ArchiveIndex* index) {
  std::vector<ArchiveEntry>* entries = &index->entries;
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!archive) return Status::failed(zipErrorText(code));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  entries->assign(static_cast<size_t>(std::max<zip_int64_t>(count, 0)),
                  ArchiveEntry());
  std::string& names = index->names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto at = static_cast<zip_uint64_t>(i);
    ArchiveEntry& entry = (*entries)[static_cast<size_t>(i)];
    // Names lie end to end in one string: "a.txt" and then "b/" give positions 0 and 5, sizes 5
    // and 2.
    entry.nameAt = static_cast<std::uint32_t>(names.size());
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), at, 0, &stat) == 0 &&
        (stat.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) ==
            (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
      entry.listed = true;
      names += stat.name;
      entry.size = stat.size;
      entry.compressedSize =
          stat.valid & ZIP_STAT_COMP_SIZE ? stat.comp_size : 0;
      entry.hasCrc = stat.valid & ZIP_STAT_CRC;
      entry.crc = stat.crc;
      entry.method = stat.valid & ZIP_STAT_COMP_METHOD ? stat.comp_method : 0;
      entry.encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                        stat.encryption_method != ZIP_EM_NONE;
    } else {
      // An entry libzip cannot describe keeps its place, or later entries would meet the wrong
      // records. Without a name it is called by its position, such as "#7".
      const char* name = zip_get_name(archive.get(), at, 0);
      names += name ? name : "#" + std::to_string(at);
    }
    entry.nameSize = static_cast<std::uint32_t>(names.size() - entry.nameAt);
    zip_uint8_t host;
    zip_uint32_t attributes;
    if (zip_file_get_external_attributes(archive.get(), at, 0, &host,
                                         &attributes) == 0)
      entry.hasMode = permissionsFromAttributes(host, attributes, &entry.mode);
  }
  archive.reset();  // its memory goes before the workers take theirs

  FileInfo info;
  Status status = fileInfo(path, &info);
  if (status.ok()) status = openFile(path, "rb", file);
  if (!status.ok()) return status;
  *fileSize = info.size;
  if (entries->empty()) return Status();
  // The end record lies in the last 64 KiB and 22 bytes; the first from the
  // end whose records agree with libzip's count is the one libzip read.
  const std::uint64_t tailSize = std::min<std::uint64_t>(info.size, 65557);
  const std::uint64_t tailStart = info.size - tailSize;
  std::string tail(static_cast<size_t>(tailSize), '\0');
  status = readExactly(file->get(), tailStart, tail.data(), tail.size());
  if (!status.ok()) return status;
  const Status inconsistent = Status::failed(zipErrorText(ZIP_ER_INCONS));
  std::vector<Record> records;
  bool found = false;
  // Starts at the last place an end record fits and goes back over an archive comment: one of 5
  // bytes puts the record at tail.size() - 27. The test for 0 comes before the decrement, since a
  // size_t would wrap.
  for (size_t end = tail.size() >= 22 ? tail.size() - 22 : 0;; --end) {
    if (tail.size() >= 22 &&
        little(reinterpret_cast<const unsigned char*>(tail.data()) + end, 4) ==
            kEndSignature &&
        readRecords(file->get(), info.size, tail, tailStart, end, &records) &&
        records.size() == entries->size()) {
      found = true;
      break;
    }
    if (end == 0) break;
  }
  if (!found) return inconsistent;
  for (size_t i = 0; i < records.size(); ++i) {
    ArchiveEntry& entry = (*entries)[i];
    const Record& record = records[i];
    // Record i must describe entry i; differing sizes show that the two readings do not match.
    // Unlisted entries have no libzip sizes to compare.
    if (entry.listed && (entry.size != record.size ||
                         entry.compressedSize != record.compressedSize))
      return inconsistent;
    entry.compressedSize = record.compressedSize;
    entry.headerOffset = record.headerOffset;
    // Either reading is enough to mark the entry encrypted.
    entry.encrypted = entry.encrypted || record.encryptedFlag;
    entry.hasSegmentField = record.hasSegmentField;
    entry.segmentField = record.segmentField;
  }
  return Status();
}

// The local header has name and extra lengths of its own, which may differ from the central ones,
// so it must be read. A header at 100 with a name of 5 and no extra puts the data at 135.
Status entryDataOffset(FILE* file, std::uint64_t fileSize,
                       const ArchiveEntry& entry, std::uint64_t* offset) {
  unsigned char header[30];
  if (entry.headerOffset > fileSize || fileSize - entry.headerOffset < 30)
    return Status::failed(zipErrorText(ZIP_ER_INCONS));
  Status status = readExactly(file, entry.headerOffset, header, sizeof header);
  if (!status.ok()) return status;
  if (little(header, 4) != kLocalSignature)
    return Status::failed(zipErrorText(ZIP_ER_NOZIP));
  *offset =
      entry.headerOffset + 30 + little(header + 26, 2) + little(header + 28, 2);
  // All the compressed data must lie within the file; *offset is meant for use only after success.
  if (*offset > fileSize || entry.compressedSize > fileSize - *offset)
    return Status::failed(zipErrorText(ZIP_ER_INCONS));
  return Status();
}

}  // namespace launcher
