#include "digestwatcher.h"

#include <algorithm>

namespace launcher {

DigestWatcher::~DigestWatcher() { stop(); }

void DigestWatcher::begin() {
  stop();
  digest_ = std::make_unique<ArchiveDigest>();
  done_ = false;
  block_.clear();
  hasher_ = std::thread([this] { hash(); });
}

void DigestWatcher::add(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::min(size, kBlockSize - block_.size());
    block_.insert(block_.end(), data, data + n);
    data += n;
    size -= n;
    if (block_.size() == kBlockSize) {
      hand(std::move(block_));
      block_ = std::vector<char>();
      block_.reserve(kBlockSize);
    }
  }
}

Status DigestWatcher::finish(std::uint64_t* length, Sha512Digest* treeDigest,
                             std::string* comment) {
  if (!block_.empty()) hand(std::move(block_));
  block_ = std::vector<char>();
  stop();
  return digest_->finish(length, treeDigest, comment);
}

void DigestWatcher::hand(std::vector<char> block) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return blocks_.size() < kMostBlocks; });
  blocks_.push_back(std::move(block));
  changed_.notify_all();
}

void DigestWatcher::hash() {
  for (;;) {
    std::vector<char> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !blocks_.empty() || done_; });
      if (blocks_.empty()) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
      changed_.notify_all();
    }
    digest_->update(block.data(), block.size());
  }
}

// Lets the thread hash what it was given, and ends it.
void DigestWatcher::stop() {
  if (!hasher_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  hasher_.join();
}

}  // namespace launcher
