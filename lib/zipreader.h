// The ZIP reader of the launcher and Publish: the end records and the
// central directory of an archive, read from its bytes, the same way for the
// download's plan (the last bytes of an archive being fetched), the
// signature check (the bytes of the end record), and the unpacking (an
// archive on disk: the same code over bytes read from the file).
//
// Each entry is named as libzip names it (blanks for NUL bytes, CP437
// converted, the Info-ZIP Unicode Path field), and every refusal is in
// libzip's words: "Not a zip archive" when the bytes hold no end record,
// "Zip archive inconsistent" when its records do not add up. The records
// are compact, their names in one block: an index of 20,000 entries takes
// a few megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "status.h"

namespace launcher {

// The signatures that start the ZIP format's records, and the records'
// fixed sizes.
constexpr std::uint32_t kZipLocalSignature = 0x04034b50;
constexpr std::uint32_t kZipCentralSignature = 0x02014b50;
constexpr std::uint32_t kZipEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kZipLocalSize = 30;
constexpr std::size_t kZipCentralSize = 46;
constexpr std::size_t kZipEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZipLongestComment = 65535;
// Where the end record holds its comment's length (16 bits).
constexpr std::size_t kZipEndCommentSizeAt = 20;

// The end record lies in an archive's last kZipEndWindow bytes: the record
// with the longest comment.
constexpr std::size_t kZipEndWindow = kZipEndSize + kZipLongestComment;
// The smallest end of an archive that holds all its end records: that
// record, a Zip64 end record and its locator.
constexpr std::uint64_t kZipEndBytes =
    kZipEndWindow + kZip64LocatorSize + kZip64EndSize;
// A central directory larger than this is refused (a million entries with
// long names take less).
constexpr std::uint64_t kLargestDirectory = 256ull << 20;

// Where an archive's end record is, in `tail`, its last bytes: the last
// end-record signature within the last kZipEndWindow bytes whose record
// and comment fit in `tail`. Returns its offset in `tail`, or npos when
// there is none; `*sawSignature` (when given) tells whether there was a
// signature at all. The rule every reader here follows.
std::size_t findEndRecord(std::string_view tail, bool* sawSignature = nullptr);

// What the end records say.
struct ArchiveEnd {
  std::uint64_t recordOffset = 0;  // of the end record in the archive
  std::uint64_t commentOffset = 0, commentSize = 0;
  std::uint64_t directoryOffset = 0, directorySize = 0;
  std::uint64_t entries = 0;
  bool zip64 = false;  // the values come from a Zip64 end record
};

// Reads the end records in `tail`, the last bytes of an archive of `total`
// bytes (at least kZipEndBytes of them when it is that long, as the
// download's first request and readArchiveIndex take). The Zip64 end
// record, when a locator precedes the end record, must lie in `tail` before
// the locator; the end record's 16- and 32-bit fields may then all be
// 0xFFFF and 0xFFFFFFFF, as some writers leave them. One disk only; the
// directory must fit between the archive's start and its end records.
// Fails with "Not a zip archive" when `tail` holds no end record, "Zip
// archive inconsistent" when the records do not add up.
Status readArchiveEnd(std::string_view tail, std::uint64_t total,
                      ArchiveEnd* end);

struct ArchiveEntry {
  std::uint64_t size = 0, compressedSize = 0;
  std::uint64_t headerOffset = 0;  // of its local header in the archive
  // Its name as libzip gives it, in ArchiveIndex::names: one block for all,
  // not one allocation each.
  std::uint32_t nameAt = 0, nameSize = 0;
  std::uint32_t crc = 0;
  std::uint16_t storedNameSize = 0;  // the name's length in the archive
  // The CRC-32 of the name's bytes as stored: two entries that libzip names
  // alike may be stored under other bytes (a NUL for a blank, another
  // Unicode Path field), and a plan that copies a local header must know.
  std::uint32_t storedNameCrc = 0;
  std::uint16_t versionNeeded = 0, flags = 0;
  std::uint16_t method = 0;          // the real one, for AES too
  std::uint16_t time = 0, date = 0;  // MS-DOS format
  unsigned mode = 0;                 // Unix permission bits, when recorded
  bool listed = true;                // its record could be read
  bool hasCrc = true;
  bool encrypted = false;
  bool hasMode = false;
  bool hasSegmentField = false;
  std::string segmentField;  // the data of a kSegmentFieldId extra field
};

struct ArchiveIndex {
  ArchiveEnd end;
  std::vector<ArchiveEntry> entries;  // in archive order
  std::string names;
  // The data of its entry of segment tables (segments.h), once read and
  // checked; "" when it has none. Unknown until the staging reads it from
  // the file, or the download hands it over from the bytes it fetched.
  std::optional<std::string> segmentTables;
  std::string name(const ArchiveEntry& entry) const {
    return names.substr(entry.nameAt, entry.nameSize);
  }
};

// Reads the central directory that `end` describes from `bytes`, the
// archive's bytes from end.directoryOffset on (the directory and possibly
// what follows it). Fails with "Zip archive inconsistent" when `bytes` is
// shorter than the directory, a record or its extra fields run past it,
// or a Zip64 field lacks a value its record defers to it. `index->end`
// becomes `end`.
Status readArchiveDirectory(std::string_view bytes, const ArchiveEnd& end,
                            ArchiveIndex* index);

// Both, from the archive open as `file` of `fileSize` bytes. Fails as they
// do, or with the OS's text when a read fails.
Status readArchiveIndex(FILE* file, std::uint64_t fileSize,
                        ArchiveIndex* index);

// Opens the archive at `path` for positioned reads and lists its entries in
// archive order. Fails with libzip's words for the reason ("No such file",
// "Not a zip archive", "Zip archive inconsistent").
Status readArchiveIndex(const std::string& path, FileHandle* file,
                        std::uint64_t* fileSize, ArchiveIndex* index);

// Whether every entry's local header (30 bytes and its name at least) and
// compressed data lie before the central directory, and no two entries'
// bytes (so counted, from the local header's offset) overlap: what a plan
// that reuses an entry's bytes needs, and what an archive that was appended
// to must be, whose directory may point anywhere into the old bytes. "Zip
// archive inconsistent" otherwise.
Status checkEntriesBeforeDirectory(const ArchiveIndex& index);

// libzip's text for one of its error codes (ZIP_ER_...).
std::string zipErrorText(int code);

// Reads exactly `size` bytes of the archive at `offset` (readAt); fewer are
// libzip's "Zip archive inconsistent".
Status readExactly(FILE* file, std::uint64_t offset, void* data, size_t size);

// The length of the local header at the start of `header` (at least
// kZipLocalSize bytes of it): 30, its name and its extra field. 0 when it
// is none.
std::uint64_t localHeaderLength(std::string_view header);

// Where the entry's compressed bytes begin, from its local header. Fails
// with libzip's text for what is wrong ("Not a zip archive", "Zip archive
// inconsistent").
Status entryDataOffset(FILE* file, std::uint64_t fileSize,
                       const ArchiveEntry& entry, std::uint64_t* offset);

}  // namespace launcher
