/*
 * Reads a ZIP archive's end records and central directory into an ArchiveIndex, and checks that
 * what they claim fits the file. The readArchiveIndex() that takes a path opens the file and
 * passes it to the other one, which reads the tail, gets the directory's place from
 * readArchiveEnd() and lets readArchiveDirectory() parse record after record. Each stage relies on
 * the limits the one before it has checked, so ArchiveEnd values must come from a successful
 * readArchiveEnd(). Entry names share one string in the index. checkEntriesBeforeDirectory() and
 * entryDataOffset() then work from the finished entries, and malformed archives are reported in
 * libzip's own words.
 */
#include "zipreader.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "coding.h"
#include "release.h"
#include "segments.h"

namespace launcher {
namespace {

constexpr std::uint16_t kZip64FieldId = 0x0001;
constexpr std::uint16_t kUnicodePathFieldId = 0x7075;
constexpr std::uint16_t kUtf8Flag = 0x0800;
// Traditional (bit 0) or strong (bit 6) encryption; AES is a method.
constexpr std::uint16_t kEncryptedFlags = 0x0041;
constexpr std::uint16_t kAesMethod = 99;
constexpr std::uint16_t kFull16 = 0xffff;
constexpr std::uint32_t kFull32 = 0xffffffffu;

// Used when a signature that must be there is not found; inconsistent() is for records that are
// there but contradict each other or the file's size.
Status notZip() { return Status::failed(zipErrorText(ZIP_ER_NOZIP)); }
Status inconsistent() { return Status::failed(zipErrorText(ZIP_ER_INCONS)); }

// These three get a bare pointer to read from, so the caller must have checked that 2, 4 or 8
// bytes are left at `at`.
std::uint16_t at16(std::string_view bytes, std::size_t at) {
  return decodeFixed16(bytes.data() + at);
}
std::uint32_t at32(std::string_view bytes, std::size_t at) {
  return decodeFixed32(bytes.data() + at);
}
std::uint64_t at64(std::string_view bytes, std::size_t at) {
  return decodeFixed64(bytes.data() + at);
}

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

// Three bytes are enough because the table's characters all fit in 16 bits. 0x00e9 becomes c3 a9,
// and 0x2510 becomes e2 94 90.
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
    // 9 marks a byte that cannot start a character: a continuation byte (0x80 to 0xbf) or 0xf8 and
    // above.
    const size_t more = byte < 0x80   ? 0
                        : byte < 0xc0 ? 9
                        : byte < 0xe0 ? 1
                        : byte < 0xf0 ? 2
                        : byte < 0xf8 ? 3
                                      : 9;
    // A sequence cut off by the end of the name is refused before its bytes are read: in "a"
    // followed by c3, i is 1 and more is 1, and 2 >= 2 fails. For a plain byte the limit is one
    // higher, so the last character passes.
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
  // Done before anything else, so the CRC below is taken over the name with its blanks already in
  // place.
  for (char& c : name)
    if (c == '\0') c = ' ';
  if (utf8Flag) return name;
  // The field is a version byte of 1, the CRC-32 of the plain name and the UTF-8 name. The CRC
  // ties it to this name: a field left behind by a tool that renamed the entry no longer matches
  // and is ignored. Five bytes are the least that make the reads at 1 and 5 valid.
  if (unicodePath && unicodePath->size() >= 5 && (*unicodePath)[0] == 1) {
    const std::uint32_t crc = decodeFixed32(unicodePath->data() + 1);
    const std::string utf8 = unicodePath->substr(5);
    if (crc == crc32(0L, reinterpret_cast<const Bytef*>(name.data()),
                     static_cast<uInt>(name.size())) &&
        guessedUtf8(utf8))
      return utf8;
  }
  // The guess comes before CP437, so the bytes c3 a9 stay one accented letter although CP437 has
  // two characters for them. A lone 82 fails the guess and is converted, to c3 a9.
  if (guessedUtf8(name)) return name;
  std::string converted;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    appendUtf8(&converted, byte < 0x80 ? byte : kCp437[byte - 0x80]);
  }
  return converted;
}

