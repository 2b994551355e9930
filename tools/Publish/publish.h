// Publishing a release: a client folder packed into "client.zip" the way the
// launcher unpacks it, then "version.txt", in the folder the update server
// serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "segments.h"
#include "signature.h"
#include "status.h"

namespace launcher {

// Folders holding more than this many bytes get a progress line.
constexpr std::uint64_t kProgressMinBytes = 64000000;

// The fixed time every entry of an archive carries: 2000-01-01 00:00:00 in
// the local time zone, which libzip turns back into the same DOS time.
std::time_t archiveTime();

// Writes the release `version` of the client in `clientDir` to `outputDir`,
// which is created when missing: "client.zip", with the top folder
// "client/" (one name for every release, so that the entries of two
// releases share their local headers) and every folder and file below it in a
// fixed order, then "version.txt". Each is written under a temporary name and
// renamed into place, the archive first. Everything that would be refused is
// checked before anything is written. Reports what was written to `out`, and
// shows the progress on `progress` when the files hold more than
// kProgressMinBytes. Temporary files that an earlier run left in `outputDir`
// are removed first. Fails with the message for the operator when it refused
// (Status::Kind::kRefused) or failed; then no temporary file is left and the
// files already in `outputDir` are as they were, unless only the last rename
// failed (the message says so).
//
// With `key`, the archive is signed: its comment holds the signature
// (signature.h) of the version, the release number and every byte before
// the comment, and the report names the key and the number
// ("Signed with key <key id> as release <number>"). The number is
// `releaseNumber` when given, else that of the signed release already in
// `outputDir` plus one (1 when there is none, or it is not signed or cannot
// be read), so that the same inputs give the same bytes; refused, before
// anything is written, when that one is already 2^64 - 1. Without `key`
// the release has no number and `releaseNumber` is ignored.
//
// Files larger than `layout.above` are written as one Deflate stream of
// segments of `layout.size` bytes, each compressed on its own, with their
// table in the entry's central directory record (segments.h).
Status publishRelease(const std::string& clientDir, const std::string& version,
                      const std::string& outputDir, const SecretKey* key,
                      std::ostream& out, std::ostream& progress,
                      const SegmentLayout& layout = SegmentLayout(),
                      std::optional<std::uint64_t> releaseNumber = {});

// Makes a key pair for signing releases: the secret key in `keyPath`,
// created exclusively and readable by its owner alone, and the public key
// in `keyPath`.pub. Reports the public key to `out` in the form that the
// launcher's build takes. Refused, before anything is written, when either
// file is there already.
Status makeReleaseKey(const std::string& keyPath, std::ostream& out);

// Reads the secret key in `keyPath`. Refused when the file is missing,
// malformed, or (where files have Unix permission bits) readable by others
// than its owner.
Status readReleaseKey(const std::string& keyPath, SecretKey* key);

}  // namespace launcher
