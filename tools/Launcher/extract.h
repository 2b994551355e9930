// Unpacking the client archive into the client folder, with libzip.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "status.h"

namespace launcher {

// Size of the one buffer that carries every chunk of every entry.
constexpr std::size_t kCopyBufferSize = 1000000;

// Unpacks the ZIP archive at `archivePath` into `clientDir`. The entries lie
// under one top folder (release.h: TopFolder), whose content lands in
// `clientDir`; entries outside it, or with names that may not stand in a
// release, are skipped with a line on `out`. Entries go in index order;
// folders are created as needed; a file that already holds an entry's bytes
// is left as it is; every other file is written under a temporary name and
// then replaces the file there, if any.
//
// The files written are not synced: their paths are appended to *written,
// for the caller to put on stable storage (syncFiles) before it records the
// install as complete. The progress line goes to `out`. On failure the line
// is ended and the status says what failed and where ("Failed to write file
// Tarvon client/data/x: No space left on device").
Status extractArchive(const std::string& archivePath,
                      const std::string& clientDir, std::ostream& out,
                      std::vector<std::string>* written);

}  // namespace launcher