// The values of the Zip64 end record that the locator just before the end
// record at `at` in `tail` points to, checked the way the classic record's
// are: one disk, and the directory's entry counts alike. `*recordsStart`
// becomes its offset in the archive.
Status readZip64End(std::string_view tail, std::uint64_t tailStart,
                    std::size_t at, ArchiveEnd* end,
                    std::uint64_t* recordsStart) {
  // The caller has made sure that a locator fits before `at`. The offset is checked by
  // subtractions in an order that cannot wrap, however large the stored value is. With tailStart
  // 1000 and the locator at 480 in the tail, the 56-byte record may start at 424 at the latest,
  // which is offset 1424 in the archive. It may also start earlier, as the record can carry more
  // data after its fixed part.
  const std::size_t locator = at - kZip64LocatorSize;
  const std::uint32_t endDisk = at32(tail, locator + 4);
  const std::uint64_t endOffset = at64(tail, locator + 8);
  const std::uint32_t disks = at32(tail, locator + 16);
  if (endDisk != 0 || disks > 1 || endOffset < tailStart ||
      endOffset - tailStart > locator ||
      locator - (endOffset - tailStart) < kZip64EndSize)
    return inconsistent();
  const auto record = static_cast<std::size_t>(endOffset - tailStart);
  if (at32(tail, record) != kZip64EndSignature ||
      at32(tail, record + 16) != 0 || at32(tail, record + 20) != 0 ||
      at64(tail, record + 24) != at64(tail, record + 32))
    return inconsistent();
  // Nothing is stored in *end until all the checks above have passed.
  end->entries = at64(tail, record + 32);
  end->directorySize = at64(tail, record + 40);
  end->directoryOffset = at64(tail, record + 48);
  end->zip64 = true;
  *recordsStart = endOffset;
  return Status();
}

// A Zip64 extra field's values for the fields of the record that are all
// ones, in their order; false when one of them is missing.
bool readZip64Field(std::string_view data, ArchiveEntry* entry) {
  std::size_t used = 0;
  auto take = [&](std::uint64_t* field) {
    // A field that is not full takes no bytes from the data. If only the header offset is full,
    // the first 8 bytes are that offset, not a size.
    if (*field != kFull32) return true;
    if (data.size() - used < 8) return false;
    *field = at64(data, used);
    used += 8;
    return true;
  };
  return take(&entry->size) && take(&entry->compressedSize) &&
         take(&entry->headerOffset);
}

// The extra fields of one record: Zip64 values, the Unicode Path, the
// segment table. False when a field runs past the block, or bytes that are
// no field are left at its end (but zeros, as some writers pad with).
bool readExtraFields(std::string_view extra, ArchiveEntry* entry,
                     std::string_view* unicodePath, bool* hasUnicodePath) {
  // `at` never passes the end, because each length is checked before it is added, so the
  // subtractions cannot wrap. Zero padding of four bytes or more reads as empty fields with id 0:
  // of 7 zeros, the loop takes 4 and the test at the end accepts the other 3.
  std::size_t at = 0;
  while (extra.size() - at >= 4) {
    const std::uint16_t id = at16(extra, at);
    const std::size_t length = at16(extra, at + 2);
    if (extra.size() - at - 4 < length) return false;
    const std::string_view data = extra.substr(at + 4, length);
    if (id == kZip64FieldId) {
      if (!readZip64Field(data, entry)) return false;
    } else if (id == kUnicodePathFieldId && !*hasUnicodePath) {
      *hasUnicodePath = true;
      *unicodePath = data;
    } else if (id == kSegmentFieldId && !entry->hasSegmentField) {
      // Copied, since the entry outlives the directory's buffer. The Unicode Path stays a view, as
      // readRecord() uses it up before it returns. Of both fields the first one counts and repeats
      // are skipped.
      entry->hasSegmentField = true;
      entry->segmentField.assign(data.data(), data.size());
    }
    at += 4 + length;
  }
  return std::all_of(extra.begin() + at, extra.end(),
                     [](char c) { return c == 0; });
}

