#include "extract.h"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "files.h"
#include "platform.h"
#include "progress.h"
#include "release.h"
#include "segments.h"
#include "zipreader.h"

namespace launcher {
namespace {

// A large file's writeback is started every this many bytes as it is
// written, so that the sync at the end finds little left.
constexpr std::uint64_t kWritebackChunk = 4 << 20;
// An entry of this many compressed bytes or more, inflated as one stream,
// is checked and written by a second thread (WriteBehind).
constexpr std::uint64_t kWriteBehindAbove = 16 << 20;

// CRC-32 as zlib counts it (0 to begin with), by libdeflate, which takes
// it about three times as fast.
std::uint32_t crcOf(std::uint32_t crc, const unsigned char* data, size_t size) {
  return libdeflate_crc32(crc, data, size);
}

// What the installed release's archive lists below its top folder: its
// files with their size and CRC-32, and its folders (named with a final
// "/", whether the archive has an entry for them or not).
struct KeptEntry {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool hasCrc = false;
  bool inNew = false;  // the new release has something of that name
};
using KeptListing = std::map<std::string, KeptEntry>;
// Folders, with a final "/", and whether the new release has them too.
using KeptFolders = std::map<std::string, bool>;

// Every folder on the way to `rest` (a path below the top folder), each
// with a final "/", and `rest` itself when it is a folder.
template <typename Visit>
void forFoldersOf(const std::string& rest, Visit visit) {
  for (size_t slash = rest.find('/'); slash != std::string::npos;
       slash = rest.find('/', slash + 1))
    if (slash > 0) visit(rest.substr(0, slash + 1));
}

void listKeptArchive(const std::string& path, KeptListing* files,
                     KeptFolders* folders) {
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  // None, or nothing that can be relied on.
  if (!readArchiveIndex(path, &file, &size, &index).ok()) return;
  TopFolder top;
  for (const ArchiveEntry& archived : index.entries) {
    std::string rest;
    if (top.place(index.name(archived), &rest) != TopFolder::Place::kInside ||
        rest.empty())
      continue;
    forFoldersOf(rest, [folders](const std::string& folder) {
      folders->emplace(folder, false);
    });
    if (rest.back() == '/') continue;
    KeptEntry& entry = (*files)[rest];
    entry.size = archived.size;
    entry.hasCrc = true;
    entry.crc = archived.crc;
  }
}

}  // namespace

unsigned defaultWorkerCount() {
  unsigned threads = processorCount();
  if (threads == 0) threads = std::thread::hardware_concurrency();
  return std::clamp(threads, 1u, kMaxWorkers);
}

namespace {

// Where a file entry goes: a new file under a temporary name beside its
// target, or, on a first install, the target itself. Removed again unless
// released as a change.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    direct_.reset();
    if (!directPath_.empty()) (void)removeFile(directPath_);
  }

  Status create(const std::string& target, bool direct) {
    if (direct) {
      Status status = createNewFile(target, 0666, &direct_);
      if (status.ok()) {
        directPath_ = target;
        return status;
      }
      // Something is there after all: the usual way, which reports it
      // when the file is put in place.
      if (status.kind() != Status::Kind::kExists) return status;
    }
    return temp_.create(target);
  }
  FILE* file() const { return direct_ ? direct_.get() : temp_.file(); }
  Status finish() {
    if (!direct_) return temp_.finish(Durability::kSyncLater);
    FILE* file = direct_.release();
    Status status;
    if (fflush(file) != 0) status = Status::failed(lastErrorText());
    if (fclose(file) != 0 && status.ok())
      status = Status::failed(lastErrorText());
    return status;
  }
  // Keeps the file: the change that puts it in place (kCreate, or kReplace
  // of the temporary file named by *bits) will own it.
  Change::Kind keep(std::uint64_t* bits) {
    if (!directPath_.empty()) {
      directPath_.clear();
      return Change::Kind::kCreate;
    }
    *bits = temp_.bits();
    temp_.release();
    return Change::Kind::kReplace;
  }

 private:
  TempFile temp_;
  FileHandle direct_;
  std::string directPath_;
};

