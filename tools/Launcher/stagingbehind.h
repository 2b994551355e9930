// Staging behind the download: stageArchive (extract.h) on a thread of its
// own, told how far the archive has got by arrival.h's Arrival.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "arrival.h"
#include "change.h"
#include "extract.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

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
  // that `index` describes, with the installed archive's `installed` when it
  // was read; takes both (they are left empty). Returns what the download tells
  // how far it has got; null, with nothing begun or taken, when no thread
  // can be had or staging began already.
  Arrival* start(const std::string& archivePath, const std::string& clientDir,
                 const std::string& installedArchivePath, ArchiveIndex* index,
                 std::optional<ArchiveIndex>* installed, std::uint64_t total,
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
  std::optional<ArchiveIndex> installed_;
  Status result_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace launcher
