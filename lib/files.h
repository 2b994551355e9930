// Files that are replaced whole: written under a temporary name beside the
// target and moved over it once complete, so that the target is at every
// moment either the old file or the new one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "status.h"

namespace launcher {

// When a finished file's data reaches stable storage.
enum class Durability {
  kSyncNow,  // before finish() returns
  // Later, or never: the caller syncs it with the other files it writes
  // (syncFiles() on path()) before anything may rely on the data, as before
  // a record names an update as complete; or, for a scratch file that is
  // read back once and removed, not at all.
  kSyncLater,
};

// Bits for a new name of the launcher's own (ownFileName, release.h): a
// temporary file, or an old file kept aside.
std::uint64_t ownNameBits();

// The folder part of `path` with its final "/", or "" for a bare name.
std::string folderOf(const std::string& path);

// A new file beside `target`, named ownFileName(..., "tmp") (release.h),
// removed again unless commit() moved it into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates the file, open for writing by this process alone, with the Unix
  // permission bits `mode` (before the umask).
  Status create(const std::string& target, unsigned mode = 0666);
  FILE* file() const { return file_.get(); }
  const std::string& path() const { return path_; }
  // What its name is made of: ownFileName(bits(), "tmp") beside the target.
  std::uint64_t bits() const { return bits_; }

  // Closes the file, its data on stable storage now or later as `durability`
  // says. It stays under its temporary name until commit(). Finishing a
  // finished file does nothing and returns what the first finish returned.
  Status finish(Durability durability);

  // Finishes the file (kSyncNow) unless that was done, then moves it over
  // the target. The rename itself is on stable storage only where
  // replaceFile says so.
  Status commit();

  // Gives up the file: it is neither removed nor committed by this object.
  void release() { path_.clear(); }

 private:
  std::string target_;
  std::string path_;
  std::uint64_t bits_ = 0;
  FileHandle file_;
  bool finished_ = false;
  Status finishStatus_;
};

// Removes the files of the given kind (release.h: "tmp" or "old") that the
// launcher makes from `folder`, and from the folders below it when
// `recursive`: the leftovers of a run that was killed. Files or folders that
// cannot be read or removed are listed in *failed with the reason.
void removeOwnFiles(const std::string& folder, const char* kind, bool recursive,
                    std::vector<std::string>* failed);

// Replaces the file at `path` with `bytes`, on stable storage before the
// rename. On failure the old file is unchanged.
Status replaceFileContents(const std::string& path, const std::string& bytes);

// Whether a file can be created in `folder`: a probe named
// ownFileName(..., "tmp") is created there and removed again. Fails with the
// OS's reason when it cannot be created (a folder that is read-only, or
// installed for all users, or not a folder).
Status folderWritable(const std::string& folder);

// Removes the programs that replaceRunningProgram (platform.h) moved aside,
// "~launcher-<16 hex digits>.old", and new ones that were never put in
// place, "~launcher-<16 hex digits>.new", from `folder` (not below it). One
// that cannot be removed, as a program still running on Windows, stays
// until a later start; that is not an error. A commit keeps old files under
// names of the same form: in a folder that holds installed files, call this
// only once a killed commit is recovered.
void removeAsideLaunchers(const std::string& folder);

// The size and the CRC-32 (zlib's, as ZIP archives record it) of the file
// at `path`. Fails with the C runtime's or the OS's reason.
Status fileSizeAndCrc(const std::string& path, std::uint64_t* size,
                      std::uint32_t* crc);

}  // namespace launcher
