#include "extract.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "extractinstalled.h"
#include "extractjob.h"
#include "extractplan.h"
#include "extractrecord.h"
#include "extractworkers.h"
#include "filerecord.h"
#include "files.h"
#include "platform.h"
#include "progress.h"
#include "release.h"
#include "segments.h"
#include "zipreader.h"

namespace launcher {
namespace {

// Whether the top folder of the archive holds a file named exactly
// kClientProgramName, as its own entry: a release without one could not be
// started, and putting it in place would leave nothing that can.
bool holdsClientProgram(const ArchiveIndex& index) {
  TopFolder top;
  for (const ArchiveEntry& entry : index.entries) {
    std::string rest;
    if (entry.listed &&
        top.place(index.name(entry), &rest) == TopFolder::Place::kInside &&
        rest == kClientProgramName)
      return true;
  }
  return false;
}

}  // namespace

unsigned defaultWorkerCount() {
  unsigned threads = processorCount();
  if (threads == 0) threads = std::thread::hardware_concurrency();
  return std::clamp(threads, 1u, kMaxWorkers);
}

namespace {

// What staging shows on the console: the progress line, its figure the
// share of the entries shown so far in archive order, and the line of each
// skipped entry, held until that entry's turn. So what is printed does not
// depend on the order in which the workers finish.
class EntryLines {
 public:
  // The references must outlive it.
  EntryLines(std::ostream& out, const std::vector<ArchiveEntry>& entries,
             const std::map<size_t, std::string>& skipped)
      : out_(out),
        entries_(entries),
        skipped_(skipped),
        progress_(out, "Extracting files") {}

  // Shows every entry before `end` that is not shown yet.
  void showUpTo(size_t end) {
    while (shownUpTo_ < end) show(shownUpTo_++);
  }
  // Shows the figure of the entry at `index`, and its line when skipped.
  void show(size_t index) {
    progress_.showRoundedShare(index, entries_.size());
    auto skipped = skipped_.find(index);
    if (skipped != skipped_.end()) out_ << skipped->second << std::endl;
  }
  void finish() { progress_.finish(); }
  void finish(const std::string& figure) { progress_.finish(figure); }

 private:
  std::ostream& out_;
  const std::vector<ArchiveEntry>& entries_;
  const std::map<size_t, std::string>& skipped_;
  ProgressLine progress_;
  size_t shownUpTo_ = 0;  // entries before it are on the console
};

}  // namespace

// One staging of an archive: planned in this thread (extractplan.h), run by
// the workers (extractworkers.h) while this thread shows the entries done,
// and handed on as changes with the record of the files (extractrecord.h).
class Extraction {
 public:
  Extraction(const std::string& clientDir, std::ostream& out,
             StagedRelease* staged, const StageOptions& options)
      : clientDir_(clientDir),
        staged_(staged),
        options_(options),
        lines_(out, entries_, plan_.skipped) {}

  Status run(const std::string& archivePath,
             const std::string& installedArchivePath);

 private:
  Status plan(const std::string& installedArchivePath, size_t* failedAt,
              bool* figureShown);
  void readInstalledTables(const std::string& path, FileHandle* file,
                           std::uint64_t* size, ArchiveIndex* installed);
  void stageResults();