// The buffers a worker carries its entries through, left uninitialised:
// only the pages an entry needs become resident.
struct Buffer {
  std::unique_ptr<unsigned char[]> bytes{new unsigned char[kCopyBufferSize]};
  unsigned char* data() const { return bytes.get(); }
  static constexpr size_t size() { return kCopyBufferSize; }
};
// Takes the CRC-32 of the pieces that a worker inflates and writes them, on
// a thread of its own: a large entry inflated as one stream keeps two cores
// busy, one inflating, the other checking and writing.
class WriteBehind {
 public:
  using Write =
      std::function<Status(std::uint64_t, const unsigned char*, size_t)>;
  // None when no thread can be had: the worker then does it all.
  static std::unique_ptr<WriteBehind> start(Write write) {
    std::unique_ptr<WriteBehind> behind(new WriteBehind(std::move(write)));
    try {
      behind->thread_ = std::thread([raw = behind.get()] { raw->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return behind;
  }
  ~WriteBehind() { (void)finish(nullptr); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The buffer to inflate into next; waits while every one is in flight.
  unsigned char* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return filled_ < kPieces; });
    return pieces_[next_].buffer.data();
  }
  // Hands on the buffer that take() gave, its first `size` bytes filled,
  // for `offset` of the file. Fails with the first write's failure.
  Status give(size_t size, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.ok()) return failure_;
    if (size == 0) return Status();
    pieces_[next_].size = size;
    pieces_[next_].offset = offset;
    next_ = (next_ + 1) % kPieces;
    ++filled_;
    changed_.notify_all();
    return Status();
  }
  // Waits until everything given is written: the CRC-32 of it all.
  Status finish(std::uint32_t* crc) {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
      }
      thread_.join();
    }
    if (crc) *crc = crc_;
    return failure_;
  }

 private:
  explicit WriteBehind(Write write) : write_(std::move(write)) {}
  void run() {
    size_t head = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return filled_ > 0 || closing_; });
      if (filled_ == 0) return;  // closing, and all written
      const bool failed = !failure_.ok();
      lock.unlock();
      const Piece& piece = pieces_[head];
      Status status;
      if (!failed) {
        crc_ = crcOf(crc_, piece.buffer.data(), piece.size);
        status = write_(piece.offset, piece.buffer.data(), piece.size);
      }
      lock.lock();
      if (!status.ok()) failure_ = status;
      head = (head + 1) % kPieces;
      --filled_;
      changed_.notify_all();
    }
  }

  struct Piece {
    Buffer buffer;
    size_t size = 0;
    std::uint64_t offset = 0;
  };
  static constexpr size_t kPieces = 4;
  const Write write_;
  Piece pieces_[kPieces];
  size_t next_ = 0;        // the inflating thread's
  std::uint32_t crc_ = 0;  // the writing thread's
  std::mutex mutex_;       // guards what follows
  std::condition_variable changed_;
  size_t filled_ = 0;  // given and not yet written
  bool closing_ = false;
  Status failure_;
  std::thread thread_;
};

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
  }
};

struct WorkerState {
  Buffer in, out;
  z_stream stream = {};
  bool streamReady = false;
  // For entries whose data and content fit the buffers (none when it
  // cannot be had: zlib's stream inflates those too).
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> whole{
      libdeflate_alloc_decompressor()};
  WorkerState() = default;
  ~WorkerState() {
    if (streamReady) inflateEnd(&stream);
  }
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;
};

// What a segmented entry's segments share: its output, made while
// planning, and what each segment found.
struct Segments {
  SegmentTable table;
  Output output;
  std::uint64_t dataOffset = 0;
  std::vector<std::uint32_t> crcs;
  std::atomic<size_t> left{0};
};

// One file entry of the archive and, once done, what it leaves. Lean: an
// archive may hold tens of thousands.
struct Job {
  size_t index = 0;
  std::string path;
  bool direct = false;      // may be created under its final name
  bool superseded = false;  // a later entry of its name is what stays
  std::unique_ptr<Segments> segments;
  // The result, made a change once all are done.
  Change::Kind result = Change::Kind::kMakeFolder;  // kMakeFolder: none
  std::uint64_t tempBits = 0;                       // kReplace
  unsigned oldMode = 0;                             // kSetBits
};

// One piece of work: a whole entry, or one segment of one.
struct Task {
  Job* job;
  size_t segment;  // kWhole for the whole entry
  std::uint64_t size;
  // How many files of its folder come before it (or its segment number):
  // of tasks of one size, the workers take those of different folders at
  // once, not each other's turn at one folder's lock in the file system.
  size_t rank;
};
constexpr size_t kWhole = static_cast<size_t>(-1);

}  // namespace

class Extraction {
 public:
  Extraction(const std::string& clientDir, std::ostream& out,
             StagedRelease* staged, const StageOptions& options)
      : clientDir_(clientDir),
        out_(out),
        staged_(staged),
        options_(options),
        progress_(out, "Extracting files") {}

  Status run(const std::string& archivePath,
             const std::string& keptArchivePath);

 private:
  // Planning, in this thread, in archive order.
  Status plan(size_t* failedAt, bool* figureShown);
  Status planFile(size_t index, const std::string& path, bool direct);
  Status makeFolders(const std::string& path);
  void removeDropped();
  void markInNew(const std::string& rest);
  void stageResults();

