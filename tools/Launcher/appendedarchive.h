// The installed archive while a new release is appended to it in place
// (plan.h: planAppend): one object owns that life, from the journal that
// says how to undo it to the change it hands to the commit, so that
// whoever changes how it is undone reads one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "change.h"
#include "partial.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

class AppendedArchive {
 public:
  // The archive at `path`, appended to for the release `version`, with the
  // record at `recordPath`.
  AppendedArchive(std::string recordPath, std::string path,
                  std::string version);
  AppendedArchive(const AppendedArchive&) = delete;
  AppendedArchive& operator=(const AppendedArchive&) = delete;
  // Cut back, unless handed over.
  ~AppendedArchive();

  // Before the first byte is added after the archive's own `oldLength`:
  // writes the journal that cuts it back (commit.h: writeJournal, on stable
  // storage), so that a run killed from here on is undone at the next start
  // as a killed commit is. Then file() writes it, each byte also handed to
  // `watcher` (unless null). Fails with the operation, path and reason.
  Status begin(std::uint64_t oldLength, DownloadWatcher* watcher);
  // Begun, and neither cut back nor handed over.
  bool active() const { return oldLength_ > 0; }
  std::uint64_t oldLength() const { return oldLength_; }
  // Where the bytes added go, while active; opened by its user.
  PartialDownload* file() { return file_.get(); }

  // Gives the append up: the file closed and cut back to its own bytes,
  // then the journal removed; nothing to do unless active. On failure the
  // journal stays, for the next start to cut it back.
  Status cutBack();
  // The change that the commit's journal names; from then on the commit
  // has it, done or undone, and this does nothing more.
  Change handOver();

 private:
  const std::string recordPath_, path_, version_;
  std::uint64_t oldLength_ = 0;
  std::unique_ptr<PartialDownload> file_;
};

}  // namespace launcher
