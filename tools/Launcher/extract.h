// Unpacking the client archive into the client folder, on worker threads: the
// first of the two phases of an update. Nothing of the installed client is
// touched here; install.h puts what was staged in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "files.h"
#include "status.h"

namespace launcher {

// Workers of the first phase: as many as the process may use hardware
// threads (platform.h: processorCount), at most this many, and at least one.
constexpr unsigned kMaxWorkers = 8;
unsigned defaultWorkerCount();

struct StageOptions {
  unsigned workers = defaultWorkerCount();
  // No record names an installed release: when the client folder is then
  // missing or empty, there is no old tree to keep, and files are written
  // straight under their final names (kCreate).
  bool firstInstall = false;
};

// One change that putting a release in place makes to the client folder.
// Paths are those the launcher uses (below the client folder).
struct Change {
  enum class Kind {
    kMakeFolder,    // made while staging; undone by removing it if empty
    kReplace,       // `temp` moved over `path`; the old file kept as `spare`
    kRemove,        // a file the installed release had and this one lacks
    kRemoveFolder,  // likewise a folder, removed when it is then empty
    kSetBits,       // an unchanged file whose permission bits change
    kCreate,        // written straight under `path` (first install); undone by
                    // removing it
  };
  Kind kind = Kind::kMakeFolder;
  std::string path = {};
  // The bits of the launcher's own names (release.h: ownFileName) of the
  // temporary file (kReplace) and of the old file kept aside until the
  // update has committed (kReplace, kRemove): see tempPath(), sparePath().
  std::uint64_t tempBits = 0, spareBits = 0;
  // The temporary file's own name, when it has one (the download).
  std::string tempName = {};
  // Where the spare lies when not beside `path`, with a final "/": a
  // removed file's is kept in the client folder, which stays.
  std::string spareFolder = {};
  unsigned oldMode = 0, newMode = 0;  // kSetBits
  bool spareMade = false;  // the second phase kept the old file aside
};
std::string tempPath(const Change& change);
std::string sparePath(const Change& change);

// What the first phase leaves: every file that must change written in full
// under a temporary name beside its target (finished for syncing with the
// install), and the changes that put them in place, in the order they are to
// be made. Until keep() is called, the temporary files and the folders made
// for them are removed again when the object goes.
class StagedRelease {
 public:
  StagedRelease() = default;
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;
  ~StagedRelease();

  // Adds a finished file of a fixed name (not one of the launcher's own
  // temporary names) to be moved over its target as the last change.
  void addReplacement(const std::string& temp, const std::string& target);
  // The files written (temporary ones, and those of kCreate), for
  // syncFiles.
  std::vector<std::string> tempPaths() const;
  // From now on the changes are the caller's (a journal names them).
  void keep();

  std::vector<Change> changes;

 private:
  bool kept_ = false;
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

}  // namespace launcher