// The central directory record at `at` in `directory`; `*next` is where
// the next one starts.
bool readRecord(std::string_view directory, std::size_t at, ArchiveEntry* entry,
                std::string* names, std::size_t* next) {
  // `at` must not be past the end of `directory`; *next keeps to that, because the name, extra
  // field and comment are checked to fit before it is set.
  if (directory.size() - at < kZipCentralSize ||
      at32(directory, at) != kZipCentralSignature)
    return false;
  // The system the entry was made on, which decides how its external attributes are to be read.
  const std::uint8_t host = static_cast<std::uint8_t>(directory[at + 5]);
  entry->versionNeeded = at16(directory, at + 6);
  entry->flags = at16(directory, at + 8);
  entry->method = at16(directory, at + 10);
  entry->time = at16(directory, at + 12);
  entry->date = at16(directory, at + 14);
  entry->crc = at32(directory, at + 16);
  entry->compressedSize = at32(directory, at + 20);
  entry->size = at32(directory, at + 24);
  entry->storedNameSize = at16(directory, at + 28);
  const std::size_t extraSize = at16(directory, at + 30);
  const std::size_t commentSize = at16(directory, at + 32);
  const std::uint32_t attributes = at32(directory, at + 38);
  entry->headerOffset = at32(directory, at + 42);
  const std::size_t nameStart = at + kZipCentralSize;
  if (directory.size() - nameStart <
      entry->storedNameSize + extraSize + commentSize)
    return false;
  std::string_view unicodePath;
  bool hasUnicodePath = false;
  // The extra fields come before the name because entryName() may need the Unicode Path. They also
  // replace full sizes and offsets with their Zip64 values.
  if (!readExtraFields(
          directory.substr(nameStart + entry->storedNameSize, extraSize), entry,
          &unicodePath, &hasUnicodePath))
    return false;
  // Taken over the name's bytes as stored, before NULs are replaced or the encoding is converted,
  // so it can differ from the CRC of the name in the index.
  entry->storedNameCrc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(directory.data() + nameStart),
            entry->storedNameSize));
  const std::string unicode(unicodePath);
  const std::string name = entryName(
      reinterpret_cast<const unsigned char*>(directory.data() + nameStart),
      entry->storedNameSize, (entry->flags & kUtf8Flag) != 0,
      hasUnicodePath ? &unicode : nullptr);
  // An entry keeps a position instead of a pointer, because the shared string may move as it
  // grows. After "a.txt", the name "dir/b" gets nameAt 5 and nameSize 5. The size can differ from
  // storedNameSize, as a converted character may take more bytes.
  entry->nameAt = static_cast<std::uint32_t>(names->size());
  entry->nameSize = static_cast<std::uint32_t>(name.size());
  *names += name;
  entry->encrypted =
      (entry->flags & kEncryptedFlags) != 0 || entry->method == kAesMethod;
  entry->hasMode = permissionsFromAttributes(host, attributes, &entry->mode);
  *next = nameStart + entry->storedNameSize + extraSize + commentSize;
  return true;
}

}  // namespace

// Searches backwards from the last place where a record fits, down to `first` included.
// *sawSignature tells a caller that gets npos whether a signature was there with a comment too
// long for the data.
std::size_t findEndRecord(std::string_view tail, bool* sawSignature) {
  if (sawSignature) *sawSignature = false;
  if (tail.size() < kZipEndSize) return std::string_view::npos;
  const std::size_t first =
      tail.size() > kZipEndWindow ? tail.size() - kZipEndWindow : 0;
  for (std::size_t at = tail.size() - kZipEndSize + 1; at-- > first;) {
    if (at32(tail, at) != kZipEndSignature) continue;
    if (sawSignature) *sawSignature = true;
    // Bytes after the comment are accepted. With 10 bytes behind the record, a comment length of 4
    // passes and leaves 6 unclaimed, while 12 sends the search further back. A caller that needs
    // the comment to reach the end of the archive must compare the sizes itself.
    if (tail.size() - at - kZipEndSize >= at16(tail, at + kZipEndCommentSizeAt))
      return at;
  }
  return std::string_view::npos;
}

