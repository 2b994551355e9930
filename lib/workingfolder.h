// Every file name of the launcher's working folder, in one place
// (docs/update.md's table of the working folder lists the same). The first
// two are the update server's names too. All of them lie beside the record
// (version.txt) but the client's own.
#pragma once

namespace launcher {

// The record: the version text of the installed release, written last.
constexpr char kVersionFileName[] = "version.txt";
// The installed release's archive, the installed archive, kept for the
// next update to copy from.
constexpr char kArchiveFileName[] = "client.zip";
// The installed client, and the program in it that the launcher starts.
constexpr char kClientFolderName[] = "Tarvon client";
constexpr char kClientProgramName[] = "client.exe";
// Locked by the launcher that updates.
constexpr char kLockFileName[] = "launcher.lock";
// A download in progress, kept when it ends early (fetch.h), beside its
// state: the name with kPartialStateSuffix (partial.h).
constexpr char kPartialFileName[] = "client.zip.partial";
constexpr char kPartialStateSuffix[] = ".state";
// The record of the installed files (filerecord.h).
constexpr char kFileRecordName[] = "launcher.files";
// The SHA-512 of each 1 MiB slice of the installed archive as it was
// checked, kept by a launcher with release keys (checkedslices.h).
constexpr char kSlicesFileName[] = "launcher.slices";
// The mirrors that the installed signed release listed (mirrors.h).
constexpr char kMirrorsFileName[] = "launcher.mirrors";
// The number and version of the signed release installed (commit.h).
constexpr char kReleaseStateFileName[] = "launcher.release";
// There while a commit runs, after one was cut off, and while a release is
// appended to the installed archive (commit.h, appendedarchive.h).
constexpr char kJournalFileName[] = "launcher.journal";
// What the launcher's update of itself settled for a release
// (selfupdate.h).
constexpr char kSelfUpdateRecordName[] = "launcher.self";
// The launcher's own temporary files and the old files kept aside are
// named "~launcher-<16 hex digits>.tmp" and ".old" beside their targets
// (release.h: ownFileName).

}  // namespace launcher
