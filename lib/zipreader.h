// The central directory of a ZIP archive, read once for every worker, in one
// read: each entry's name as libzip gives it (blanks for NUL bytes, CP437
// converted, the Info-ZIP Unicode Path field), sizes, CRC, method,
// encryption and permission bits, and what libzip does not tell: where its
// local header lies (Zip64 included) and its segment table. libzip's own
// index costs a few hundred bytes more for each entry, and its times.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "status.h"

namespace launcher {

struct ArchiveEntry {
  // Its name as libzip gives it, in ArchiveIndex::names: one block for all,
  // not one allocation each.
  std::uint32_t nameAt = 0, nameSize = 0;
  bool listed = true;  // its record could be read
  std::uint64_t size = 0, compressedSize = 0, headerOffset = 0;
  std::uint32_t crc = 0;
  bool hasCrc = true;
  std::uint16_t method = 0;  // the real one, for AES too
  bool encrypted = false;
  bool hasMode = false;
  unsigned mode = 0;         // Unix permission bits, when recorded
  std::string segmentField;  // the data of a kSegmentFieldId extra field
  bool hasSegmentField = false;
};

struct ArchiveIndex {
  std::vector<ArchiveEntry> entries;  // in archive order
  std::string names;
  std::string name(const ArchiveEntry& entry) const {
    return names.substr(entry.nameAt, entry.nameSize);
  }
};

// libzip's text for one of its error codes (ZIP_ER_...).
std::string zipErrorText(int code);

// Opens the archive at `path` for positioned reads and lists its entries in
// archive order. Fails with libzip's words for the reason ("Not a zip
// archive", "Zip archive inconsistent", "No such file").
Status readArchiveIndex(const std::string& path, FileHandle* file,
                        std::uint64_t* fileSize, ArchiveIndex* index);

// Reads exactly `size` bytes of the archive at `offset` (readAt); fewer are
// libzip's "Zip archive inconsistent".
Status readExactly(FILE* file, std::uint64_t offset, void* data, size_t size);

// Where the entry's compressed bytes begin, from its local header. Fails
// with libzip's text for what is wrong ("Not a zip archive", "Zip archive
// inconsistent").
Status entryDataOffset(FILE* file, std::uint64_t fileSize,
                       const ArchiveEntry& entry, std::uint64_t* offset);

}  // namespace launcher
