// What a player on the previous release fetches of the new one, for the
// report: what the launcher's update by ranges downloads when it copies from
// the installed archive what is alike there and fills a segmented entry's
// segments that the installed one has too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"
#include "zipreader.h"

namespace launcher {

// The archive of the previous release, as players have it installed.
struct ReleaseBefore {
  ArchiveIndex index;  // with its segment tables (none when unreadable)
  std::uint64_t size = 0;
};

// Reads the archive at `path`; false when there is none, or it is not one
// that reads.
bool readReleaseBefore(const std::string& path, ReleaseBefore* archive);

struct UpdateSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // the files fetched, new or changed
  // Each segmented file fetched: of how many segments, how many are new.
  struct Segmented {
    std::string name;  // below the top folder
    std::uint64_t fetched = 0, segments = 0;
  };
  std::vector<Segmented> segmented;  // by name
};

// What a player on `installed` fetches of the new archive at `path`: the
// local headers and data of its entries that are new or changed (appended
// after the installed archive's bytes, when `appended`; else those that the
// installed archive has no entry alike of: the same name below the top
// folder, method, flags, CRC-32 and sizes), of a segmented one its local
// header and the segments whose id the installed entry of its name does not
// list, then the entry of the segment tables, the central directory and the
// end records. Fails with the OS's text when the new archive cannot be read.
Status measureUpdate(const ReleaseBefore& installed, const std::string& path,
                     bool appended, UpdateSize* size);

// The report's line for players on `previous` ("release 6", "version 1.3"):
// "Players on release 6 fetch 4.1 MB (3 files changed, 5 of 1,024 segments
// in data/world.pak)", the megabytes of 10^6 bytes, each segmented file
// fetched listed by name.
std::string updateLine(const std::string& previous, const UpdateSize& size);

}  // namespace launcher
