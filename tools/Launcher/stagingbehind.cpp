/*
 * Runs stageArchive on a thread of its own, with its printing held back until the caller decides.
 * start takes over the indexes and returns the Arrival that the caller and the thread share. After
 * it, finish lets the printing through, waits and returns the result, while cancel drops the
 * printing, stops the arrival, waits and destroys the staged release. The output buffer's mutex
 * orders the thread's writes against show and drop.
 */
#include "stagingbehind.h"

#include <mutex>
#include <streambuf>
#include <system_error>
#include <utility>

namespace launcher {

// What staging behind a download prints: held until shown, then passed on
// as it comes.
class StagingBehind::HeldOutput final : public std::streambuf {
 public:
  explicit HeldOutput(std::ostream& to) : to_(to) {}

  // Passes on what was held, and from now on everything as it comes.
  void show() {
    std::lock_guard<std::mutex> lock(mutex_);
    to_ << held_ << std::flush;
    held_.clear();
    shown_ = true;
  }
  // Drops what was held, and from now on everything.
  void drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    dropped_ = true;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    // Must be called without the lock: xsputn takes the mutex itself, and it is not recursive.
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropped text counts as written, since a short count would set the stream's badbit. This test
    // comes first, so a drop outweighs a show.
    if (dropped_) return size;
    if (shown_)
      to_.write(data, size);
    else
      held_.append(data, static_cast<size_t>(size));
    return size;
  }
  int sync() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shown_ && !dropped_) to_.flush();
    return 0;
  }

 private:
  std::ostream& to_;
  std::mutex mutex_;
  std::string held_;
  bool shown_ = false, dropped_ = false;
};

StagingBehind::StagingBehind(std::ostream& out)
    : staged_(std::make_unique<StagedRelease>()),
      held_(std::make_unique<HeldOutput>(out)),
      heldStream_(std::make_unique<std::ostream>(held_.get())) {}

// A std::thread destroyed while still joinable ends the program, so the destructor has to join.
StagingBehind::~StagingBehind() { cancel(); }

Arrival* StagingBehind::start(const std::string& archivePath,
                              const std::string& clientDir,
                              const std::string& installedArchivePath,
                              ArchiveIndex* index,
                              std::optional<ArchiveIndex>* installed,
                              std::uint64_t total,
                              const StageOptions& options) {
  // thread_ stays set after a join, so once a thread has started, this object takes no second
  // start.
  if (thread_) return nullptr;
  // Moved into members because the thread reads them through pointers, possibly after the caller's
  // own are gone.
  index_ = std::move(*index);
  installed_ = std::move(*installed);
  arrival_ = std::make_unique<Arrival>(total);
  StageOptions behind = options;
  behind.archiveIndex = &index_;
  behind.installedIndex = installed_ ? &*installed_ : nullptr;
  behind.arrival = arrival_.get();
  try {
    thread_ = std::make_unique<std::thread>(
        [this, archivePath, clientDir, installedArchivePath, behind] {
          // Written without a lock; finish reads it only after the join, which makes the write
          // visible.
          result_ = stageArchive(archivePath, clientDir, installedArchivePath,
                                 *heldStream_, staged_.get(), behind);
        });
  } catch (const std::system_error&) {
    // Staged after the download, then, from what it read.
    *index = std::move(index_);
    *installed = std::move(installed_);
    arrival_.reset();
    return nullptr;
  }
  return arrival_.get();
}

Status StagingBehind::finish() {
  // Shown before the join, so that lines appear while the staging is still being waited for.
  held_->show();
  if (thread_ && thread_->joinable()) thread_->join();
  return result_;
}

void StagingBehind::cancel() {
  held_->drop();
  if (arrival_) arrival_->stop();
  if (thread_ && thread_->joinable()) thread_->join();
  // Only after the join, as the thread works on this object through a bare pointer. Another
  // cancel, such as the destructor's, finds it null and does nothing.
  staged_.reset();  // undoes what it staged
}

}  // namespace launcher