  // The workers.
  void work();
  Status runTask(const Task& task, WorkerState* state);
  Status runWhole(Job* job, WorkerState* state);
  Status runSegment(Job* job, size_t segment, WorkerState* state);
  Status finishSegmented(Job* job);
  Status finishOutput(Job* job, Output* output);
  bool holdsEntry(const Job& job, WorkerState* state);
  Status inflateRange(const Job* job, std::uint64_t from, std::uint64_t length,
                      std::uint64_t limit, WorkerState* state, Output* output,
                      std::uint64_t outputOffset, std::uint64_t* produced,
                      std::uint32_t* crc, bool* writeFailed);
  Status copyRange(const Job* job, std::uint64_t from, std::uint64_t length,
                   std::uint64_t limit, WorkerState* state, Output* output,
                   std::uint64_t* produced, std::uint32_t* crc,
                   bool* writeFailed);
  Status put(Output* output, std::uint64_t offset, const unsigned char* data,
             size_t size, std::uint64_t* writtenBack);
  void jobDone(Job* job);
  void fail(const Task& task, const Status& status);
  // Whether the job's entry comes after one that failed: then it is given up.
  bool stopped(const Job& job) const {
    return job.index > stopAt_.load(std::memory_order_relaxed);
  }

  // The console, in this thread.
  void show(size_t index);
  void showDone();

  const std::string& clientDir_;
  std::ostream& out_;
  StagedRelease* staged_;
  const StageOptions options_;
  ProgressLine progress_;
  FileHandle archive_;
  std::uint64_t archiveSize_ = 0;
  ArchiveIndex index_;
  const std::vector<ArchiveEntry>& entries_ = index_.entries;
  std::set<std::string> madeFolders_;
  TopFolder top_;
  KeptListing keptFiles_;
  KeptFolders keptFolders_;
  std::vector<Job> jobs_;                  // in archive order, never moved
  std::map<size_t, std::string> skipped_;  // entry: its line
  std::map<std::string, size_t> filesIn_;  // per folder, while planning
  std::vector<Task> tasks_;                // largest first
  std::atomic<size_t> nextTask_{0};
  // The first entry in the archive that failed so far: the workers give up
  // every entry after it at once, and finish those before it, which may
  // fail in their turn. So the failure told is always the same one, however
  // many workers there are.
  std::atomic<size_t> stopAt_{static_cast<size_t>(-1)};
  size_t shownUpTo_ = 0;  // entries before it are on the console

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<char> done_;  // per entry: its turn may come
  bool failed_ = false;
  size_t failedAt_ = 0, failedSegment_ = 0;
  Status failure_;
  unsigned working_ = 0;
};

// Creates every folder on the way to `path` that is not there yet: all its
// components when it ends in "/", all but the last otherwise. Each one made
// is a change, so that it goes again if the update does not complete.
Status Extraction::makeFolders(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash == 0 || path[slash - 1] == '/') continue;  // "//" or root
    std::string dir = path.substr(0, slash);
    if (madeFolders_.count(dir)) continue;
    FileInfo info;
    Status status = fileInfo(dir, &info);
    if (status.ok() && info.kind == FileKind::kMissing) {
      status = createDirectory(dir);
      if (status.ok())
        staged_->changes.push_back(Change{Change::Kind::kMakeFolder, dir});
    } else if (status.ok() && info.kind != FileKind::kFolder) {
      status = createDirectory(dir);  // fails with the OS's own reason
    }
    if (!status.ok())
      return status.within("Failed to create directory " + printable(dir) +
                           "/");
    madeFolders_.insert(dir);
  }
  return Status();
}

// Files and folders of the installed release that this one no longer has,
// removed before the new files are put in place; folders deepest first,
// after the files in them.
void Extraction::removeDropped() {
  for (const auto& [rest, entry] : keptFiles_) {
    if (entry.inNew) continue;
    Change change{Change::Kind::kRemove, clientDir_ + "/" + rest, 0,
                  ownNameBits()};
    // Kept in the client folder itself, not in a folder that may go too.
    change.spareFolder = clientDir_ + "/";
    staged_->changes.push_back(change);
  }
  for (auto folder = keptFolders_.rbegin(); folder != keptFolders_.rend();
       ++folder) {
    if (folder->second) continue;
    std::string path = clientDir_ + "/" + folder->first;
    path.pop_back();
    staged_->changes.push_back(Change{Change::Kind::kRemoveFolder, path});
  }
}

