#include "extractjob.h"

#include <zip.h>

#include <algorithm>
#include <string>
#include <utility>

namespace launcher {
namespace {

// Whether an entry of `index` points at a table of version 2.
bool needsSegmentTables(const ArchiveIndex& index) {
  return std::any_of(
      index.entries.begin(), index.entries.end(),
      [](const ArchiveEntry& entry) {
        return entry.hasSegmentField && !entry.segmentField.empty() &&
               static_cast<unsigned char>(entry.segmentField[0]) ==
                   kSegmentTablesVersion;
      });
}

}  // namespace

Status ExtractSource::open(const std::string& path,
                           const StageOptions& options) {
  if (!options.archiveIndex) {
    Status status = readArchiveIndex(path, &archive_, &archiveSize_, &index_);
    if (status.ok()) status = checkEntriesBeforeDirectory(index_);
    return status;
  }
  Status status = checkEntriesBeforeDirectory(*options.archiveIndex);
  if (status.ok()) status = openFile(path, "rb", &archive_);
  if (status.ok() && options.arrival) {
    // Still arriving: the entries are read as their bytes come.
    archiveSize_ = options.arrival->total();
    index_ = std::move(*options.archiveIndex);
    return status;
  }
  if (status.ok()) status = sizeOfFile(archive_.get(), &archiveSize_);
  if (!status.ok()) return status;
  // What the index says lies in the file: the records up to the end record.
  const ArchiveEnd& end = options.archiveIndex->end;
  if (archiveSize_ < end.recordOffset + kZipEndSize)
    return Status::failed(zipErrorText(ZIP_ER_INCONS));
  index_ = std::move(*options.archiveIndex);
  return Status();
}

void ExtractSource::readSegmentTables(Arrival* arrival) {
  if (index_.segmentTables || !needsSegmentTables(index_)) return;
  const ArchiveEntry* entry = segmentTablesEntry(index_);
  if (!entry) return;
  if (arrival) {
    // Its local header says where its data ends; bytes past the archive's
    // end never come.
    const std::uint64_t total = arrival->total();
    std::string header(kZipLocalSize, '\0');
    if (entry->headerOffset + kZipLocalSize > total ||
        !arrival->waitFor(entry->headerOffset + kZipLocalSize) ||
        !readExactly(archive_.get(), entry->headerOffset, header.data(),
                     header.size())
             .ok())
      return;
    const std::uint64_t length = localHeaderLength(header);
    const std::uint64_t end = entry->headerOffset + length;
    if (length == 0 || end > total || entry->compressedSize > total - end ||
        !arrival->waitFor(end + entry->compressedSize))
      return;
  }
  // What does not check is left as no tables.
  (void)launcher::readSegmentTables(archive_.get(), archiveSize_, &index_);
}

ExtractOutput::~ExtractOutput() {
  direct_.reset();
  if (!directPath_.empty()) (void)removeFile(directPath_);
}

Status ExtractOutput::create(const std::string& target, bool direct) {
  if (direct) {
    Status status = createNewFile(target, 0666, &direct_);
    if (status.ok()) {
      directPath_ = target;
      return status;
    }
    // Something is there after all: the usual way, which reports it
    // when the file is put in place.
    if (status.kind() != Status::Kind::kExists) return status;
  }
  return temp_.create(target);
}

Status ExtractOutput::finish() {
  if (!direct_) return temp_.finish(Durability::kSyncLater);
  FILE* file = direct_.release();
  Status status;
  if (fflush(file) != 0) status = Status::failed(lastErrorText());
  if (fclose(file) != 0 && status.ok())
    status = Status::failed(lastErrorText());
  return status;
}

Change::Kind ExtractOutput::keep(std::uint64_t* bits) {
  if (!directPath_.empty()) {
    directPath_.clear();
    return Change::Kind::kCreate;
  }
  *bits = temp_.bits();
  temp_.release();
  return Change::Kind::kReplace;
}

}  // namespace launcher
