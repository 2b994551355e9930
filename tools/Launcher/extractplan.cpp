#include "extractplan.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "decode.h"
#include "files.h"
#include "platform.h"
#include "segments.h"
#include "zipreader.h"

namespace launcher {

ExtractPlanner::ExtractPlanner(const std::string& clientDir,
                               const ExtractSource& source,
                               const StageOptions& options,
                               const FileRecord& record,
                               InstalledListing* installed,
                               const ArchiveIndex* installedIndex,
                               StagedRelease* staged)
    : clientDir_(clientDir),
      source_(source),
      entries_(source.index().entries),
      options_(options),
      record_(record),
      installed_(installed),
      installedIndex_(installedIndex),
      staged_(staged) {}

Status ExtractPlanner::plan(ExtractPlan* plan, size_t* failedAt,
                            bool* figureShown) {
  plan_ = plan;
  plan_->done.assign(entries_.size(), false);
  plan_->jobs.reserve(entries_.size());  // the tasks point into it
  const bool empty = firstIntoEmpty();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ArchiveEntry& entry = entries_[i];
    *failedAt = i;
    *figureShown = entry.listed;
    const std::string name = source_.index().name(entry);
    if (!entry.listed)
      return Status::failed("Failed to open file: \"" + printable(name) + "\"");
    std::string rest;
    switch (top_.place(name, &rest)) {
      case TopFolder::Place::kOutside:
        plan_->skipped[i] =
            "\nSkipping entry outside the top folder " + printable(name);
        plan_->done[i] = true;
        continue;
      case TopFolder::Place::kUnsafe:
        plan_->skipped[i] =
            "\nSkipping unsafe entry " + printable(clientDir_ + "/" + rest);
        plan_->done[i] = true;
        continue;
      case TopFolder::Place::kLaunchers:  // the launcher's own (selfupdate.h)
        plan_->done[i] = true;
        continue;
      case TopFolder::Place::kInside:
        break;
    }
    const std::string path = clientDir_ + "/" + rest;
    installed_->markInNew(rest);
    Status status = makeFolders(path);
    if (!status.ok()) return status;
    if (path.back() == '/') {
      plan_->done[i] = true;
      continue;
    }
    status = planFile(i, path, empty);
    if (!status.ok()) return status;
  }
  markSuperseded();
  return makeSegmentedFiles(failedAt, figureShown);
}

// A first install into a client folder that is missing or empty: there is
// no old tree to keep, and files are written straight under their final
// names.
bool ExtractPlanner::firstIntoEmpty() const {
  FileInfo client;
  std::vector<DirectoryEntry> inClient;
  return options_.firstInstall && fileInfo(clientDir_, &client).ok() &&
         (client.kind == FileKind::kMissing ||
          (client.kind == FileKind::kFolder &&
           listDirectory(clientDir_, &inClient).ok() && inClient.empty()));
}

// Creates every folder on the way to `path` that is not there yet: all its
// components when it ends in "/", all but the last otherwise. Each one made
// is a change, so that it goes again if the update does not complete.
Status ExtractPlanner::makeFolders(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash == 0 || path[slash - 1] == '/') continue;  // "//" or root
    std::string dir = path.substr(0, slash);
    if (madeFolders_.count(dir)) continue;
    FileInfo info;
    Status status = fileInfo(dir, &info);
    if (status.ok() && info.kind == FileKind::kMissing) {
      status = createDirectory(dir);
      if (status.ok())
        staged_->changes.push_back(Change{Change::Kind::kMakeFolder, dir});
    } else if (status.ok() && info.kind != FileKind::kFolder) {
      status = createDirectory(dir);  // fails with the OS's own reason
    }
    if (!status.ok())
      return status.within("Failed to create directory " + printable(dir) +
                           "/");
    madeFolders_.insert(dir);
  }
  return Status();
}

// Of entries of one name, the last is what stays: the earlier ones are not
// written at all.
void ExtractPlanner::markSuperseded() {
  std::vector<ExtractJob*> byPath;
  byPath.reserve(plan_->jobs.size());
  for (ExtractJob& job : plan_->jobs) byPath.push_back(&job);
  std::sort(byPath.begin(), byPath.end(),
            [](const ExtractJob* a, const ExtractJob* b) {
              return a->path != b->path ? a->path < b->path
                                        : a->index < b->index;
            });
  for (size_t k = 1; k < byPath.size(); ++k)
    if (byPath[k]->path == byPath[k - 1]->path)
      byPath[k - 1]->superseded = true;
}

// A segmented entry's file is made here, once, for its segments to fill.
Status ExtractPlanner::makeSegmentedFiles(size_t* failedAt, bool* figureShown) {
  for (ExtractJob& job : plan_->jobs) {
    if (!job.segments || job.superseded) continue;
    Status status = job.segments->output.create(job.path, job.direct);
    if (!status.ok()) {
      *failedAt = job.index;
      *figureShown = true;
      return status.within("Failed to write file " + printable(job.path));
    }
  }
  return Status();
}