// Marks what the kept archive lists and the new release has too, file or
// folder alike: it stays.
void Extraction::markInNew(const std::string& rest) {
  if (keptFiles_.empty() && keptFolders_.empty()) return;
  const bool isFolder = !rest.empty() && rest.back() == '/';
  auto file =
      keptFiles_.find(isFolder ? rest.substr(0, rest.size() - 1) : rest);
  if (file != keptFiles_.end()) file->second.inNew = true;
  forFoldersOf(rest, [this](const std::string& folder) {
    auto kept = keptFolders_.find(folder);
    if (kept != keptFolders_.end()) kept->second = true;
  });
  auto folder = keptFolders_.find(rest + "/");
  if (folder != keptFolders_.end()) folder->second = true;
}

// Walks the entries in archive order: the skipped ones get their line, the
// folders are made, and every file becomes a job. A failure here comes
// before any file is written.
Status Extraction::plan(size_t* failedAt, bool* figureShown) {
  FileInfo client;
  std::vector<DirectoryEntry> inClient;
  const bool empty =
      options_.firstInstall && fileInfo(clientDir_, &client).ok() &&
      (client.kind == FileKind::kMissing ||
       (client.kind == FileKind::kFolder &&
        listDirectory(clientDir_, &inClient).ok() && inClient.empty()));
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ArchiveEntry& entry = entries_[i];
    *failedAt = i;
    *figureShown = entry.listed;
    const std::string name = index_.name(entry);
    if (!entry.listed)
      return Status::failed("Failed to open file: \"" + printable(name) + "\"");
    std::string rest;
    switch (top_.place(name, &rest)) {
      case TopFolder::Place::kOutside:
        skipped_[i] =
            "\nSkipping entry outside the top folder " + printable(name);
        done_[i] = true;
        continue;
      case TopFolder::Place::kUnsafe:
        skipped_[i] =
            "\nSkipping unsafe entry " + printable(clientDir_ + "/" + rest);
        done_[i] = true;
        continue;
      case TopFolder::Place::kInside:
        break;
    }
    const std::string path = clientDir_ + "/" + rest;
    markInNew(rest);
    Status status = makeFolders(path);
    if (!status.ok()) return status;
    if (path.back() == '/') {
      done_[i] = true;
      continue;
    }
    status = planFile(i, path, empty);
    if (!status.ok()) return status;
  }
  // Of entries of one name, the last is what stays: the earlier ones are not
  // written at all.
  std::vector<Job*> byPath;
  byPath.reserve(jobs_.size());
  for (Job& job : jobs_) byPath.push_back(&job);
  std::sort(byPath.begin(), byPath.end(), [](const Job* a, const Job* b) {
    return a->path != b->path ? a->path < b->path : a->index < b->index;
  });
  for (size_t k = 1; k < byPath.size(); ++k)
    if (byPath[k]->path == byPath[k - 1]->path)
      byPath[k - 1]->superseded = true;
  // A segmented entry's file is made here, once, for its segments to fill.
  for (Job& job : jobs_) {
    if (!job.segments || job.superseded) continue;
    Status status = job.segments->output.create(job.path, job.direct);
    if (!status.ok()) {
      *failedAt = job.index;
      *figureShown = true;
      return status.within("Failed to write file " + printable(job.path));
    }
  }
  return Status();
}

Status Extraction::planFile(size_t index, const std::string& path,
                            bool direct) {
  const ArchiveEntry& entry = entries_[index];
  jobs_.emplace_back();
  Job* job = &jobs_.back();
  job->index = index;
  job->path = path;
  job->direct = direct;
  FileInfo info;
  // A file of the entry's size may hold its bytes already: that is told
  // from the whole file, so such an entry is one task.
  const bool mayHold = !direct && entry.hasCrc && fileInfo(path, &info).ok() &&
                       info.kind == FileKind::kFile && info.size == entry.size;
  std::unique_ptr<Segments> segments;
  if (entry.hasSegmentField && !entry.encrypted &&
      entry.method == ZIP_CM_DEFLATE && !mayHold)
    segments = std::make_unique<Segments>();
  if (segments &&
      parseSegmentField(entry.segmentField, entry.size, entry.compressedSize,
                        &segments->table) &&
      entryDataOffset(archive_.get(), archiveSize_, entry,
                      &segments->dataOffset)
          .ok()) {
    const SegmentTable& table = segments->table;
    const size_t count = table.offsets.size();
    segments->crcs.assign(count, 0);
    segments->left = count;
    for (size_t s = 0; s < count; ++s)
      tasks_.push_back(
          {job, s,
           std::min<std::uint64_t>(table.segmentSize,
                                   entry.size - s * table.segmentSize),
           s});
    job->segments = std::move(segments);
  } else {
    tasks_.push_back({job, kWhole, entry.size, filesIn_[folderOf(path)]++});
  }
  return Status();
}

