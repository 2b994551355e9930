// Publishing a release: a client folder packed into "client.zip" the way the
// launcher unpacks it, then "version.txt", in the folder the update server
// serves.
//
// This file holds the steps (check, collect, write, rename) and the release
// numbering; releasewriter.h writes an archive, append.h appends one to the
// previous release, launchers.h takes the launchers a release carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "segments.h"
#include "signature.h"
#include "status.h"

namespace launcher {

// Folders holding more than this many bytes get a progress line.
constexpr std::uint64_t kProgressMinBytes = 64000000;

// The fixed time every entry of an archive carries: 2000-01-01 00:00:00 in
// the local time zone, which libzip turns back into the same DOS time.
std::time_t archiveTime();

// When Publish appends a release to the signed one before it.
struct AppendPolicy {
  bool full = false;  // never: always a fresh archive
  // A fresh archive when more than this share of the appended one, in
  // percent, would be bytes that no entry, directory or end record uses.
  std::uint64_t compactAbove = 25;
};

// Writes the release `version` of the client in `clientDir` to `outputDir`,
// which is created when missing: "client.zip", with the top folder
// "client/" (one name for every release, so that the entries of two
// releases share their local headers) and every folder and file below it in a
// fixed order, then "version.txt". Each is written under a temporary name and
// renamed into place, the archive first. Everything that would be refused is
// checked before anything is written. Reports what was written to `out`, and
// shows the progress on `progress` when the files hold more than
// kProgressMinBytes. It holds the lock `outputDir`/publish.lock (created
// when missing, and left there) from before it removes anything there or
// reads the release it builds on until the files are in place (the release
// number is read once before it too, to refuse before writing), and is
// refused at once when another Publish holds it. Temporary files that an
// earlier run left in `outputDir` are removed first, under the lock. Fails
// with the message for the operator when it refused (Status::Kind::kRefused)
// or failed; then no temporary file is left and the files already in
// `outputDir` are as they were (but for the lock file), unless only the last
// rename failed (the message says so).
//
// With `key`, the archive is signed: its comment holds the signature
// (signature.h) of the version, the release number and every byte before
// the comment, and the report names the key and the number
// ("Signed with key <key id> as release <number>"). The number is
// `releaseNumber` when given, else that of the signed release already in
// `outputDir` (signed with any key) plus one, so that the same inputs give
// the same bytes; refused, before anything is written (`outputDir` is not
// even created), when there is none there (the archive is missing, not
// signed, or its signature cannot be read) or it is already 2^64 - 1.
// Without `key` the release has no number and `releaseNumber` is ignored.
//
// Files larger than `layout.above` are written as one Deflate stream of
// segments that `layout` cuts by their content, each compressed on its own;
// their tables go into the entry "launcher/segments", after every other
// entry, and each such entry's record points at its table (segments.h).
//
// When `outputDir` holds a release already (its archive reads, and it is
// signed or "version.txt" is beside it), the report's last line says what
// players on it fetch of the new one ("Players on release 6 fetch 4.1 MB
// (3 files changed, 5 of 1,024 segments in data/world.pak)", or "Players on
// version 1.3 ..." for one without a signature; updatesize.h).
//
// With `key`, when `outputDir` holds a "client.zip" whose signature (v2)
// verifies with that key and whose entries all lie below "client/" or the
// reserved folder of launchers, the new
// archive is that one's bytes unchanged, then the local headers and data of
// the entries that are new or changed, then a directory of every entry in
// the usual order, the unchanged ones where they lie in the old bytes, and
// the end records with the new signature; the report says so before the
// key ("Appended <n> files (<MB> MB) to the previous archive (<p> %
// unreferenced)"). An entry is unchanged when its record there is the one
// Publish records now (append.h: isUnchanged) and its data decompresses to
// the file's bytes. Unless `policy.full`, or more than
// `policy.compactAbove` percent of the appended archive would be bytes no
// entry uses: then a fresh archive, as without a previous release.
//
// Each of `launchers` (files of launcher programs, one for each platform at
// most) is the entry "launcher/<platform>/<its file name>" (release.h:
// kLauncherFolderName, launcherPlatform), recorded runnable, after every
// entry of the client, in the directory and in the bytes written with it;
// the platforms in the order of their names. The report has a line for
// each after the first ("Launcher launcher/linux/Launcher: <n> bytes"). An
// appended release carries these alone: a previous launcher entry is kept
// where it lies only when it stands unchanged for one of them, and left
// unreferenced otherwise. Refused, before
// anything is written, for a file that is not one, whose name
// checkReleaseName refuses or that is neither a Windows nor a Linux
// program, and for two of one platform; fails with the OS's text for one
// that cannot be read.
Status publishRelease(const std::string& clientDir, const std::string& version,
                      const std::string& outputDir, const SecretKey* key,
                      std::ostream& out, std::ostream& progress,
                      const SegmentLayout& layout = SegmentLayout(),
                      std::optional<std::uint64_t> releaseNumber = {},
                      const AppendPolicy& policy = AppendPolicy(),
                      const std::vector<std::string>& launchers = {},
                      const std::vector<std::string>& mirrors = {});

// With `mirrors` (addresses as parseMirrors gives them, release.h), the
// signed release lists them: the stored entry kMirrorsEntryName, their
// mirrorsText and a line feed, after the launchers (and before the entry
// of the segment tables), which launchers that trust the key take as the
// update server's addresses from the next start; the report has a line for
// it ("Mirrors launcher/mirrors: <the list>"). Refused without `key`.
//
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