  const std::string& clientDir_;
  StagedRelease* staged_;
  const StageOptions options_;
  ExtractSource source_;
  const std::vector<ArchiveEntry>& entries_ = source_.index().entries;
  InstalledListing installed_;
  ExtractPlan plan_;
  EntryLines lines_;
};

// Plans the entries with what the record of the installed files vouches
// for, and with what the installed release's archive lists.
Status Extraction::plan(const std::string& installedArchivePath,
                        size_t* failedAt, bool* figureShown) {
  FileRecord record;  // of the installed files, while planning
  // None, or a damaged one: every file is read.
  if (!options_.fileRecordPath.empty())
    readFileRecord(options_.fileRecordPath, &record);
  // The installed archive's index, while planning: its memory goes before
  // the workers begin.
  ArchiveIndex installed;
  FileHandle file;
  std::uint64_t size = 0;
  bool listed = false;
  if (options_.installedIndex) {
    installed = std::move(*options_.installedIndex);
    *options_.installedIndex = ArchiveIndex();
    listed = true;
  } else if (!installedArchivePath.empty()) {
    // None, or nothing that can be relied on.
    listed =
        readArchiveIndex(installedArchivePath, &file, &size, &installed).ok();
  }
  if (listed) {
    installed_.list(installed);
    readInstalledTables(installedArchivePath, &file, &size, &installed);
  }
  // What the record vouches for is in the jobs once planned.
  return ExtractPlanner(clientDir_, source_, options_, record, &installed_,
                        listed ? &installed : nullptr, staged_)
      .plan(&plan_, failedAt, figureShown);
}

// The installed archive's segment tables, when the new archive has tables
// and the download did not hand the installed ones over: read from its
// file (`file`, when open already), by the installed index's own entry of
// the tables, so that an archive appended to since still gives them. None
// when they cannot be read or do not check: its files' segments are then
// all inflated.
void Extraction::readInstalledTables(const std::string& path, FileHandle* file,
                                     std::uint64_t* size,
                                     ArchiveIndex* installed) {
  const std::optional<std::string>& tables = source_.index().segmentTables;
  if (installed->segmentTables || !tables || tables->empty() || path.empty())
    return;
  if (!*file &&
      !(openFile(path, "rb", file).ok() && sizeOfFile(file->get(), size).ok()))
    return;
  (void)readSegmentTables(file->get(), *size, installed);
}

Status Extraction::run(const std::string& archivePath,
                       const std::string& installedArchivePath) {
  Status status = source_.open(archivePath, options_);
  if (!status.ok()) return status.within("Failed to open archive");
  if (!holdsClientProgram(source_.index()))
    return Status::refused(
        std::string("Update refused: the release holds no ") +
        kClientProgramName + " in its top folder");
  source_.readSegmentTables(options_.arrival);
  size_t failedAt = 0;
  bool figureShown = true;
  status = plan(installedArchivePath, &failedAt, &figureShown);
  if (status.ok())
    status = ExtractWorkers(clientDir_, source_, options_, installed_, &plan_)
                 .run([this](size_t end) { lines_.showUpTo(end); }, &failedAt);
  if (!status.ok()) {
    // Whatever was written is a change, so that it goes with the rest.
    stageResults();
    plan_.jobs.clear();  // unfinished files go
    // The console shows what it would have shown up to the failed entry.
    lines_.showUpTo(failedAt);
    if (figureShown) lines_.show(failedAt);
    lines_.finish();
    return status.followedBy("Aborting extraction.");
  }
  lines_.showUpTo(entries_.size());
  if (!entries_.empty()) lines_.finish("100%");
  installed_.removeDropped(clientDir_, staged_);
  // Before the jobs hand their paths on.
  status = stageFileRecord(options_.fileRecordPath, clientDir_, entries_,
                           &plan_.jobs, staged_);
  stageResults();
  return status;
}

// What the jobs left, as changes in archive order, after those staged so
// far.
void Extraction::stageResults() {
  size_t count = 0;
  for (const ExtractJob& job : plan_.jobs)
    count += job.result != Change::Kind::kMakeFolder ? 1 : 0;
  std::vector<Change>& changes = staged_->changes;
  changes.reserve(changes.size() + count);
  for (ExtractJob& job : plan_.jobs) {
    switch (job.result) {
      case Change::Kind::kReplace:
        changes.push_back(Change{Change::Kind::kReplace, std::move(job.path),
                                 job.tempBits, ownNameBits()});
        break;
      case Change::Kind::kCreate:
        changes.push_back(Change{Change::Kind::kCreate, std::move(job.path)});
        break;
      case Change::Kind::kSetBits:
        changes.push_back(Change{Change::Kind::kSetBits,
                                 std::move(job.path),
                                 0,
                                 0,
                                 {},
                                 {},
                                 job.oldMode,
                                 entries_[job.index].mode});
        break;
      default:
        break;
    }
  }
}

Status stageArchive(const std::string& archivePath,
                    const std::string& clientDir,
                    const std::string& installedArchivePath, std::ostream& out,
                    StagedRelease* staged, const StageOptions& options) {
  return Extraction(clientDir, out, staged, options)
      .run(archivePath, installedArchivePath);
}

}  // namespace launcher