Status readArchiveEnd(std::string_view tail, std::uint64_t total,
                      ArchiveEnd* end) {
  // `tail` must be the archive's last bytes; a longer one would make tailStart wrap. On failure
  // *end may be partly filled, so it counts only when the status is ok.
  if (tail.size() > total) return inconsistent();
  bool sawSignature = false;
  const std::size_t at = findEndRecord(tail, &sawSignature);
  if (at == std::string_view::npos)
    return sawSignature ? inconsistent() : notZip();
  const std::uint64_t tailStart = total - tail.size();
  *end = ArchiveEnd();
  end->recordOffset = tailStart + at;
  end->commentOffset = end->recordOffset + kZipEndSize;
  end->commentSize = at16(tail, at + kZipEndCommentSizeAt);
  const std::uint16_t disk = at16(tail, at + 4),
                      directoryDisk = at16(tail, at + 6);
  const std::uint16_t entriesHere = at16(tail, at + 8);
  end->entries = at16(tail, at + 10);
  end->directorySize = at32(tail, at + 12);
  end->directoryOffset = at32(tail, at + 16);
  // Holds for Zip64 archives too, where both counts may be all ones.
  if (entriesHere != end->entries) return inconsistent();
  // The directory ends where the end records begin.
  std::uint64_t recordsStart = end->recordOffset;
  // With a locator, the directory has to fit before the Zip64 end record, which is why
  // recordsStart moves.
  if (at >= kZip64LocatorSize &&
      at32(tail, at - kZip64LocatorSize) == kZip64LocatorSignature) {
    // Its disk numbers are those of the Zip64 end record when they are all
    // ones.
    if ((disk != 0 && disk != kFull16) ||
        (directoryDisk != 0 && directoryDisk != kFull16))
      return inconsistent();
    Status status = readZip64End(tail, tailStart, at, end, &recordsStart);
    if (!status.ok()) return status;
  } else if (disk != 0 || directoryDisk != 0) {
    return inconsistent();
  }
  // The entry count is bounded by the directory's size, so a false count cannot make
  // readArchiveDirectory() allocate more entries than the bytes could hold. The offset is tested
  // before it is subtracted.
  if (end->directorySize > kLargestDirectory ||
      end->directoryOffset > recordsStart ||
      end->directorySize > recordsStart - end->directoryOffset ||
      end->entries > end->directorySize / kZipCentralSize)
    return inconsistent();
  return Status();
}

Status readArchiveDirectory(std::string_view bytes, const ArchiveEnd& end,
                            ArchiveIndex* index) {
  // After a failure the index holds no entries and no names, but its `end` is already set.
  index->end = end;
  index->entries.clear();
  index->names.clear();
  if (bytes.size() < end.directorySize) return inconsistent();
  const std::string_view directory =
      bytes.substr(0, static_cast<std::size_t>(end.directorySize));
  index->entries.resize(static_cast<std::size_t>(end.entries));
  std::size_t at = 0;
  // `at` goes in by value and comes back through &at as the start of the next record, so the
  // records are read without gaps.
  for (ArchiveEntry& entry : index->entries)
    if (!readRecord(directory, at, &entry, &index->names, &at)) {
      index->entries.clear();
      index->names.clear();
      return inconsistent();
    }
  return Status();
}

Status readArchiveIndex(FILE* file, std::uint64_t fileSize,
                        ArchiveIndex* index) {
  const auto tailSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kZipEndBytes));
  const std::uint64_t tailStart = fileSize - tailSize;
  std::string tail(tailSize, '\0');
  Status status = readExactly(file, tailStart, tail.data(), tail.size());
  if (!status.ok()) return status;
  ArchiveEnd end;
  status = readArchiveEnd(tail, fileSize, &end);
  if (!status.ok()) return status;
  // The whole directory is then in the tail, and a second read is saved. If the tail starts at
  // 134,000 and the directory at 150,000, the view begins 16,000 bytes into it. readArchiveEnd()
  // has already made sure that the directory ends before the end records.
  if (end.directoryOffset >= tailStart)
    return readArchiveDirectory(
        std::string_view(tail).substr(
            static_cast<std::size_t>(end.directoryOffset - tailStart)),
        end, index);
  // readArchiveEnd() has capped this size. The buffer may go when the function returns, because
  // the index holds copies of the names and segment fields.
  std::string directory(static_cast<std::size_t>(end.directorySize), '\0');
  status = readExactly(file, end.directoryOffset, directory.data(),
                       directory.size());
  if (!status.ok()) return status;
  return readArchiveDirectory(directory, end, index);
}

