// Unpacking the client archive into the client folder, on worker threads: the
// first of the two phases of an update. Nothing of the installed client is
// touched here; commit.h puts what was staged in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "arrival.h"
#include "change.h"
#include "files.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

// Workers of staging: as many as the process may use hardware
// threads (platform.h: processorCount), at most this many, and at least one.
constexpr unsigned kMaxWorkers = 8;
unsigned defaultWorkerCount();

struct StageOptions {
  unsigned workers = defaultWorkerCount();
  // No record names an installed release: when the client folder is then
  // missing or empty, there is no old tree to keep, and files are written
  // straight under their final names (kCreate).
  bool firstInstall = false;
  // The central directories of the archive and of the installed archive, when
  // the download read them already (fetch.h: FetchReport), used instead of
  // reading them again; both are emptied. Null: read from the files.
  ArchiveIndex* archiveIndex = nullptr;
  ArchiveIndex* installedIndex = nullptr;
  // The archive is still being written in order, as this tells: each
  // entry is staged once its bytes are there, the entries in archive
  // order; archiveIndex must be given. An entry whose bytes do not come
  // fails. Null: the archive is complete.
  Arrival* arrival = nullptr;
  // The record of the installed files (filerecord.h), "" for none: read
  // first, so that a file it vouches for is not read, and staged anew, on
  // success, with every file written or checked, to be replaced with the
  // rest.
  std::string fileRecordPath;
};

// Stages the ZIP archive at `archivePath` for `clientDir`. The entries lie
// under one top folder (release.h: TopFolder), whose content goes to
// `clientDir`; entries outside it, or with names that may not stand in a
// release, are skipped with a line on `out`. A release whose top folder
// holds no file entry named kClientProgramName (release.h) could not be
// started: it is refused (Status::refused, "Update refused: ...") before
// anything is written or printed. Folders are made as needed; a
// file that already holds an entry's bytes is left as it is (only its bits
// may change); every other file is written in full under a temporary name.
// The files are written by `options.workers` threads, the largest first;
// entries with a segment table (segments.h) are inflated segment by segment
// on all of them. What is printed does not depend on the number of workers.
//
// `installedArchivePath` is the archive of the installed release, when there is
// one that opens: files and folders it lists below its top folder that the
// new archive does not are removed by the changes, and a file that cannot
// be read counts as unchanged when the installed archive records it with the
// new entry's size and CRC-32 and its size on disk agrees. Of a segmented
// entry whose installed file holds the installed archive's entry of its
// name, the segments that entry has alike (tables of version 2: the same
// id, length and CRC-32) are copied from that file, each checked by its
// CRC-32, and inflated only when a copy fails.
//
// The progress line goes to `out`; its figure, the share of the entries
// done in archive order, only grows. On failure every worker stops, the
// line is ended, nothing is left behind (the client folder is as it was),
// and the status says what failed and where (of the entries that failed,
// the first in the archive), then "Aborting extraction." once the entries
// were begun.
Status stageArchive(const std::string& archivePath,
                    const std::string& clientDir,
                    const std::string& installedArchivePath, std::ostream& out,
                    StagedRelease* staged,
                    const StageOptions& options = StageOptions());

}  // namespace launcher