Status Extraction::run(const std::string& archivePath,
                       const std::string& keptArchivePath) {
  Status status =
      readArchiveIndex(archivePath, &archive_, &archiveSize_, &index_);
  if (!status.ok()) return status.within("Failed to open archive");
  if (!keptArchivePath.empty())
    listKeptArchive(keptArchivePath, &keptFiles_, &keptFolders_);
  done_.assign(entries_.size(), false);
  jobs_.reserve(entries_.size());  // the tasks point into it

  size_t failedAt = 0;
  bool figureShown = true;
  status = plan(&failedAt, &figureShown);
  if (status.ok()) {
    // Largest first; of one size, by rank, then in archive order.
    std::sort(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
      if (a.size != b.size) return a.size > b.size;
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.job->index < b.job->index;
    });
    filesIn_.clear();
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(
        std::max(1u, options_.workers), std::max<size_t>(1, tasks_.size())));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++working_;
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        --working_;
        break;  // as many as the system gives
      }
    }
    if (threads.empty()) {
      working_ = 1;
      work();  // in this thread, then
    }
    showDone();
    for (std::thread& thread : threads) thread.join();
    if (failed_) {
      failedAt = failedAt_;
      status = failure_;
    }
  }
  if (!status.ok()) {
    // Whatever was written is a change, so that it goes with the rest.
    stageResults();
    jobs_.clear();  // unfinished files go
    // The console shows what it would have shown up to the failed entry.
    while (shownUpTo_ < failedAt) show(shownUpTo_++);
    if (figureShown) show(failedAt);
    progress_.finish();
    return status.followedBy("Aborting extraction.");
  }
  while (shownUpTo_ < entries_.size()) show(shownUpTo_++);
  if (!entries_.empty()) progress_.finish("100%");
  removeDropped();
  stageResults();
  return Status();
}

// What the jobs left, as changes in archive order, after those staged so
// far.
void Extraction::stageResults() {
  size_t count = 0;
  for (const Job& job : jobs_)
    count += job.result != Change::Kind::kMakeFolder ? 1 : 0;
  std::vector<Change>& changes = staged_->changes;
  changes.reserve(changes.size() + count);
  for (Job& job : jobs_) {
    switch (job.result) {
      case Change::Kind::kReplace:
        changes.push_back(Change{Change::Kind::kReplace, std::move(job.path),
                                 job.tempBits, ownNameBits()});
        break;
      case Change::Kind::kCreate:
        changes.push_back(Change{Change::Kind::kCreate, std::move(job.path)});
        break;
      case Change::Kind::kSetBits:
        changes.push_back(Change{Change::Kind::kSetBits,
                                 std::move(job.path),
                                 0,
                                 0,
                                 {},
                                 {},
                                 job.oldMode,
                                 entries_[job.index].mode});
        break;
      default:
        break;
    }
  }
}

void Extraction::show(size_t index) {
  progress_.show(
      std::to_string(static_cast<int>(100.0 * static_cast<double>(index) /
                                          static_cast<double>(entries_.size()) +
                                      0.5)) +
      "%");
  auto skipped = skipped_.find(index);
  if (skipped != skipped_.end()) out_ << skipped->second << std::endl;
}

// Shows every entry whose turn has come, in archive order, as the workers
// finish them, until all are done or one failed.
void Extraction::showDone() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    size_t upTo = shownUpTo_;
    while (upTo < done_.size() && done_[upTo]) ++upTo;
    if (upTo > shownUpTo_) {
      lock.unlock();
      while (shownUpTo_ < upTo) show(shownUpTo_++);
      lock.lock();
      continue;
    }
    if (working_ == 0 || shownUpTo_ == done_.size()) return;
    changed_.wait(lock);
  }
}

void Extraction::jobDone(Job* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_[job->index] = true;
  changed_.notify_one();
}

void Extraction::fail(const Task& task, const Status& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Of two segments of one entry, the first one's failure is told.
  const size_t index = task.job->index;
  const size_t segment = task.segment == kWhole ? 0 : task.segment;
  if (!failed_ || index < failedAt_ ||
      (index == failedAt_ && segment < failedSegment_)) {
    failedAt_ = index;
    failedSegment_ = segment;
    failure_ = status;
  }
  failed_ = true;
  stopAt_ = failedAt_;
  changed_.notify_one();
}

