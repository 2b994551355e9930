/*
 * Carries an append through three steps: begin writes the journal and makes the file, then either
 * cutBack or handOver ends it. A non-zero oldLength_ marks the append as active, so both endings
 * zero it.
 */
#include "appendedarchive.h"

#include <utility>

#include "commit.h"
#include "platform.h"
#include "release.h"

namespace launcher {

AppendedArchive::AppendedArchive(std::string recordPath, std::string path,
                                 std::string version)
    : recordPath_(std::move(recordPath)),
      path_(std::move(path)),
      version_(std::move(version)) {}

AppendedArchive::~AppendedArchive() { (void)cutBack(); }

Status AppendedArchive::begin(std::uint64_t oldLength,
                              DownloadWatcher* watcher) {
  Change change{Change::Kind::kAppend, path_};
  change.oldLength = oldLength;
  // Until the journal is written nothing is set, so after a failure here the destructor leaves the
  // archive alone.
  Status status = writeJournal(recordPath_, version_, {change});
  if (!status.ok()) return status;
  oldLength_ = oldLength;
  file_ = std::make_unique<PartialDownload>(path_, watcher);
  return Status();
}

Status AppendedArchive::cutBack() {
  if (!active()) return Status();
  // Zeroed before anything can fail, so that the destructor does not try a failed cut again.
  const std::uint64_t length = oldLength_;
  oldLength_ = 0;
  Status status = file_->close();
  file_.reset();
  if (status.ok()) status = truncateFile(path_, length);
  if (!status.ok())
    return status.within("Failed to put back " + printable(path_));
  return removeJournal(recordPath_);
}

Change AppendedArchive::handOver() {
  Change change{Change::Kind::kAppend, path_};
  change.oldLength = oldLength_;
  oldLength_ = 0;
  file_.reset();
  return change;
}

}  // namespace launcher
