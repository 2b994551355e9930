// The planning of staging (extract.h), in archive order, in the calling
// thread, before any worker begins: which entries are skipped, the folders
// made on the way, and a job for every file entry, whole or by segments.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "change.h"
#include "extract.h"
#include "extractinstalled.h"
#include "extractjob.h"
#include "filerecord.h"
#include "release.h"
#include "segments.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

class ExtractPlanner {
 public:
  // Plans the entries of `source` for `clientDir`, with what `record` (of
  // the installed files) vouches for; marks in `installed` what the new release
  // has too. `installedIndex` is the installed archive's index that
  // `installed` listed, with its segment tables when they could be read
  // (null for none): the segments that an installed file holds alike are
  // copied from it. The references must outlive it.
  ExtractPlanner(const std::string& clientDir, const ExtractSource& source,
                 const StageOptions& options, const FileRecord& record,
                 InstalledListing* installed,
                 const ArchiveIndex* installedIndex, StagedRelease* staged);
  ExtractPlanner(const ExtractPlanner&) = delete;
  ExtractPlanner& operator=(const ExtractPlanner&) = delete;

  // Walks the entries in archive order into *plan: the skipped ones get
  // their line, the folders are made (each one a change in the staged
  // release), and every file becomes a job, with its tasks; of entries of
  // one name, the last is what stays. A segmented entry's file is made
  // here, once, for its segments to fill. A failure here comes before any
  // file is written; *failedAt is then the entry it concerns and
  // *figureShown whether the console shows that entry's figure.
  Status plan(ExtractPlan* plan, size_t* failedAt, bool* figureShown);

 private:
  bool firstIntoEmpty() const;
  Status planFile(size_t index, const std::string& path, bool direct);
  std::unique_ptr<InstalledSegments> installedSegments(
      std::string_view rest, const ArchiveEntry& entry,
      const SegmentTable& table) const;
  void markSuperseded();
  Status makeSegmentedFiles(size_t* failedAt, bool* figureShown);
  Status makeFolders(const std::string& path);

  const std::string& clientDir_;
  const ExtractSource& source_;
  const std::vector<ArchiveEntry>& entries_;
  const StageOptions& options_;
  const FileRecord& record_;
  InstalledListing* const installed_;
  const ArchiveIndex* const installedIndex_;
  StagedRelease* const staged_;
  ExtractPlan* plan_ = nullptr;
  TopFolder top_;
  std::set<std::string> madeFolders_;
  std::map<std::string, size_t> filesIn_;  // per folder
};

}  // namespace launcher
