// For the end-to-end tests: the record of the installed files that a
// launcher left, against the client folder that is there. The launcher
// under test may be the Windows build under Wine, which sees times in
// 100 ns and no inodes.
#pragma once

#include <libdeflate.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filerecord.h"
#include "support_common.h"

namespace testing_support {

inline bool sameStamp(const launcher::FileStamp& recorded,
                      const launcher::FileStamp& now) {
  constexpr std::int64_t kWindowsTick = 100;  // ns
  const bool sameTime =
      recorded.modified == now.modified ||
      recorded.modified == now.modified / kWindowsTick * kWindowsTick;
  const bool sameFile =
      (recorded.inode == 0 && recorded.device == 0) ||
      (recorded.inode == now.inode && recorded.device == now.device);
  return recorded.size == now.size && sameTime && sameFile;
}

// A record of every file below `clientDir` (but those in `except`), as a
// launcher that had just checked them would write it, with their stamps
// as the file system gives them now.
inline launcher::FileRecord recordOfTree(
    const std::string& clientDir, const std::vector<std::string>& except = {}) {
  launcher::FileRecord record;
  for (const auto& [name, data] : readTree(clientDir)) {
    bool skipped = false;
    for (const std::string& other : except) skipped |= other == name;
    launcher::FileStamp stamp;
    bool trusted = false;
    if (skipped ||
        !launcher::takeStamp(clientDir + "/" + name, &stamp, &trusted))
      continue;
    record.add(name,
               static_cast<std::uint32_t>(
                   libdeflate_crc32(0, data.data(), data.size())),
               stamp, trusted);
  }
  record.sort();
  return record;
}

// What differs between the record at `recordPath` and the files of
// `tree` in `clientDir`: "unreadable record", "unrecorded NAME",
// "unexpected NAME" (recorded, not in the tree), "another CRC NAME",
// "another stamp NAME". Empty when the record describes the tree as it is.
inline std::vector<std::string> recordDifferences(const std::string& recordPath,
                                                  const std::string& clientDir,
                                                  const Tree& tree) {
  launcher::FileRecord record;
  if (!launcher::readFileRecord(recordPath, &record))
    return {"unreadable record"};
  std::vector<std::string> found;
  for (const auto& [name, data] : tree) {
    const launcher::FileRecord::File* file = record.find(name);
    if (!file) {
      found.push_back("unrecorded " + name);
      continue;
    }
    if (file->crc != libdeflate_crc32(0, data.data(), data.size()))
      found.push_back("another CRC " + name);
    launcher::FileStamp now;
    bool trusted = false;
    if (!launcher::takeStamp(clientDir + "/" + name, &now, &trusted) ||
        !sameStamp(file->stamp, now))
      found.push_back("another stamp " + name);
  }
  for (const launcher::FileRecord::File& file : record.files())
    if (!tree.count(std::string(record.name(file))))
      found.push_back("unexpected " + std::string(record.name(file)));
  return found;
}

}  // namespace testing_support
