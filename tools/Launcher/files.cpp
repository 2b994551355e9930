#include "files.h"

#include "platform.h"

namespace launcher {

TempFile::~TempFile() {
  file_.reset();
  std::string ignored;
  if (!path_.empty()) removeFile(path_, &ignored);
}

bool TempFile::create(const std::string& target, std::string* err) {
  target_ = target;
  file_.reset(createTempFile(target + ".", &path_, err));
  return file_ != nullptr;
}

bool TempFile::commit(std::string* err) {
  if (!syncAndClose(file_.release(), err) || !replaceFile(path_, target_, err))
    return false;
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
