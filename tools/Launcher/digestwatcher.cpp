/*
 * Hashes a growing file in slices on worker threads, then hashes the slice digests, in slice
 * order, into one. After begin(), each call of written() raises the known length, handReady()
 * turns it into a count of slices, and work() takes those in ascending order. The counters
 * handed_, taken_ and finished_, guarded by the mutex, carry the slices between the threads.
 * finish() drains them, finds where the comment starts, sets limit_ to release the remaining
 * slices, and drains again.
 */
#include "digestwatcher.h"

#include <algorithm>

#include "platform.h"
#include "release.h"
#include "zipreader.h"

namespace launcher {
namespace {

// At least one worker results even from a processor count of 0, since without one finish() would
// wait forever for its slices.
unsigned workerCount(unsigned asked) {
  if (asked == 0) asked = processorCount();
  return std::clamp(asked, 1u, DigestWatcher::kMostWorkers);
}

// Rounds up, so a partial last slice counts: kSliceSize + 1 bytes make 2 slices, 0 bytes make
// none.
std::size_t slicesOf(std::uint64_t length) {
  return static_cast<std::size_t>((length + DigestWatcher::kSliceSize - 1) /
                                  DigestWatcher::kSliceSize);
}

Status failedRead(Status status, const std::string& path) {
  return status.within("Failed to read file " + printable(path));
}

// Reads the end of the `written` bytes at `path` and finds the end record
// the unpacking reads: its comment must be the last bytes, or some would not
// be covered.
Status readEnd(const std::string& path, std::uint64_t written,
               std::uint64_t* covered, std::string* comment) {
  FileHandle file;
  Status status = openFile(path, "rb", &file);
  const std::size_t tailSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(written, kZipEndWindow));
  std::string tail(tailSize, '\0');
  std::size_t got = 0;
  if (status.ok())
    status = readAt(file.get(), written - tailSize, &tail[0], tailSize, &got);
  if (status.ok() && got != tailSize)
    status = Status::failed("the file is shorter than was written");
  if (!status.ok()) return failedRead(status, path);
  // An offset within the tail, not the file: with 5000 bytes written, a tail of 1000 and a comment
  // at 900, 4000 + 900 = 4900 bytes are covered.
  std::size_t commentStart = 0;
  status = findSignedComment(tail, &commentStart);
  if (!status.ok()) return status;
  *covered = written - tailSize + commentStart;
  comment->assign(tail, commentStart, std::string::npos);
  return Status();
}

}  // namespace

DigestWatcher::DigestWatcher(unsigned workers)
    : workers_(workerCount(workers)) {}

DigestWatcher::~DigestWatcher() { join(); }

void DigestWatcher::begin(const std::string& path) {
  // Earlier workers must be gone first, as the fields below are reset without the mutex.
  join();
  path_ = path;
  written_ = 0;
  limit_ = UINT64_MAX;
  handed_ = taken_ = finished_ = 0;
  digests_.clear();
  // Starting all three counters past the known slices keeps workers from taking them, and
  // handReady() adds nothing until the file outgrows them.
  if (path == knownPath_) {
    digests_ = known_;
    handed_ = taken_ = finished_ = digests_.size();
  }
  error_ = Status();
  for (unsigned i = 0; i < workers_; ++i)
    threads_.emplace_back([this] { work(); });
}

void DigestWatcher::knowSlices(const std::string& path,
                               std::vector<Sha512Digest> digests) {
  knownPath_ = path;
  known_ = std::move(digests);
}

std::vector<Sha512Digest> DigestWatcher::wholeSlices() const {
  // Rounds down to leave out a slice cut short by the comment: 2.5 slices covered give 2 digests.
  const std::size_t whole = static_cast<std::size_t>(covered_ / kSliceSize);
  return std::vector<Sha512Digest>(
      digests_.begin(), digests_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                               whole, digests_.size())));
}

void DigestWatcher::written(std::uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_ = size;
  handReady();
}

void DigestWatcher::stop() {
  join();
  path_.clear();
}

