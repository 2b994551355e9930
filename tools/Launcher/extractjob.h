// What staging's planning (extractplan.h) makes and its workers
// (extractworkers.h) run: the archive they read, each file entry as a job,
// and the pieces of work, whole entries or segments of one, as tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "change.h"
#include "extract.h"
#include "filerecord.h"
#include "files.h"
#include "platform.h"
#include "segments.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

// The archive being staged, open for the workers' positioned reads, with
// its index.
class ExtractSource {
 public:
  // Opens the archive at `path` with its index: the one the download read,
  // when options.archiveIndex hands one over (it is taken), else read from
  // the file. Entries that overlap, or reach into the directory, are a
  // damaged archive, wherever its index was read. Behind a download
  // (options.arrival), size() is what the file will have.
  Status open(const std::string& path, const StageOptions& options);
  // The segment tables of version 2 (segments.h), when the index came
  // without them: read from the file, behind a download once their bytes
  // are there (they come last, before the directory). Tables that cannot be
  // read or do not check, or a download that ends first, leave their
  // entries to be inflated as one stream each, as an archive without them.
  void readSegmentTables(Arrival* arrival);

  FILE* file() const { return archive_.get(); }
  std::uint64_t size() const { return archiveSize_; }
  const ArchiveIndex& index() const { return index_; }

 private:
  FileHandle archive_;
  std::uint64_t archiveSize_ = 0;
  ArchiveIndex index_;
};

// Where a file entry goes: a new file under a temporary name beside its
// target, or, on a first install, the target itself. Removed again unless
// released as a change.
class ExtractOutput {
 public:
  ExtractOutput() = default;
  ExtractOutput(const ExtractOutput&) = delete;
  ExtractOutput& operator=(const ExtractOutput&) = delete;
  ~ExtractOutput();

  // Creates the file for `target`: `direct`, the target itself when
  // nothing is there, else a temporary file beside it.
  Status create(const std::string& target, bool direct);
  FILE* file() const { return direct_ ? direct_.get() : temp_.file(); }
  const std::string& path() const {
    return directPath_.empty() ? temp_.path() : directPath_;
  }
  // Flushes and closes the file (a temporary one is synced later).
  Status finish();
  // Keeps the file: the change that puts it in place (kCreate, or kReplace
  // of the temporary file named by *bits) will own it.
  Change::Kind keep(std::uint64_t* bits);

 private:
  TempFile temp_;
  FileHandle direct_;
  std::string directPath_;
};

// The installed file of a segmented entry that may hold segments of it:
// the installed archive's entry of its name, another than the new one, has
// a table of version 2 with segments alike (the id, the length and the
// CRC-32), which are copied from the file instead of inflated once the file
// is found to hold that entry. Told by the first of the entry's segments
// that runs; the others wait for it.
struct InstalledSegments {
  // Per segment of the new entry: where a segment alike starts in the
  // installed file, or kNotInstalled.
  static constexpr std::uint64_t kNotInstalled = ~std::uint64_t{0};
  std::vector<std::uint64_t> from;
  // The installed entry, and the stamp of its file when the record of the
  // installed files vouches for it.
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool vouched = false;
  FileStamp stamp;

  // What the file holds: the installed entry (`file` is open then, for the
  // copies), the new one already (it is left as it is), or neither.
  enum class Holds { kUntold, kInstalled, kNew, kNeither };
  std::mutex mutex;  // guards what follows
  Holds holds = Holds::kUntold;
  FileHandle file;
};

// What a segmented entry's segments share: its output, made while
// planning, and how many are yet to be done.
struct ExtractSegments {
  SegmentTable table;
  ExtractOutput output;
  std::uint64_t dataOffset = 0;
  std::atomic<size_t> left{0};
  std::unique_ptr<InstalledSegments> installed;  // null: all inflated

  // Whether the segment is copied from the installed file, when it holds
  // the installed entry.
  bool copies(size_t segment) const {
    return installed &&
           installed->from[segment] != InstalledSegments::kNotInstalled;
  }
};

// One file entry of the archive and, once done, what it leaves. Lean: an
// archive may hold tens of thousands.
struct ExtractJob {
  size_t index = 0;
  std::string path;
  bool direct = false;      // may be created under its final name
  bool superseded = false;  // a later entry of its name is what stays
  // What the file system said of its file, of the entry's size, once
  // written or checked, for the record of the installed files; not recorded
  // unless `stamped`. Until the job runs: what the record of the installed
  // files vouches for, when `stamped` and `trusted`.
  bool stamped = false, trusted = false;
  std::int64_t modified = 0;
  std::uint64_t inode = 0, device = 0;
  std::unique_ptr<ExtractSegments> segments;
  // The result, made a change once all are done.
  Change::Kind result = Change::Kind::kMakeFolder;  // kMakeFolder: none
  unsigned oldMode = 0;                             // kSetBits
  std::uint64_t tempBits = 0;                       // kReplace

  void stamp(const FileStamp& stamp, bool isTrusted) {
    stamped = true;
    trusted = isTrusted;
    modified = stamp.modified;
    inode = stamp.inode;
    device = stamp.device;
  }
};

// One piece of work: a whole entry, or one segment of one.
struct ExtractTask {
  ExtractJob* job;
  size_t segment;  // kWholeEntry for the whole entry
  std::uint64_t size;
  // How many files of its folder come before it (or its segment number):
  // of tasks of one size, the workers take those of different folders at
  // once, not each other's turn at one folder's lock in the file system.
  size_t rank;
};
constexpr size_t kWholeEntry = static_cast<size_t>(-1);

// What planning leaves for the workers and the console.
struct ExtractPlan {
  std::vector<ExtractJob> jobs;  // in archive order, never moved
  std::vector<ExtractTask> tasks;
  std::vector<char> done;                 // per entry: its turn may come
  std::map<size_t, std::string> skipped;  // entry: its line
};

}  // namespace launcher