Status readArchiveIndex(const std::string& path, FileHandle* file,
                        std::uint64_t* fileSize, ArchiveIndex* index) {
  FileInfo info;
  // A failed lookup and a missing file give the same text. Once the file is open, *file and
  // *fileSize stay set even if reading the index fails.
  Status status = fileInfo(path, &info);
  if (!status.ok() || info.kind == FileKind::kMissing)
    return Status::failed(zipErrorText(ZIP_ER_NOENT));
  status = openFile(path, "rb", file);
  if (!status.ok())
    return Status::failed(zipErrorText(ZIP_ER_OPEN) + ": " + status.text());
  *fileSize = info.size;
  return readArchiveIndex(file->get(), info.size, index);
}

Status checkEntriesBeforeDirectory(const ArchiveIndex& index) {
  const std::uint64_t directory = index.end.directoryOffset;
  // Each entry's bytes as [start, end): its local header, at least 30 bytes
  // and its name, and its compressed data.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(index.entries.size());
  for (const ArchiveEntry& entry : index.entries) {
    // This is the least the header can take: its extra field has a length of its own that the
    // directory does not tell. The sum is at most `directory`, so the span's end below cannot
    // overflow.
    const std::uint64_t header = kZipLocalSize + entry.storedNameSize;
    if (entry.headerOffset > directory ||
        directory - entry.headerOffset < header ||
        entry.compressedSize > directory - entry.headerOffset - header)
      return inconsistent();
    spans.emplace_back(entry.headerOffset,
                       entry.headerOffset + header + entry.compressedSize);
  }
  // An archive that was appended to holds bytes no entry uses, but no two
  // entries share any: one's data read as another's would be a second
  // meaning for the same signed bytes.
  std::sort(spans.begin(), spans.end());
  // In order of their starts, comparing neighbours is enough to find an overlap. [0, 100) and
  // [100, 180) pass; [0, 100) and [90, 180) do not. Two records naming the same header are refused
  // as well, since no span is empty.
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) return inconsistent();
  return Status();
}

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied into a string first, because the text belongs to the error object and goes with
  // zip_error_fini().
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Status readExactly(FILE* file, std::uint64_t offset, void* data, size_t size) {
  size_t got = 0;
  Status status = readAt(file, offset, data, size, &got);
  if (!status.ok()) return status;
  // A short read means that the archive is smaller than its records or the given size say; a
  // failed read keeps its own error text.
  if (got != size) return inconsistent();
  return Status();
}

std::uint64_t localHeaderLength(std::string_view header) {
  // Needs only the fixed 30 bytes, as the name and extra field are counted from their length
  // fields and not read.
  if (header.size() < kZipLocalSize || at32(header, 0) != kZipLocalSignature)
    return 0;
  return kZipLocalSize + at16(header, 26) + at16(header, 28);
}

// Reads the local header because its extra field may differ in length from the one in the
// directory, so the data's start cannot be worked out from the entry alone. A header at 1000 with
// a name of 8 bytes and an extra field of 20 puts the data at 1058.
Status entryDataOffset(FILE* file, std::uint64_t fileSize,
                       const ArchiveEntry& entry, std::uint64_t* offset) {
  if (entry.headerOffset > fileSize ||
      fileSize - entry.headerOffset < kZipLocalSize)
    return inconsistent();
  char header[kZipLocalSize];
  Status status = readExactly(file, entry.headerOffset, header, sizeof header);
  if (!status.ok()) return status;
  const std::uint64_t length =
      localHeaderLength(std::string_view(header, sizeof header));
  if (length == 0) return notZip();
  *offset = entry.headerOffset + length;
  // Checked again with the true header length. *offset is already written by now, so it may be
  // used only when the status is ok.
  if (*offset > fileSize || entry.compressedSize > fileSize - *offset)
    return inconsistent();
  return Status();
}

}  // namespace launcher
