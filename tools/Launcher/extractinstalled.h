// What the installed release's archive lists below its top folder, for
// staging (extract.h): what of it the new release no longer has is
// removed, and a file that cannot be read is taken as unchanged when the
// installed archive records it with the new entry's size and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "change.h"
#include "zipreader.h"

namespace launcher {

class InstalledListing {
 public:
  // Adds what `index` lists below its top folder: its files with their
  // size and CRC-32, and its folders, whether the archive has an entry for
  // them or not.
  void list(const ArchiveIndex& index);
  // Marks what the installed archive lists and the new release has too, file or
  // folder alike: it stays. `rest` is a path below the top folder, a folder
  // with a final "/".
  void markInNew(const std::string& rest);
  // Whether the installed archive records the file at `rest` as `size` bytes of
  // `crc`.
  bool records(const std::string& rest, std::uint64_t size,
               std::uint32_t crc) const;
  // The entry of the file at `rest` in `index`, which must be the index
  // listed: the last of its name. Null when it lists none.
  const ArchiveEntry* entryOf(std::string_view rest,
                              const ArchiveIndex& index) const;
  // Adds to `staged` the removal of the files and folders below `clientDir`
  // that the new release does not have (as markInNew was told): folders
  // deepest first, after the files in them.
  void removeDropped(const std::string& clientDir, StagedRelease* staged) const;

 private:
  struct File {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool hasCrc = false;
    bool inNew = false;     // the new release has something of that name
    std::size_t entry = 0;  // its place in the index listed
  };
  std::map<std::string, File, std::less<>> files_;
  // Folders, with a final "/", and whether the new release has them too.
  std::map<std::string, bool> folders_;
};

}  // namespace launcher