void Extraction::work() {
  WorkerState state;
  for (;;) {
    const size_t next = nextTask_.fetch_add(1);
    if (next >= tasks_.size()) break;
    const Task& task = tasks_[next];
    if (stopped(*task.job)) continue;
    Status status = runTask(task, &state);
    // An entry given up for an earlier failure goes without a word.
    if (!status.ok() && !stopped(*task.job)) fail(task, status);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --working_;
  changed_.notify_one();
}

Status Extraction::runTask(const Task& task, WorkerState* state) {
  if (task.job->superseded) {
    if (task.segment == kWhole || task.job->segments->left.fetch_sub(1) == 1)
      jobDone(task.job);
    return Status();
  }
  if (task.segment == kWhole) {
    Status status = runWhole(task.job, state);
    if (status.ok()) jobDone(task.job);
    return status;
  }
  Status status = runSegment(task.job, task.segment, state);
  if (!status.ok()) return status;
  if (task.job->segments->left.fetch_sub(1) == 1) {
    status = finishSegmented(task.job);
    if (status.ok()) jobDone(task.job);
  }
  return status;
}

// Whether the regular file at the job's path already holds the entry's
// bytes: the same size and the same CRC-32, read through the worker's
// buffer. A file that cannot be read (another program holds it without
// sharing it) holds them when the installed release's archive records them
// for it. Anything else that keeps us from telling means no.
bool Extraction::holdsEntry(const Job& job, WorkerState* state) {
  const ArchiveEntry& entry = entries_[job.index];
  FileInfo info;
  if (!entry.hasCrc || !fileInfo(job.path, &info).ok() ||
      info.kind != FileKind::kFile || info.size != entry.size)
    return false;
  FileHandle file;
  if (!openFile(job.path, "rb", &file).ok()) {
    auto kept = keptFiles_.find(job.path.substr(clientDir_.size() + 1));
    return kept != keptFiles_.end() && kept->second.hasCrc &&
           kept->second.size == entry.size && kept->second.crc == entry.crc;
  }
  std::uint32_t crc = 0;
  std::uint64_t sum = 0;
  for (;;) {
    size_t n = fread(state->out.data(), 1, state->out.size(), file.get());
    if (n == 0) break;
    crc = crcOf(crc, state->out.data(), n);
    sum += n;
  }
  return !ferror(file.get()) && sum == entry.size && crc == entry.crc;
}

// Writes one piece of an entry, and starts the writeback of each large
// stretch of it as it is written: the disk works while the next is
// inflated.
Status Extraction::put(Output* output, std::uint64_t offset,
                       const unsigned char* data, size_t size,
                       std::uint64_t* writtenBack) {
  Status status = writeAt(output->file(), offset, data, size);
  if (!status.ok()) return status;
  const std::uint64_t end = offset + size;
  if (end - *writtenBack >= kWritebackChunk) {
    status = startWriteback(output->file(), *writtenBack, end - *writtenBack);
    *writtenBack = end;
  }
  return status;
}

// Inflates the raw Deflate data at [from, from + length) of the archive to
// `output` at `outputOffset`, at most `limit` bytes, until the end of the
// stream or of the data (a segment's ends where its data does). A failure to
// write sets *writeFailed: its status is the OS's, for "Failed to write
// file"; anything else is the entry's, for "Failed to inflate file".
Status Extraction::inflateRange(const Job* job, std::uint64_t from,
                                std::uint64_t length, std::uint64_t limit,
                                WorkerState* state, Output* output,
                                std::uint64_t outputOffset,
                                std::uint64_t* produced, std::uint32_t* crc,
                                bool* writeFailed) {
  // Data and content that fit the buffers are inflated in one call, which
  // libdeflate does more than twice as fast as zlib's stream. What it does
  // not take is left to the stream, whose reasons the messages give.
  if (state->whole && length <= state->in.size() &&
      limit <= state->out.size()) {
    if (stopped(*job)) return Status::failed("given up");
    const size_t want = static_cast<size_t>(length);
    size_t made = 0;
    Status status = readExactly(archive_.get(), from, state->in.data(), want);
    if (!status.ok()) return status;
    if (libdeflate_deflate_decompress(
            state->whole.get(), state->in.data(), want, state->out.data(),
            static_cast<size_t>(limit), &made) == LIBDEFLATE_SUCCESS) {
      std::uint64_t writtenBack = outputOffset;
      if (made > 0)
        status =
            put(output, outputOffset, state->out.data(), made, &writtenBack);
      *writeFailed = !status.ok();
      if (!status.ok()) return status;
      *produced = made;
      *crc = crcOf(0, state->out.data(), made);
      return Status();
    }
  }
  z_stream& stream = state->stream;
  if (!state->streamReady) {
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
      return Status::failed(zipErrorText(ZIP_ER_MEMORY));
    state->streamReady = true;
  } else if (inflateReset(&stream) != Z_OK) {
    return Status::failed(zipErrorText(ZIP_ER_INTERNAL));
  }
  std::uint32_t sum = 0;
  std::uint64_t read = 0, out = 0, writtenBack = outputOffset;
  std::unique_ptr<WriteBehind> behind;
  if (length >= kWriteBehindAbove && options_.workers > 1)
    behind = WriteBehind::start(
        [this, output, &writtenBack](std::uint64_t offset,
                                     const unsigned char* data, size_t size) {
          return put(output, offset, data, size, &writtenBack);
        });
  bool ended = false;
  stream.avail_in = 0;
  while (!ended) {
    if (stopped(*job)) return Status::failed("given up");
    if (stream.avail_in == 0 && read < length) {
      const size_t want = static_cast<size_t>(
          std::min<std::uint64_t>(state->in.size(), length - read));
      Status status =
          readExactly(archive_.get(), from + read, state->in.data(), want);
      if (!status.ok()) return status;
      read += want;
      stream.next_in = state->in.data();
      stream.avail_in = static_cast<uInt>(want);
    }
    unsigned char* const buffer = behind ? behind->take() : state->out.data();
    stream.next_out = buffer;
    stream.avail_out = static_cast<uInt>(state->out.size());
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
      return Status::failed(zipErrorText(ZIP_ER_COMPRESSED_DATA));
    if (rc == Z_MEM_ERROR) return Status::failed(zipErrorText(ZIP_ER_MEMORY));
    const size_t have = state->out.size() - stream.avail_out;
    if (have > limit - out)
      return Status::failed("more data than its recorded size");
    if (have) {
      Status status;
      if (behind) {
        status = behind->give(have, outputOffset + out);
      } else {
        sum = crcOf(sum, buffer, have);
        status = put(output, outputOffset + out, buffer, have, &writtenBack);
      }
      *writeFailed = !status.ok();
      if (!status.ok()) return status;
      out += have;
    }
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_BUF_ERROR || (have == 0 && stream.avail_in == 0)) {
      // No more to read and nothing more comes out: the data ended without
      // the end of the stream, where libzip took what it had.
      if (read >= length && stream.avail_out != 0) ended = true;
    }
  }
  if (behind) {
    Status status = behind->finish(&sum);
    *writeFailed = !status.ok();
    if (!status.ok()) return status;
  }
  *produced = out;
  *crc = sum;
  return Status();
}

