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

bool TempFile::create(const std::string& target, std::string* err) {
  static const char kHex[] = "0123456789abcdef";
  std::random_device seed;
  std::mt19937_64 random((std::uint64_t{seed()} << 32) ^ seed());
  target_ = target;
  bool exists = true;
  for (int attempt = 0; exists && attempt < 100; ++attempt) {
    std::string name = target + ".";
    for (std::uint64_t bits = random(), i = 0; i < 8; ++i, bits >>= 4)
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

bool TempFile::commit(std::string* err) {
  // The data must be on disk before the rename makes it visible under the
  // target's name; otherwise a crash can leave the target empty.
  FILE* file = file_.release();
  bool synced = true;
  if (fflush(file) != 0) {
    *err = lastErrorText();
    synced = false;
  } else {
    synced = syncFile(file, err);
  }
  if (fclose(file) != 0 && synced) {
    *err = lastErrorText();
    synced = false;
  }
  if (!synced || !replaceFile(path_, target_, err)) return false;
  path_.clear();  // it is the target now
  return true;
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
