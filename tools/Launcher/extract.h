// Unpacking the client archive into the client folder, with libzip.
#pragma once

#include <ostream>
#include <string>

namespace launcher {

// Size of the one buffer that carries every chunk of every entry.
constexpr std::size_t kCopyBufferSize = 1000000;

// Unpacks the ZIP archive at `archivePath` into `clientDir`: the archive's
// entries lie under one top folder, whatever its name, whose content lands in
// `clientDir`. Entries go in index order; folders are created as needed;
// each file is written under a temporary name and then replaces the file
// there, if any; names that could reach outside `clientDir` are skipped.
// Once complete, what was written is put on stable storage. Progress and
// every problem are written to `out`. True when every entry was written or
// deliberately skipped; false when the extraction stopped or an entry could
// not be read.
bool extractArchive(const std::string& archivePath,
                    const std::string& clientDir, std::ostream& out);

}  // namespace launcher