Status DigestWatcher::finish(std::uint64_t* length, Sha512Digest* treeDigest,
                             std::string* comment) {
  if (path_.empty()) return Status::failed("the download was not watched");
  // A slice that failed tells more than the end read from the same file.
  std::uint64_t written = 0;
  Status status = waitForSlices(&written);
  std::uint64_t covered = 0;
  std::string end;
  if (status.ok()) status = readEnd(path_, written, &covered, &end);
  if (status.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 2.5 slices covered, this raises the count to 3, and the third slice ends at limit_
    // instead of at its full size.
    limit_ = covered;
    handReady();
  }
  if (status.ok()) status = waitForSlices(&written);
  join();
  path_.clear();
  if (!status.ok()) return status;
  Sha512 tree;
  for (const Sha512Digest& digest : digests_)
    tree.update(digest.data(), digest.size());
  *length = covered_ = covered;
  *treeDigest = tree.finish();
  *comment = std::move(end);
  return Status();
}

Status DigestWatcher::waitForSlices(std::uint64_t* written) {
  std::unique_lock<std::mutex> lock(mutex_);
  sliceHashed_.wait(lock, [this] { return finished_ == handed_; });
  *written = written_;
  return error_;
}

void DigestWatcher::work() {
  std::vector<char> buffer(kReadChunk);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    sliceHanded_.wait(lock, [this] { return stopping_ || taken_ < handed_; });
    if (stopping_) return;
    const std::size_t slice = taken_++;
    const std::uint64_t first = std::uint64_t{slice} * kSliceSize;
    // Until finish() sets limit_, it is UINT64_MAX and the slice keeps its full size.
    const std::uint64_t end = std::min(first + kSliceSize, limit_);
    lock.unlock();
    Sha512Digest digest;
    Status status = hashSlice(first, end, &buffer, &digest);
    lock.lock();
    // Stored by index under the mutex, because handReady() may have resized digests_, moving its
    // storage, while this slice was hashed.
    digests_[slice] = digest;
    if (!status.ok() && error_.ok()) error_ = status;
    // Failed slices count too, or waitForSlices() would never wake.
    ++finished_;
    if (finished_ == handed_) sliceHashed_.notify_one();
  }
}

// Opened for each slice, so that no handle is left on the file between
// slices: Windows removes or renames no file that is open.
Status DigestWatcher::hashSlice(std::uint64_t first, std::uint64_t end,
                                std::vector<char>* buffer,
                                Sha512Digest* digest) const {
  FileHandle file;
  Status status = openFile(path_, "rb", &file);
  Sha512 hash;
  for (std::uint64_t at = first; status.ok() && at < end;) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer->size(), end - at));
    std::size_t got = 0;
    status = readAt(file.get(), at, buffer->data(), want, &got);
    if (status.ok() && got != want)
      status = Status::failed("the file is shorter than was written");
    if (status.ok()) hash.update(buffer->data(), got);
    at += got;
  }
  if (!status.ok()) return failedRead(status, path_);
  *digest = hash.finish();
  return Status();
}

// A slice is handed over once it is whole and no comment can reach into
// it: the covered bytes end at most kZipLongestComment bytes before the end
// of the archive. Called with the mutex held.
void DigestWatcher::handReady() {
  std::size_t ready = 0;
  // Before the limit is known, kZipLongestComment plus 2.5 slices written makes 2 ready. The
  // strict comparison below also keeps the unsigned subtraction from wrapping.
  if (limit_ != UINT64_MAX) {
    ready = slicesOf(limit_);
  } else if (written_ > kZipLongestComment) {
    ready =
        static_cast<std::size_t>((written_ - kZipLongestComment) / kSliceSize);
  }
  if (ready <= handed_) return;
  const std::size_t count = ready - handed_;
  handed_ = ready;
  digests_.resize(handed_);
  if (count == 1) {
    sliceHanded_.notify_one();
  } else {
    sliceHanded_.notify_all();
  }
}

// Lets the workers end the slices they hash, and ends them.
void DigestWatcher::join() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    sliceHanded_.notify_all();
  }
  // Joined with the mutex released, since a worker needs it to see stopping_ and return.
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Cleared so that the workers of a later begin() do not quit at once.
  stopping_ = false;
}

}  // namespace launcher