// A stored entry: its bytes as they are.
Status Extraction::copyRange(const Job* job, std::uint64_t from,
                             std::uint64_t length, std::uint64_t limit,
                             WorkerState* state, Output* output,
                             std::uint64_t* produced, std::uint32_t* crc,
                             bool* writeFailed) {
  std::uint32_t sum = 0;
  std::uint64_t done = 0, writtenBack = 0;
  while (done < length) {
    if (stopped(*job)) return Status::failed("given up");
    const size_t got = static_cast<size_t>(
        std::min<std::uint64_t>(state->in.size(), length - done));
    Status status =
        readExactly(archive_.get(), from + done, state->in.data(), got);
    if (!status.ok()) return status;
    if (got > limit - done)
      return Status::failed("more data than its recorded size");
    sum = crcOf(sum, state->in.data(), got);
    status = put(output, done, state->in.data(), got, &writtenBack);
    *writeFailed = !status.ok();
    if (!status.ok()) return status;
    done += got;
  }
  // libzip's word for a stored entry with fewer bytes than its size.
  if (done < limit) return Status::failed(zipErrorText(ZIP_ER_INCONS));
  *produced = done;
  *crc = sum;
  return Status();
}

namespace {

// A status from inflateRange or copyRange, within the right context.
Status placed(const Status& status, bool writing,
              const std::string& inflateFailed,
              const std::string& writeFailed) {
  return status.within(writing ? writeFailed : inflateFailed);
}

}  // namespace

// An entry's file written in full: its bits set, its writeback started,
// closed, and kept as the job's result.
Status Extraction::finishOutput(Job* job, Output* output) {
  const ArchiveEntry& entry = entries_[job->index];
  Status status;
  if (entry.hasMode) status = setPermissions(output->file(), entry.mode);
  if (status.ok()) status = startFileWriteback(output->file());
  if (status.ok()) status = output->finish();
  if (status.ok()) job->result = output->keep(&job->tempBits);
  return status;
}

