// Files that are replaced whole: written under a temporary name beside the
// target and moved over it once complete, so that the target is at every
// moment either the old file or the new one.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace launcher {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// A new file beside `target`, removed again unless commit() moved it into
// place.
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

  // Puts the data on disk, closes the file and moves it over the target.
  bool commit(std::string* err);

 private:
  std::string target_;
  std::string path_;
  FileHandle file_;
};

// Replaces the file at `path` with `bytes`. False, with the OS's text, when
// that failed; the old file is then unchanged.
bool replaceFileContents(const std::string& path, const std::string& bytes,
                         std::string* err);

}  // namespace launcher
