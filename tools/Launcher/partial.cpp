/*
 * Keeps an unfinished download usable across runs by pairing its bytes with a small text file
 * naming the archive they belong to. A caller asks keptBytes() how much is there, passes that
 * count to open(), then appends through write() and copy() until close(). These share one file
 * handle and the count written_, which the watcher, if there is one, hears after each successful
 * append. Bytes whose state does not fit them are discarded rather than continued.
 */
#include "partial.h"

#include <algorithm>
#include <sstream>

#include "files.h"

namespace launcher {
namespace {

constexpr char kStateHeader[] = "launcher-partial-v1";
constexpr std::size_t kLongestState = 4096;

}  // namespace

PartialDownload::PartialDownload(const std::string& path,
                                 DownloadWatcher* watcher)
    : path_(path), watcher_(watcher) {}

// With a total of 1000, a file of 700 bytes gives 700 and one of 1000 gives 1000, but one of 1001
// is discarded. An empty file gives 0 yet keeps its state and identity.
std::uint64_t PartialDownload::keptBytes(ArchiveIdentity* identity) {
  *identity = ArchiveIdentity();
  FileHandle state;
  bool readable = openFile(statePath(), "rb", &state).ok();
  if (readable) {
    char buffer[kLongestState];
    const size_t n = fread(buffer, 1, sizeof buffer, state.get());
    std::istringstream lines(std::string(buffer, n));
    std::string header, total;
    readable = std::getline(lines, header) && header == kStateHeader &&
               std::getline(lines, total) &&
               std::getline(lines, identity->validator);
    char* end = nullptr;
    identity->total = std::strtoull(total.c_str(), &end, 10);
    // An empty line would parse as 0 with `end` on the terminator, so it is tested apart; "12x"
    // stops at the x and is refused.
    readable = readable && !total.empty() && *end == '\0' &&
               !identity->validator.empty();
  }
  // Closed before discard() removes it: Windows removes no open file.
  state.reset();
  FileInfo file;
  if (readable && fileInfo(path_, &file).ok() && file.kind == FileKind::kFile &&
      file.size <= identity->total)
    return file.size;
  // A state read only in part may have filled `identity`, so it is cleared again after this.
  discard();
  *identity = ArchiveIdentity();
  return 0;
}

Status PartialDownload::writeState(const ArchiveIdentity& identity) {
  std::ostringstream text;
  text << kStateHeader << "\n"
       << identity.total << "\n"
       << identity.validator << "\n";
  return replaceFileContents(statePath(), text.str());
}

void PartialDownload::forgetState() { (void)removeFile(statePath()); }

Status PartialDownload::open(std::uint64_t keep) {
  file_.reset();
  if (watcher_) watcher_->begin(path_);
  // "wb" would empty the file, so kept bytes need "r+b".
  Status status = openFile(path_, keep > 0 ? "r+b" : "wb", &file_);
  if (!status.ok()) return status;
  // Each write reaches the file before the watcher hears of it.
  if (setvbuf(file_.get(), nullptr, _IONBF, 0) != 0)
    return Status::failed("the file cannot be left unbuffered");
  // Stays 0 until the size is checked, so a failed open counts no kept bytes.
  written_ = writtenBack_ = 0;
  std::uint64_t size = 0;
  status = sizeOfFile(file_.get(), &size);
  if (!status.ok()) return status;
  // What is written next goes at its end.
  if (size != keep) return Status::failed("the kept download has another size");
  // "r+b" starts at the first byte, where writing would overwrite what was kept. Seeking from the
  // end also spares passing `keep` as a long, which has 32 bits on Windows.
  if (fseek(file_.get(), static_cast<long>(0), SEEK_END) != 0)
    return Status::failed(lastErrorText());
  written_ = writtenBack_ = keep;
  if (watcher_) watcher_->written(written_);
  return Status();
}

Status PartialDownload::write(const char* data, std::size_t size) {
  Status status =
      writeDownloaded(file_.get(), data, size, &written_, &writtenBack_);
  if (status.ok() && watcher_) watcher_->written(written_);
  return status;
}

Status PartialDownload::copy(FILE* from, std::uint64_t offset,
                             std::uint64_t size) {
  Status status = copyFileBytes(from, offset, file_.get(), size);
  if (status.ok()) {
    // Counted only once the whole copy has succeeded.
    written_ += size;
    status = writeBackEvery(file_.get(), written_, &writtenBack_);
  }
  if (status.ok() && watcher_) watcher_->written(written_);
  return status;
}

Status PartialDownload::close() {
  // Released first, since fclose() ends the stream even when it fails; a second close() then finds
  // nothing and succeeds.
  FILE* file = file_.release();
  if (!file) return Status();
  Status status;
  if (fflush(file) != 0) status = Status::failed(lastErrorText());
  // Closes after a failed flush too, but the first error is the one reported.
  if (fclose(file) != 0 && status.ok())
    status = Status::failed(lastErrorText());
  return status;
}

void PartialDownload::discard() {
  if (watcher_) watcher_->stop();
  (void)close();
  // The state first: it never outlives the download, even when cut off.
  (void)removeFile(statePath());
  (void)removeFile(path_);
}

Status removeStrayState(const std::string& path) {
  FileInfo download;
  Status status = fileInfo(path, &download);
  // When the lookup itself fails the state stays, as the download may still be there.
  if (!status.ok() || download.kind == FileKind::kFile) return status;
  return removeFile(PartialDownload::statePathOf(path));
}

}  // namespace launcher
