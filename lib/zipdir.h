// The central directory of a ZIP archive, read from its bytes: what a plan
// for fetching only the changed parts of an archive needs, and which libzip
// does not tell (where each entry's local header lies).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "status.h"

namespace launcher {

struct ZipRecord {
  std::string name;
  std::uint16_t versionNeeded = 0, flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0, size = 0, localHeaderOffset = 0;
};

struct ZipDirectory {
  std::uint64_t offset = 0, size = 0;  // of the central directory
  std::uint64_t entries = 0;
  std::vector<ZipRecord> records;
};

// The smallest end of an archive that holds its end records: the end of
// central directory record with the longest comment, a Zip64 end record and
// its locator.
constexpr std::uint64_t kZipEndBytes = 22 + 65535 + 56 + 20;

// Finds the end records in `tail`, the last bytes of an archive of `total`
// bytes, and where the central directory lies (dir->offset, dir->size,
// dir->entries). Fails when `tail` holds no end record or the records do
// not fit the archive's size.
Status locateZipDirectory(const std::string& tail, std::uint64_t total,
                          ZipDirectory* dir);

// Reads the records of the central directory from `bytes`, which are the
// archive's bytes from dir->offset on (the directory and what follows it).
Status readZipDirectory(const std::string& bytes, ZipDirectory* dir);

// Both, from an archive file on disk.
Status readZipDirectory(FILE* file, ZipDirectory* dir);

// The length of the local header at the start of `header` (at least 30
// bytes of it): 30, its name and its extra field. 0 when it is none.
std::uint64_t localHeaderLength(const std::string& header);

}  // namespace launcher
