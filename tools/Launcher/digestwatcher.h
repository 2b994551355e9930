// The digests that a release's signature covers (signature.h: the length
// before the comment and the tree digest of its slices), computed as the
// archive arrives, so that checking it takes no second pass over the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signature.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

// Hashes what a download writes, on a thread of its own: the download waits
// for it only when it is kMostBlocks blocks ahead, on a line faster than one
// core's SHA-512. Each begin() starts over, as a download that starts over
// writes the archive again from its first byte.
class DigestWatcher : public DownloadWatcher {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  static constexpr std::size_t kMostBlocks = 8;  // waiting to be hashed

  DigestWatcher() = default;
  DigestWatcher(const DigestWatcher&) = delete;
  DigestWatcher& operator=(const DigestWatcher&) = delete;
  ~DigestWatcher() override;

  void begin() override;
  void add(const char* data, std::size_t size) override;

  // Hashes what is left, ends the thread, and gives what
  // ArchiveDigest::finish gives for every byte added since the last
  // begin(), which must have been called.
  Status finish(std::uint64_t* length, Sha512Digest* treeDigest,
                std::string* comment);

 private:
  void hand(std::vector<char> block);
  void hash();
  void stop();

  std::unique_ptr<ArchiveDigest> digest_;
  std::vector<char> block_;  // filling, not handed to the thread yet
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> blocks_;
  bool done_ = false;
  std::thread hasher_;
};

}  // namespace launcher
