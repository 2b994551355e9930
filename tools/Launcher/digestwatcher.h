// The digest that a release's signature covers, hashed on every core as the
// archive arrives, so that checking it ends within a slice's time after the
// last byte.
//
// The digest: the covered bytes are every byte of client.zip before its
// comment (the end record's comment length field included), `length` bytes.
// They are cut in slices of kSliceSize bytes, slice k covering
// [k * kSliceSize, min((k + 1) * kSliceSize, length)); each slice's SHA-512
// is taken, and the tree digest is the SHA-512 of those slice digests, in
// order, one after the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signature.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

// Watches a download as it writes its file, which it does strictly in order,
// and hands each slice that is complete to one of its worker threads, which
// reads it back from the file (the page cache, in small chunks) and hashes
// it. It never holds the archive's bytes itself: its memory is a chunk per
// worker, whatever the pieces, and bytes that the OS copies into the file
// are hashed like the downloaded ones. A slice is handed over only once no
// comment can reach into it, so none is hashed twice.
class DigestWatcher : public DownloadWatcher {
 public:
  static constexpr std::size_t kSliceSize = kSignatureSliceSize;
  static constexpr std::size_t kReadChunk = 32 * 1024;  // per worker
  static constexpr unsigned kMostWorkers = 16;

  // Hashes on `workers` threads (0: one per processor, at most
  // kMostWorkers).
  explicit DigestWatcher(unsigned workers = 0);
  DigestWatcher(const DigestWatcher&) = delete;
  DigestWatcher& operator=(const DigestWatcher&) = delete;
  ~DigestWatcher() override;

  // Starts over on `path`, from its first byte: what was hashed before is
  // forgotten (a download that starts over writes the archive again), but
  // for the slices known for that path (knowSlices).
  void begin(const std::string& path) override;
  // The first `digests.size()` slices of the file at `path`, whenever it is
  // begun on, are those: not read, not hashed again. Only slices that are
  // whole and lie before any comment may be given (those of an archive
  // whose bytes the file keeps when more are added after them).
  void knowSlices(const std::string& path, std::vector<Sha512Digest> digests);
  // Once finish() succeeded: the digests of the whole slices, those that
  // ended before the covered length did.
  std::vector<Sha512Digest> wholeSlices() const;
  // The first `size` bytes of the file are written and can be read back.
  void written(std::uint64_t size) override;
  // Nothing more is written: the workers stop, so that the file may be
  // removed (finish() then fails).
  void stop() override;

  // Waits for the slices handed over, finds the archive's comment (the end
  // record whose comment reaches exactly to the end of what was written),
  // hashes what is left, and gives the covered length, the tree digest and
  // the comment. Refused with "it is not a ZIP archive (no end of central
  // directory record)" when there is no such record; failed, with the path
  // and the OS's text, when a slice or the end cannot be read, and when
  // begin() was not called or stop() was. The watcher is spent afterwards.
  Status finish(std::uint64_t* length, Sha512Digest* treeDigest,
                std::string* comment);

 private:
  void work();
  Status hashSlice(std::uint64_t first, std::uint64_t end,
                   std::vector<char>* buffer, Sha512Digest* digest) const;
  // Waits until every slice handed over is hashed; gives the first failure
  // and how far the file is written.
  Status waitForSlices(std::uint64_t* written);
  void handReady();
  void join();

  const unsigned workers_;
  std::string path_;  // "" before begin() and after stop()
  std::mutex mutex_;
  // Each waiter on its own, so that a slice wakes one worker, and a worker
  // only finish().
  std::condition_variable sliceHanded_, sliceHashed_;
  std::uint64_t written_ = 0;
  // The covered length once finish() knows it; until then, slices are
  // whole.
  std::uint64_t limit_ = UINT64_MAX;
  std::size_t handed_ = 0;             // slices [0, handed_) are handed over,
  std::size_t taken_ = 0;              // [0, taken_) taken by a worker,
  std::size_t finished_ = 0;           // and this many of those hashed
  std::vector<Sha512Digest> digests_;  // by slice
  std::uint64_t covered_ = 0;          // once finished
  std::string knownPath_;
  std::vector<Sha512Digest> known_;  // of knownPath_'s first slices
  Status error_;                     // the first slice that failed
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace launcher