Status Extraction::runWhole(Job* job, WorkerState* state) {
  const ArchiveEntry& entry = entries_[job->index];
  const std::string shown = printable(job->path);
  const std::string writeFailed = "Failed to write file " + shown;
  if (!job->direct && holdsEntry(*job, state)) {
    // Left as it is: nothing to inflate or write, and a file that another
    // program holds open does not stop the update. Only its bits may need
    // setting, which is a change of its own.
    FileInfo info;
    if (!entry.hasMode || !hasUnixPermissions()) return Status();
    Status status = fileInfo(job->path, &info);
    if (status.ok() && info.mode == entry.mode) return Status();
    if (status.ok() && info.kind == FileKind::kFile) {
      job->result = Change::Kind::kSetBits;
      job->oldMode = info.mode;
      return Status();
    }
  }
  const std::string openFailed = "Failed to open file " + shown;
  if (entry.encrypted)
    return Status::failed(zipErrorText(ZIP_ER_NOPASSWD)).within(openFailed);
  if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE)
    return Status::failed(zipErrorText(ZIP_ER_COMPNOTSUPP)).within(openFailed);
  std::uint64_t offset = 0;
  Status status = entryDataOffset(archive_.get(), archiveSize_, entry, &offset);
  if (!status.ok()) return status.within(openFailed);
  // The entry goes to a new file beside its target and replaces it only when
  // complete: a reader, or a launcher killed half way, sees the old file or
  // the new one, never a mix.
  Output output;
  status = output.create(job->path, job->direct);
  if (!status.ok()) return status.within(writeFailed);
  const std::string inflateFailed = "Failed to inflate file " + shown;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool writing = false;
  status = entry.method == ZIP_CM_STORE
               ? copyRange(job, offset, entry.compressedSize, entry.size, state,
                           &output, &produced, &crc, &writing)
               : inflateRange(job, offset, entry.compressedSize, entry.size,
                              state, &output, 0, &produced, &crc, &writing);
  if (!status.ok()) return placed(status, writing, inflateFailed, writeFailed);
  if (produced != entry.size)
    return Status::failed("less data than its recorded size")
        .within(inflateFailed);
  if (entry.hasCrc && crc != entry.crc)
    return Status::failed(zipErrorText(ZIP_ER_CRC)).within(inflateFailed);
  return finishOutput(job, &output).within(writeFailed);
}

Status Extraction::runSegment(Job* job, size_t segment, WorkerState* state) {
  const ArchiveEntry& entry = entries_[job->index];
  Segments& segments = *job->segments;
  const SegmentTable& table = segments.table;
  const std::string shown = printable(job->path);
  const bool isLast = segment + 1 == table.offsets.size();
  const std::uint64_t from = table.offsets[segment];
  const std::uint64_t to =
      isLast ? entry.compressedSize : table.offsets[segment + 1];
  const std::uint64_t start = segment * std::uint64_t{table.segmentSize};
  const std::uint64_t size =
      std::min<std::uint64_t>(table.segmentSize, entry.size - start);
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool writing = false;
  Status status =
      inflateRange(job, segments.dataOffset + from, to - from, size, state,
                   &segments.output, start, &produced, &crc, &writing);
  const std::string inflateFailed = "Failed to inflate file " + shown;
  if (!status.ok())
    return placed(status, writing, inflateFailed,
                  "Failed to write file " + shown);
  if (produced != size)
    return Status::failed("less data than its recorded size")
        .within(inflateFailed);
  if (crc != table.crcs[segment])
    return Status::failed(zipErrorText(ZIP_ER_CRC)).within(inflateFailed);
  segments.crcs[segment] = crc;
  return Status();
}

// The last segment of an entry is done: the whole entry's CRC-32, from its
// segments', and the file is finished.
Status Extraction::finishSegmented(Job* job) {
  const ArchiveEntry& entry = entries_[job->index];
  Segments& segments = *job->segments;
  const std::uint32_t segmentSize = segments.table.segmentSize;
  const std::string shown = printable(job->path);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t s = 0; s < segments.crcs.size(); ++s) {
    const std::uint64_t start = s * std::uint64_t{segmentSize};
    crc = crc32_combine(crc, segments.crcs[s],
                        static_cast<z_off_t>(std::min<std::uint64_t>(
                            segmentSize, entry.size - start)));
  }
  if (entry.hasCrc && crc != entry.crc)
    return Status::failed(zipErrorText(ZIP_ER_CRC))
        .within("Failed to inflate file " + shown);
  return finishOutput(job, &segments.output)
      .within("Failed to write file " + shown);
}

Status stageArchive(const std::string& archivePath,
                    const std::string& clientDir,
                    const std::string& keptArchivePath, std::ostream& out,
                    StagedRelease* staged, const StageOptions& options) {
  return Extraction(clientDir, out, staged, options)
      .run(archivePath, keptArchivePath);
}

}  // namespace launcher
