#include "zipreader.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "release.h"
#include "segments.h"

namespace launcher {
namespace {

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

// One central directory record: what libzip does not tell.
struct Record {
  std::uint64_t size = 0, compressedSize = 0, headerOffset = 0;
  std::uint32_t crc = 0, attributes = 0;
  std::uint16_t flags = 0, method = 0;
  std::uint8_t host = 0;
  std::string segmentField;
  bool hasSegmentField = false;
};

// CP437, the ZIP format's encoding of names without the UTF-8 flag: the
// characters of the bytes 0x80 to 0xFF.
const std::uint16_t kCp437[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea,
    0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6,
    0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc,
    0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa,
    0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc,
    0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b,
    0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568,
    0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518,
    0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393,
    0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4,
    0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2,
    0x25a0, 0x00a0,

};

void appendUtf8(std::string* out, std::uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xc0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xe0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Whether `name` reads as UTF-8 the way libzip guesses it: lead bytes and
// the right number of continuation bytes, nothing more.
bool guessedUtf8(const std::string& name) {
  for (size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const size_t more = byte < 0x80   ? 0
                        : byte < 0xc0 ? 9
                        : byte < 0xe0 ? 1
                        : byte < 0xf0 ? 2
                        : byte < 0xf8 ? 3
                                      : 9;
    if (more == 9 || i + more >= name.size() + (more ? 0 : 1)) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80)
        return false;
    i += more + 1;
  }
  return true;
}

// An entry's name as libzip gives it: NUL bytes read as blanks; without
// the UTF-8 flag, the Info-ZIP Unicode Path field when it matches, else
// the name as it is when it reads as UTF-8, else from CP437.
std::string entryName(const unsigned char* raw, size_t size, bool utf8Flag,
                      const std::string* unicodePath) {
  std::string name(reinterpret_cast<const char*>(raw), size);
  for (char& c : name)
    if (c == '\0') c = ' ';
  if (utf8Flag) return name;
  if (unicodePath && unicodePath->size() >= 5 && (*unicodePath)[0] == 1) {
    std::uint32_t crc = 0;
    for (int i = 3; i >= 0; --i)
      crc = crc << 8 | static_cast<unsigned char>((*unicodePath)[1 + i]);
    const std::string utf8 = unicodePath->substr(5);
    if (crc == crc32(0L, reinterpret_cast<const Bytef*>(name.data()),
                     static_cast<uInt>(name.size())) &&
        guessedUtf8(utf8))
      return utf8;
  }
  if (guessedUtf8(name)) return name;
  std::string converted;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    appendUtf8(&converted, byte < 0x80 ? byte : kCp437[byte - 0x80]);
  }
  return converted;
}

// The records of the central directory whose end record starts at `end`
// within `tail` (the last bytes of the file, which start at `tailStart`).
bool readRecords(FILE* file, std::uint64_t fileSize, const std::string& tail,
                 size_t end, std::vector<Record>* records, std::string* names,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>* spans) {
  const auto* e = reinterpret_cast<const unsigned char*>(tail.data()) + end;
  std::uint64_t count = little(e + 10, 2), size = little(e + 12, 4),
                offset = little(e + 16, 4);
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
  if (offset > fileSize || size > fileSize - offset || count > size / 46 + 1)
    return false;
  std::string central(static_cast<size_t>(size), '\0');
  if (size && !readExactly(file, offset, central.data(), central.size()).ok())
    return false;
  const auto* p = reinterpret_cast<const unsigned char*>(central.data());
  const std::uint64_t limit = central.size();
  std::uint64_t at = 0;
  records->clear();
  records->reserve(static_cast<size_t>(count));
  names->clear();
  spans->clear();
  spans->reserve(static_cast<size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > limit || little(p + at, 4) != kCentralSignature) return false;
    const unsigned char* r = p + at;
    Record record;
    record.host = static_cast<std::uint8_t>(r[5]);
    record.flags = static_cast<std::uint16_t>(little(r + 8, 2));
    record.method = static_cast<std::uint16_t>(little(r + 10, 2));
    record.crc = static_cast<std::uint32_t>(little(r + 16, 4));
    record.attributes = static_cast<std::uint32_t>(little(r + 38, 4));
    record.compressedSize = little(r + 20, 4);
    record.size = little(r + 24, 4);
    record.headerOffset = little(r + 42, 4);
    const std::uint64_t nameSize = little(r + 28, 2),
                        extraSize = little(r + 30, 2),
                        commentSize = little(r + 32, 2);
    if (at + 46 + nameSize + extraSize + commentSize > limit) return false;
    const unsigned char* extra = r + 46 + nameSize;
    std::string unicodePath;
    bool hasUnicodePath = false;
    for (std::uint64_t x = 0; x + 4 <= extraSize;) {
      const std::uint64_t id = little(extra + x, 2),
                          length = little(extra + x + 2, 2);
      if (x + 4 + length > extraSize) break;
      const unsigned char* data = extra + x + 4;
      if (id == 0x0001) {
        // Zip64: only the fields whose record value is all ones, in order.
        std::uint64_t used = 0;
        auto take = [&](std::uint64_t* field) {
          if (*field != 0xffffffffu) return;
          if (used + 8 <= length) *field = little(data + used, 8);
          used += 8;
        };
        take(&record.size);
        take(&record.compressedSize);
        take(&record.headerOffset);
      } else if (id == 0x7075 && !hasUnicodePath) {
        hasUnicodePath = true;
        unicodePath.assign(reinterpret_cast<const char*>(data),
                           static_cast<size_t>(length));
      } else if (id == kSegmentFieldId && !record.hasSegmentField) {
        record.hasSegmentField = true;
        record.segmentField.assign(reinterpret_cast<const char*>(data),
                                   static_cast<size_t>(length));
      }
      x += 4 + length;
    }
    const std::string name =
        entryName(r + 46, static_cast<size_t>(nameSize), record.flags & 0x800,
                  hasUnicodePath ? &unicodePath : nullptr);
    spans->emplace_back(static_cast<std::uint32_t>(names->size()),
                        static_cast<std::uint32_t>(name.size()));
    *names += name;
    records->push_back(std::move(record));
    at += 46 + nameSize + extraSize + commentSize;
  }
  return true;
}

}  // namespace

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Status readArchiveIndex(const std::string& path, FileHandle* file,
                        std::uint64_t* fileSize, ArchiveIndex* index) {
  FileInfo info;
  Status status = fileInfo(path, &info);
  if (!status.ok() || info.kind == FileKind::kMissing)
    return Status::failed(zipErrorText(ZIP_ER_NOENT));
  status = openFile(path, "rb", file);
  if (!status.ok())
    return Status::failed(zipErrorText(ZIP_ER_OPEN) + ": " + status.text());
  *fileSize = info.size;
  const Status notZip = Status::failed(zipErrorText(ZIP_ER_NOZIP));
  // The end record lies in the last 64 KiB and 22 bytes: the last one there
  // whose records can be read.
  const std::uint64_t tailSize = std::min<std::uint64_t>(info.size, 65557);
  std::string tail(static_cast<size_t>(tailSize), '\0');
  status =
      readExactly(file->get(), info.size - tailSize, tail.data(), tail.size());
  if (!status.ok() || tail.size() < 22) return notZip;
  std::vector<Record> records;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  bool found = false, sawEnd = false;
  for (size_t end = tail.size() - 22;; --end) {
    const auto* e = reinterpret_cast<const unsigned char*>(tail.data()) + end;
    if (little(e, 4) == kEndSignature) {
      sawEnd = true;
      // One disk only, as libzip reads them.
      if (little(e + 4, 2) == 0 && little(e + 6, 2) == 0 &&
          little(e + 8, 2) == little(e + 10, 2) &&
          readRecords(file->get(), info.size, tail, end, &records,
                      &index->names, &spans)) {
        found = true;
        break;
      }
    }
    if (end == 0) break;
  }
  if (!found)
    return sawEnd ? Status::failed(zipErrorText(ZIP_ER_INCONS)) : notZip;
  index->entries.assign(records.size(), ArchiveEntry());
  for (size_t i = 0; i < records.size(); ++i) {
    ArchiveEntry& entry = index->entries[i];
    const Record& record = records[i];
    entry.nameAt = spans[i].first;
    entry.nameSize = spans[i].second;
    entry.size = record.size;
    entry.compressedSize = record.compressedSize;
    entry.headerOffset = record.headerOffset;
    entry.crc = record.crc;
    entry.method = record.method;
    // Traditional or strong encryption, or AES (method 99).
    entry.encrypted = (record.flags & 0x41) != 0 || record.method == 99;
    entry.hasMode =
        permissionsFromAttributes(record.host, record.attributes, &entry.mode);
    entry.hasSegmentField = record.hasSegmentField;
    entry.segmentField = record.segmentField;
  }
  return Status();
}

Status readExactly(FILE* file, std::uint64_t offset, void* data, size_t size) {
  size_t got = 0;
  Status status = readAt(file, offset, data, size, &got);
  if (!status.ok()) return status;
  if (got != size) return Status::failed(zipErrorText(ZIP_ER_INCONS));
  return Status();
}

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
  if (*offset > fileSize || entry.compressedSize > fileSize - *offset)
    return Status::failed(zipErrorText(ZIP_ER_INCONS));
  return Status();
}

}  // namespace launcher
