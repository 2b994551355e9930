// Whether an update fits on the disk: what it will write, worked out before
// the download writes its first byte, against the free space of the client
// folder's volume, so that an update that cannot fit writes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "status.h"
#include "zipreader.h"

namespace launcher {

// Room left beyond the estimate: 1 % of it, and at least 16 MiB (for the
// file system's own records and what the estimate cannot see).
constexpr std::uint64_t kSpareSharePercent = 1;
constexpr std::uint64_t kLeastSpareBytes = 16ull << 20;
// Files take whole blocks of this many bytes on most file systems.
constexpr std::uint64_t kDiskBlockBytes = 4096;

// What staging and committing `index` write besides the archive: every file
// entry below its top folder that `installed` (null when none was read)
// does not hold alike (the same name below the top folder, size and
// CRC-32), each in whole blocks, and the launcher's own small files (the
// journal, the records), which grow with the number of entries.
std::uint64_t bytesToStage(const ArchiveIndex& index,
                           const ArchiveIndex* installed);

// What an update writes: the `archiveBytes` the download writes, and what
// staging `index` writes (bytesToStage), or, while the central directory
// is not known (null), the launcher's own small files alone.
std::uint64_t updateBytes(std::uint64_t archiveBytes, const ArchiveIndex* index,
                          const ArchiveIndex* installed);

// `bytes` with the room left beyond it.
std::uint64_t withSpare(std::uint64_t bytes);

// "Not enough disk space for the update: it needs 312 MB, 120 MB are free"
// (MB of 10^6 bytes: the need rounded up, the free space down).
std::string notEnoughSpaceText(std::uint64_t need, std::uint64_t free);

// Whether the volume of `clientDir` (of the working folder while there is
// no such folder) has room for `bytes` and the spare: refused, with
// notEnoughSpaceText, when not; nothing tried again in the run would fit
// either. A volume whose free space cannot be read is not checked: the
// writes then tell what fails.
Status checkDiskSpace(const std::string& clientDir, std::uint64_t bytes);

}  // namespace launcher
