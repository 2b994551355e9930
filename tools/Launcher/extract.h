// Unpacking the client archive into the client folder, on worker threads: the
// first of the two phases of an update. Nothing of the installed client is
// touched here; commit.h puts what was staged in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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
  // The central directories of the archive and of the kept archive, when
  // the download read them already (fetch.h: FetchReport), used instead of
  // reading them again; both are emptied. Null: read from the files.
  ArchiveIndex* archiveIndex = nullptr;
  ArchiveIndex* keptIndex = nullptr;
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
// `keptArchivePath` is the archive of the installed release, when there is
// one that opens: files and folders it lists below its top folder that the
// new archive does not are removed by the changes, and a file that cannot
// be read counts as unchanged when the kept archive records it with the new
// entry's size and CRC-32 and its size on disk agrees.
//
// The progress line goes to `out`; its figure, the share of the entries
// done in archive order, only grows. On failure every worker stops, the
// line is ended, nothing is left behind (the client folder is as it was),
// and the status says what failed and where (of the entries that failed,
// the first in the archive), then "Aborting extraction." once the entries
// were begun.
Status stageArchive(const std::string& archivePath,
                    const std::string& clientDir,
                    const std::string& keptArchivePath, std::ostream& out,
                    StagedRelease* staged,
                    const StageOptions& options = StageOptions());

// Staging on a thread of its own behind a download that writes the archive
// in order (fetch.h: FetchOptions::planned), from the central directory
// read before the rest: the entries are staged as their bytes arrive. What
// it prints is held back while the download draws its own line, so the
// console shows what it shows when staging follows the download. Nothing it
// stages is put in place here; what it wrote goes with staged() unless
// that is committed.
class StagingBehind {
 public:
  explicit StagingBehind(std::ostream& out);
  StagingBehind(const StagingBehind&) = delete;
  StagingBehind& operator=(const StagingBehind&) = delete;
  // Stops staging as cancel() does.
  ~StagingBehind();

  // Begins staging (stageArchive's arguments) the archive of `total` bytes
  // that `index` describes, with the installed archive's `kept` when it was
  // read; takes both (they are left empty). Returns what the download tells
  // how far it has got; null, with nothing begun or taken, when no thread
  // can be had or staging began already.
  Arrival* start(const std::string& archivePath, const std::string& clientDir,
                 const std::string& keptArchivePath, ArchiveIndex* index,
                 std::optional<ArchiveIndex>* kept, std::uint64_t total,
                 const StageOptions& options);
  bool started() const { return thread_ != nullptr; }
  // Once every byte has arrived: shows what staging printed and goes on
  // showing it as it prints, waits for its end, and returns stageArchive's
  // result.
  Status finish();
  // Stops staging (no more bytes come), waits for its end, drops what it
  // printed, and removes what it wrote.
  void cancel();
  // What it staged, once finished; null once cancelled.
  StagedRelease* staged() { return staged_.get(); }

 private:
  class HeldOutput;
  std::unique_ptr<StagedRelease> staged_;
  std::unique_ptr<HeldOutput> held_;
  std::unique_ptr<std::ostream> heldStream_;
  std::unique_ptr<Arrival> arrival_;
  ArchiveIndex index_;
  std::optional<ArchiveIndex> kept_;
  Status result_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace launcher