Status ExtractPlanner::planFile(size_t index, const std::string& path,
                                bool direct) {
  const ArchiveEntry& entry = entries_[index];
  plan_->jobs.emplace_back();
  ExtractJob* job = &plan_->jobs.back();
  job->index = index;
  job->path = path;
  job->direct = direct;
  const std::string_view rest =
      std::string_view(path).substr(clientDir_.size() + 1);
  // What the record vouches for comes with the job: the record itself
  // goes before the workers begin.
  const FileRecord::File* recorded =
      direct ? nullptr : record_.vouchedFile(rest, entry.size, entry.crc);
  if (recorded && entry.hasCrc) job->stamp(recorded->stamp, true);
  FileInfo info;
  const bool isFile =
      !direct && fileInfo(path, &info).ok() && info.kind == FileKind::kFile;
  std::unique_ptr<ExtractSegments> segments;
  if (entry.hasSegmentField && !entry.encrypted &&
      entry.method == ZIP_CM_DEFLATE) {
    segments = std::make_unique<ExtractSegments>();
    if (!entrySegmentTable(source_.index(), entry, &segments->table))
      segments.reset();
  }
  if (segments && isFile)
    segments->installed = installedSegments(rest, entry, segments->table);
  // A file of the entry's size may hold its bytes already: that is told
  // from the whole file, so such an entry is one task. Unless its segments
  // may be copied from it and the record does not vouch for it: the one
  // read that tells whether it holds the installed entry tells that too.
  const bool mayHold = isFile && entry.hasCrc && info.size == entry.size;
  if (segments && mayHold && (!segments->installed || recorded))
    segments.reset();
  // Behind a download the local header may not be there yet: each segment
  // reads it when its bytes have come.
  if (segments && !options_.arrival &&
      !entryDataOffset(source_.file(), source_.size(), entry,
                       &segments->dataOffset)
           .ok())
    segments.reset();
  if (segments) {
    const std::vector<Segment>& parts = segments->table.segments;
    segments->left = parts.size();
    for (size_t s = 0; s < parts.size(); ++s)
      plan_->tasks.push_back({job, s, parts[s].length, s});
    job->segments = std::move(segments);
  } else {
    plan_->tasks.push_back(
        {job, kWholeEntry, entry.size, filesIn_[folderOf(path)]++});
  }
  return Status();
}

// The segments of `entry` (whose table is `table`) that its installed file
// may hold: those that the installed archive's entry of its name has alike,
// when both tables are of version 2 (with ids), the installed one adds up
// to its entry's CRC-32, and that entry is another than the new one (a
// file that holds the same entry holds the new one, and stays as it is).
// Null when there are none.
std::unique_ptr<InstalledSegments> ExtractPlanner::installedSegments(
    std::string_view rest, const ArchiveEntry& entry,
    const SegmentTable& table) const {
  if (!installedIndex_ || !entry.hasCrc ||
      table.version != kSegmentTablesVersion)
    return nullptr;
  const ArchiveEntry* old = installed_->entryOf(rest, *installedIndex_);
  SegmentTable oldTable;
  if (!old || !old->hasCrc ||
      (old->size == entry.size && old->crc == entry.crc) ||
      !entrySegmentTable(*installedIndex_, *old, &oldTable) ||
      oldTable.version != kSegmentTablesVersion ||
      segmentedCrc(oldTable) != old->crc)
    return nullptr;
  std::vector<const Segment*> byId;
  byId.reserve(oldTable.segments.size());
  for (const Segment& segment : oldTable.segments) byId.push_back(&segment);
  auto idBefore = [](const Segment* a, const Segment* b) {
    return a->id < b->id;
  };
  std::sort(byId.begin(), byId.end(), idBefore);
  auto installed = std::make_unique<InstalledSegments>();
  installed->from.assign(table.segments.size(),
                         InstalledSegments::kNotInstalled);
  bool any = false;
  for (size_t s = 0; s < table.segments.size(); ++s) {
    const Segment& segment = table.segments[s];
    auto alike = std::lower_bound(byId.begin(), byId.end(), &segment, idBefore);
    if (alike == byId.end() || (*alike)->id != segment.id ||
        (*alike)->length != segment.length || (*alike)->crc != segment.crc)
      continue;
    installed->from[s] = (*alike)->start;
    any = true;
  }
  if (!any) return nullptr;
  installed->size = old->size;
  installed->crc = old->crc;
  if (const FileRecord::File* recorded =
          record_.vouchedFile(rest, old->size, old->crc)) {
    installed->vouched = true;
    installed->stamp = recorded->stamp;
  }
  return installed;
}

}  // namespace launcher
