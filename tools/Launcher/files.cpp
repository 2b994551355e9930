#include "files.h"

#include <cstdint>
#include <random>

#include "platform.h"

namespace launcher {

TempFile::~TempFile() {
  file_.reset();
  std::string ignored;
  if (!path_.empty()) removeFile(path_, &ignored);
}

namespace {

// Bits for a temporary name. They only need to differ from names already
// there, as the file is created exclusively and another name is tried on a
// clash; seeding a generator for each of thousands of files costs more than
// writing them.
std::uint64_t nameBits() {
  thread_local std::uint64_t state = [] {
    std::random_device seed;
    return (std::uint64_t{seed()} << 32) ^ seed();
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);  // splitmix64
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

bool TempFile::create(const std::string& target, std::string* err) {
  static const char kHex[] = "0123456789abcdef";
  target_ = target;
  bool exists = true;
  for (int attempt = 0; exists && attempt < 100; ++attempt) {
    std::string name = target + ".";
    for (std::uint64_t bits = nameBits(), i = 0; i < 8; ++i, bits >>= 4)
      name += kHex[bits & 15];
    name += ".tmp";
    file_.reset(createNewFile(name, &exists, err));
    if (file_) {
      path_ = name;
      return true;
    }
  }
  return false;
}

bool TempFile::finish(bool sync, std::string* err) {
  FILE* file = file_.release();
  bool ok = true;
  if (fflush(file) != 0) {
    *err = lastErrorText();
    ok = false;
  } else if (sync) {
    ok = syncFile(file, err);
  }
  if (fclose(file) != 0 && ok) {
    *err = lastErrorText();
    ok = false;
  }
  return ok;
}

bool TempFile::commit(std::string* err) {
  // The data must be on disk before the rename makes it visible under the
  // target's name; otherwise a crash can leave the target empty.
  if (file_ && !finish(true, err)) return false;
  if (!replaceFile(path_, target_, err)) return false;
  path_.clear();  // it is the target now
  return true;
}

bool isTempFileName(const std::string& name) {
  static const char kSuffix[] = ".tmp";
  constexpr size_t kTail = 1 + 8 + sizeof kSuffix - 1;  // ".<8 hex>.tmp"
  if (name.size() <= kTail ||
      name.compare(name.size() - 4, 4, kSuffix) != 0 ||
      name[name.size() - kTail] != '.')
    return false;
  for (size_t i = name.size() - kTail + 1; i < name.size() - 4; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void removeTempFiles(const std::string& folder, bool recursive,
                     std::vector<std::string>* failed) {
  std::vector<DirectoryEntry> entries;
  std::string err;
  if (!listDirectory(folder, &entries, &err)) {
    failed->push_back(folder + ": " + err);
    return;
  }
  for (const DirectoryEntry& entry : entries) {
    const std::string path =
        folder == "." ? entry.name : folder + "/" + entry.name;
    if (entry.isFolder) {
      if (recursive) removeTempFiles(path, true, failed);
    } else if (isTempFileName(entry.name) && !removeFile(path, &err)) {
      failed->push_back(path + ": " + err);
    }
  }
}

bool replaceFileContents(const std::string& path, const std::string& bytes,
                         std::string* err) {
  TempFile temp;
  if (!temp.create(path, err)) return false;
  if (fwrite(bytes.data(), 1, bytes.size(), temp.file()) != bytes.size()) {
    *err = lastErrorText();
    return false;
  }
  return temp.commit(err);
}

}  // namespace launcher
