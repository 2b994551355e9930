// Publishing a release: a client folder packed into "client.zip" the way the
// launcher unpacks it, then "version.txt", in the folder the update server
// serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include "status.h"

namespace launcher {

// Folders holding more than this many bytes get a progress line.
constexpr std::uint64_t kProgressMinBytes = 64000000;

// The fixed time every entry of an archive carries: 2000-01-01 00:00:00 in
// the local time zone, which libzip turns back into the same DOS time.
std::time_t archiveTime();

// Writes the release `version` of the client in `clientDir` to `outputDir`,
// which is created when missing: "client.zip", with the top folder
// "client-<version>/" and every folder and file below it in a fixed order,
// then "version.txt". Each is written under a temporary name and renamed into
// place, the archive first. Everything that would be refused is checked
// before anything is written. Reports what was written to `out`, and shows
// the progress on `progress` when the files hold more than
// kProgressMinBytes. Temporary files that an earlier run left in `outputDir`
// are removed first. Fails with the message for the operator when it refused
// (Status::Kind::kRefused) or failed; then no temporary file is left and the
// files already in `outputDir` are as they were, unless only the last rename
// failed (the message says so).
Status publishRelease(const std::string& clientDir, const std::string& version,
                      const std::string& outputDir, std::ostream& out,
                      std::ostream& progress);

}  // namespace launcher
