#include "diskspace.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "platform.h"
#include "release.h"

namespace launcher {
namespace {

// The journal's line and the record's entry of one file take about its
// name twice and this much.
constexpr std::uint64_t kOwnBytesPerEntry = 160;
// The records of the version and of the signed release, the journal's
// header, the download's state: a block each, and then some.
constexpr std::uint64_t kOwnFixedBytes = 64 << 10;
constexpr std::uint64_t kBytesPerMB = 1000 * 1000;

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// Sums that saturate: a declared size may be anything up to 2^64 - 1.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > kMost - b ? kMost : a + b;
}

std::uint64_t inBlocks(std::uint64_t bytes) {
  const std::uint64_t blocks =
      bytes / kDiskBlockBytes + (bytes % kDiskBlockBytes != 0 ? 1 : 0);
  return blocks > kMost / kDiskBlockBytes ? kMost : blocks * kDiskBlockBytes;
}

// A file entry below the top folder, by that name (in its index's block of
// names), with its size and CRC-32: lean, as an archive may hold tens of
// thousands.
struct Listed {
  std::string_view rest;
  std::uint64_t size;
  std::uint32_t crc;
  bool operator<(const Listed& other) const { return rest < other.rest; }
};

// Visits every file entry below the top folder, with its name below it.
template <typename Visit>
void forFiles(const ArchiveIndex& index, Visit visit) {
  TopFolder top;
  std::string rest;
  for (const ArchiveEntry& entry : index.entries) {
    if (!entry.listed ||
        top.place(index.name(entry), &rest) != TopFolder::Place::kInside ||
        rest.empty() || rest.back() == '/')
      continue;
    // The name's last bytes, in the block.
    visit(entry, std::string_view(index.names)
                     .substr(entry.nameAt + entry.nameSize - rest.size(),
                             rest.size()));
  }
}

}  // namespace

std::uint64_t bytesToStage(const ArchiveIndex& index,
                           const ArchiveIndex* installed) {
  std::vector<Listed> held;
  if (installed) {
    forFiles(*installed,
             [&held](const ArchiveEntry& entry, std::string_view rest) {
               if (entry.hasCrc) held.push_back({rest, entry.size, entry.crc});
             });
    std::sort(held.begin(), held.end());
  }
  std::uint64_t bytes = kOwnFixedBytes;
  for (const ArchiveEntry& entry : index.entries)
    bytes += 2 * std::uint64_t{entry.nameSize} + kOwnBytesPerEntry;
  forFiles(index, [&held, &bytes](const ArchiveEntry& entry,
                                  std::string_view rest) {
    auto at = std::lower_bound(held.begin(), held.end(), Listed{rest, 0, 0});
    const bool alike = at != held.end() && at->rest == rest && entry.hasCrc &&
                       at->size == entry.size && at->crc == entry.crc;
    if (!alike) bytes = plus(bytes, inBlocks(entry.size));
  });
  return bytes;
}

std::uint64_t updateBytes(std::uint64_t archiveBytes, const ArchiveIndex* index,
                          const ArchiveIndex* installed) {
  return plus(archiveBytes,
              index ? bytesToStage(*index, installed) : kOwnFixedBytes);
}

std::uint64_t withSpare(std::uint64_t bytes) {
  return plus(bytes,
              std::max(bytes / 100 * kSpareSharePercent, kLeastSpareBytes));
}

std::string notEnoughSpaceText(std::uint64_t need, std::uint64_t free) {
  const std::uint64_t needMB =
      need / kBytesPerMB + (need % kBytesPerMB != 0 ? 1 : 0);
  return "Not enough disk space for the update: it needs " +
         std::to_string(needMB) + " MB, " + std::to_string(free / kBytesPerMB) +
         " MB are free";
}

Status checkDiskSpace(const std::string& clientDir, std::uint64_t bytes) {
  FileInfo client;
  const bool hasClient =
      fileInfo(clientDir, &client).ok() && client.kind == FileKind::kFolder;
  std::uint64_t free = 0;
  if (!freeDiskSpace(hasClient ? clientDir : ".", &free).ok()) return Status();
  const std::uint64_t need = withSpare(bytes);
  if (free >= need) return Status();
  return Status::refused(notEnoughSpaceText(need, free));
}

}  // namespace launcher
