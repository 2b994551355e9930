// Files that are replaced whole: written under a temporary name beside the
// target and moved over it once complete, so that the target is at every
// moment either the old file or the new one.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace launcher {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// A new file beside `target`, named "<target>.<8 hex digits>.tmp", removed
// again unless commit() moved it into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates the file, open for writing by this process alone.
  bool create(const std::string& target, std::string* err);
  FILE* file() const { return file_.get(); }
  const std::string& path() const { return path_; }

  // Closes the file, first putting its data on disk when `sync` is set (a
  // caller that writes many files can sync them all at once instead). The
  // file stays under its temporary name until commit().
  bool finish(bool sync, std::string* err);

  // Finishes the file with its data on disk, if not done yet, and moves it
  // over the target.
  bool commit(std::string* err);

 private:
  std::string target_;
  std::string path_;
  FileHandle file_;
};

// Whether `name` (a file name without folder) is one that TempFile makes.
bool isTempFileName(const std::string& name);

// Removes the files that TempFile makes from `folder`, and from the folders
// below it when `recursive`: the leftovers of a run that was killed. Files
// or folders that cannot be read are listed in *failed with the reason.
void removeTempFiles(const std::string& folder, bool recursive,
                     std::vector<std::string>* failed);

// Replaces the file at `path` with `bytes`. False, with the OS's text, when
// that failed; the old file is then unchanged.
bool replaceFileContents(const std::string& path, const std::string& bytes,
                         std::string* err);

}  // namespace launcher
