// The download of an archive in progress: its file, written strictly in
// order, and its state beside it (`path`.state: the server's archive's
// length and validator), which lets a later try, in this run or the next,
// go on after the bytes that are there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"
#include "status.h"
#include "transfer.h"
#include "workingfolder.h"

namespace launcher {

// What identifies the server's archive that a download is part of.
struct ArchiveIdentity {
  std::uint64_t total = 0;
  std::string validator;  // the strong ETag, or else Last-Modified
  // Whether a later request can be told to be for the same archive.
  bool known() const { return total > 0 && !validator.empty(); }
  bool operator==(const ArchiveIdentity& other) const {
    return total == other.total && validator == other.validator;
  }
};

class PartialDownload {
 public:
  // The download at `path`; `watcher`, unless it is null, learns how far
  // the file is written (the kept bytes when it is opened first, then after
  // every write and copy) and when it is discarded.
  PartialDownload(const std::string& path, DownloadWatcher* watcher);
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // The bytes that an earlier run kept and the archive they are part of:
  // 0 when there is no state, it cannot be read, or the file is missing or
  // longer than the archive, and then the file and its state are removed.
  std::uint64_t keptBytes(ArchiveIdentity* identity);

  // Records `identity` as the archive that the download is part of.
  Status writeState(const ArchiveIdentity& identity);
  // Forgets the state; the bytes stay until the file is opened anew.
  void forgetState();

  // Opens the file for writing after its first `keep` bytes (from the
  // start when 0), which must be all it holds; the watcher begins before,
  // and learns of those bytes after. The file has no stdio buffer, so that
  // what is written can be read back at once.
  Status open(std::uint64_t keep);
  // Appends to the open file.
  Status write(const char* data, std::size_t size);
  // Appends `size` bytes of `from` at `offset`, copied by the OS.
  Status copy(FILE* from, std::uint64_t offset, std::uint64_t size);
  // Flushes and closes the file, if it is open.
  Status close();
  // Stops the watcher, closes the file and removes it with its state.
  void discard();

  const std::string& path() const { return path_; }
  std::string statePath() const { return statePathOf(path_); }
  std::uint64_t written() const { return written_; }

  static std::string statePathOf(const std::string& path) {
    return path + kPartialStateSuffix;
  }

 private:
  std::string path_;
  DownloadWatcher* watcher_;
  FileHandle file_;
  std::uint64_t written_ = 0, writtenBack_ = 0;
};

// Removes the state beside the download at `path` when the download is not
// there: it was put in place as the archive, or removed, by a run cut off
// before the state went. Only while holding the update lock, as a download
// may be on its way.
Status removeStrayState(const std::string& path);

}  // namespace launcher
