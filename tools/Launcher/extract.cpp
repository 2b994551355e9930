#include "extract.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "decode.h"
#include "filerecord.h"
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
// Behind a download, the entries of each stretch of this many bytes of the
// archive are taken by rank (see Task), those of different folders at once.
constexpr std::uint64_t kArrivalStretch = 8 << 20;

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

void listKeptArchive(const ArchiveIndex& index, KeptListing* files,
                     KeptFolders* folders) {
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

// Whether the top folder of the archive holds a file named exactly
// kClientProgramName, as its own entry: a release without one could not be
// started, and putting it in place would leave nothing that can.
bool holdsClientProgram(const ArchiveIndex& index) {
  TopFolder top;
  for (const ArchiveEntry& entry : index.entries) {
    std::string rest;
    if (entry.listed &&
        top.place(index.name(entry), &rest) == TopFolder::Place::kInside &&
        rest == kClientProgramName)
      return true;
  }
  return false;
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
  const std::string& path() const {
    return directPath_.empty() ? temp_.path() : directPath_;
  }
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

// Writes an entry's decoded bytes to its file, and starts the writeback of
// each large stretch of it as it is written: the disk works while the next
// is inflated. Gives up once an entry before this one failed.
class FileSink final : public DecodeSink {
 public:
  FileSink(Output* output, std::uint64_t start,
           const std::atomic<size_t>& stopAt, size_t index)
      : output_(output), writtenBack_(start), stopAt_(stopAt), index_(index) {}

  Status write(std::uint64_t offset, const unsigned char* data,
               size_t size) override {
    Status status = writeAt(output_->file(), offset, data, size);
    if (!status.ok()) return status;
    const std::uint64_t end = offset + size;
    if (end - writtenBack_ >= kWritebackChunk) {
      status =
          startWriteback(output_->file(), writtenBack_, end - writtenBack_);
      writtenBack_ = end;
    }
    return status;
  }
  bool givenUp() const override {
    return index_ > stopAt_.load(std::memory_order_relaxed);
  }

 private:
  Output* const output_;
  std::uint64_t writtenBack_;
  const std::atomic<size_t>& stopAt_;
  const size_t index_;
};

// What a segmented entry's segments share: its output, made while
// planning, and how many are yet to be done.
struct Segments {
  SegmentTable table;
  Output output;
  std::uint64_t dataOffset = 0;
  std::atomic<size_t> left{0};
};

// One file entry of the archive and, once done, what it leaves. Lean: an
// archive may hold tens of thousands.
struct Job {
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
  std::unique_ptr<Segments> segments;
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
  Status openArchive(const std::string& path);
  // Planning, in this thread, in archive order.
  Status plan(size_t* failedAt, bool* figureShown);
  Status planFile(size_t index, const std::string& path, bool direct);
  void markSuperseded();
  Status makeSegmentedFiles(size_t* failedAt, bool* figureShown);
  Status makeFolders(const std::string& path);
  void removeDropped();
  void markInNew(const std::string& rest);
  void stageResults();

  // The workers.
  Status runWorkers(size_t* failedAt);
  void work();
  Status runTask(const Task& task, Decoder* decoder);
  Status runWhole(Job* job, Decoder* decoder);
  Status runSegment(Job* job, size_t segment, Decoder* decoder);
  Status finishSegmented(Job* job);
  Status finishOutput(Job* job, Output* output);
  bool holdsEntry(Job* job, Decoder* decoder);
  Status stageRecord();
  void restamp(Job* job);
  void waitOutTheTick();
  // Behind a download: waits for the bytes (always there otherwise).
  Status arrivedData(const ArchiveEntry& entry, std::uint64_t* offset);
  bool arrived(std::uint64_t bytes);
  static Status downloadEnded() {
    return Status::failed("the download ended before this entry");
  }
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
  FileRecord record_;      // of the installed files, while planning
  std::vector<Job> jobs_;  // in archive order, never moved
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
      case TopFolder::Place::kLaunchers:  // the launcher's own (selfupdate.h)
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
  markSuperseded();
  return makeSegmentedFiles(failedAt, figureShown);
}

// Of entries of one name, the last is what stays: the earlier ones are not
// written at all.
void Extraction::markSuperseded() {
  std::vector<Job*> byPath;
  byPath.reserve(jobs_.size());
  for (Job& job : jobs_) byPath.push_back(&job);
  std::sort(byPath.begin(), byPath.end(), [](const Job* a, const Job* b) {
    return a->path != b->path ? a->path < b->path : a->index < b->index;
  });
  for (size_t k = 1; k < byPath.size(); ++k)
    if (byPath[k]->path == byPath[k - 1]->path)
      byPath[k - 1]->superseded = true;
}

// A segmented entry's file is made here, once, for its segments to fill.
Status Extraction::makeSegmentedFiles(size_t* failedAt, bool* figureShown) {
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
  // What the record vouches for comes with the job: the record itself
  // goes before the workers begin.
  const FileRecord::File* recorded =
      direct ? nullptr
             : record_.vouchedFile(
                   std::string_view(path).substr(clientDir_.size() + 1),
                   entry.size, entry.crc);
  if (recorded && entry.hasCrc) job->stamp(recorded->stamp, true);
  FileInfo info;
  // A file of the entry's size may hold its bytes already: that is told
  // from the whole file, so such an entry is one task.
  const bool mayHold = !direct && entry.hasCrc && fileInfo(path, &info).ok() &&
                       info.kind == FileKind::kFile && info.size == entry.size;
  std::unique_ptr<Segments> segments;
  if (entry.hasSegmentField && !entry.encrypted &&
      entry.method == ZIP_CM_DEFLATE && !mayHold)
    segments = std::make_unique<Segments>();
  // Behind a download the local header may not be there yet: each segment
  // reads it when its bytes have come.
  if (segments &&
      parseSegmentField(entry.segmentField, entry.size, entry.compressedSize,
                        &segments->table) &&
      (options_.arrival || entryDataOffset(archive_.get(), archiveSize_, entry,
                                           &segments->dataOffset)
                               .ok())) {
    const SegmentTable& table = segments->table;
    const size_t count = table.offsets.size();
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

// Opens the archive for the workers' positioned reads, with its index: the
// one the download read, when it hands one over, else read from the file.
// Entries that overlap, or reach into the directory, are a damaged archive,
// wherever its index was read.
Status Extraction::openArchive(const std::string& path) {
  if (!options_.archiveIndex) {
    Status status = readArchiveIndex(path, &archive_, &archiveSize_, &index_);
    if (status.ok()) status = checkEntriesBeforeDirectory(index_);
    return status;
  }
  Status status = checkEntriesBeforeDirectory(*options_.archiveIndex);
  if (status.ok()) status = openFile(path, "rb", &archive_);
  if (status.ok() && options_.arrival) {
    // Still arriving: the entries are read as their bytes come.
    archiveSize_ = options_.arrival->total();
    index_ = std::move(*options_.archiveIndex);
    return status;
  }
  if (status.ok()) status = sizeOfFile(archive_.get(), &archiveSize_);
  if (!status.ok()) return status;
  // What the index says lies in the file: the records up to the end record.
  const ArchiveEnd& end = options_.archiveIndex->end;
  if (archiveSize_ < end.recordOffset + kZipEndSize)
    return Status::failed(zipErrorText(ZIP_ER_INCONS));
  index_ = std::move(*options_.archiveIndex);
  return Status();
}

Status Extraction::run(const std::string& archivePath,
                       const std::string& keptArchivePath) {
  Status status = openArchive(archivePath);
  if (!status.ok()) return status.within("Failed to open archive");
  if (!holdsClientProgram(index_))
    return Status::refused(
        std::string("Update refused: the release holds no ") +
        kClientProgramName + " in its top folder");
  // None, or a damaged one: every file is read.
  if (!options_.fileRecordPath.empty())
    readFileRecord(options_.fileRecordPath, &record_);
  if (options_.keptIndex) {
    listKeptArchive(*options_.keptIndex, &keptFiles_, &keptFolders_);
    *options_.keptIndex = ArchiveIndex();  // its memory, for the workers
  } else if (!keptArchivePath.empty()) {
    FileHandle file;
    std::uint64_t size = 0;
    ArchiveIndex kept;
    // None, or nothing that can be relied on.
    if (readArchiveIndex(keptArchivePath, &file, &size, &kept).ok())
      listKeptArchive(kept, &keptFiles_, &keptFolders_);
  }
  done_.assign(entries_.size(), false);
  jobs_.reserve(entries_.size());  // the tasks point into it

  size_t failedAt = 0;
  bool figureShown = true;
  status = plan(&failedAt, &figureShown);
  record_ = FileRecord();  // what it vouches for is in the jobs
  if (status.ok()) status = runWorkers(&failedAt);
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
  status = stageRecord();  // before the jobs hand their paths on
  stageResults();
  return status;
}

// A file that staging wrote too recently to be trusted when it was closed
// may be old enough now: its stamp is taken once more, and trusted when it
// is the same, as anything that wrote to it after this stat would change
// its time. It is the launcher's own file still, under a name of its own
// or made on a first install, which no other program has reason to write;
// one that changed meanwhile is not recorded. A file that was only checked
// is not taken again: another program may be writing it.
void Extraction::restamp(Job* job) {
  if (!job->stamped || job->trusted ||
      (job->result != Change::Kind::kReplace &&
       job->result != Change::Kind::kCreate) ||
      !trustedStamp(job->modified, fileClockNow()))
    return;
  const std::string path =
      job->result == Change::Kind::kCreate
          ? job->path
          : tempPath(Change{Change::Kind::kReplace, job->path, job->tempBits});
  FileStamp now;
  bool trusted = false;
  job->stamped = takeStamp(path, &now, &trusted) &&
                 now.modified == job->modified && now.inode == job->inode &&
                 now.device == job->device &&
                 now.size == entries_[job->index].size;
  job->trusted = job->stamped && trusted;
}

// The files written last are too young to be trusted when staging ends:
// the few milliseconds until the youngest is old enough are waited out,
// so that the next update does not read them again.
void Extraction::waitOutTheTick() {
  std::int64_t youngest = 0;
  for (const Job& job : jobs_)
    if (job.stamped && !job.trusted && !job.superseded &&
        (job.result == Change::Kind::kReplace ||
         job.result == Change::Kind::kCreate))
      youngest = std::max(youngest, job.modified);
  const std::int64_t age = fileClockNow() - youngest;
  if (youngest == 0 || age < 0 || age >= kUntrustedWithin) return;
  std::this_thread::sleep_for(std::chrono::nanoseconds(kUntrustedWithin - age));
}

// The record of the files written or checked, to replace the installed
// one's with the rest of the update: written from the jobs as it goes, in
// name order, not made in memory first.
Status Extraction::stageRecord() {
  if (options_.fileRecordPath.empty()) return Status();
  waitOutTheTick();
  std::vector<Job*> recorded;
  for (Job& job : jobs_) {
    if (job.superseded) continue;
    restamp(&job);
    if (job.stamped) recorded.push_back(&job);
  }
  // Every path begins with the client folder and "/": in the order of the
  // names below it.
  std::sort(recorded.begin(), recorded.end(),
            [](const Job* a, const Job* b) { return a->path < b->path; });
  FileRecordWriter writer;
  Status status = writer.create(options_.fileRecordPath, recorded.size());
  if (!status.ok()) return status;
  const size_t below = clientDir_.size() + 1;
  for (const Job* job : recorded) {
    const ArchiveEntry& entry = entries_[job->index];
    writer.add(std::string_view(job->path).substr(below), entry.crc,
               FileStamp{entry.size, job->modified, job->inode, job->device},
               job->trusted);
  }
  return writer.staged(staged_);
}

// Runs every task on the workers, largest first, while this thread shows
// the entries done in archive order. On failure *failedAt is the entry
// whose failure is told.
Status Extraction::runWorkers(size_t* failedAt) {
  // Largest first; of one size, by rank, then in archive order. Behind a
  // download, in the order the bytes come, a stretch of the archive at a
  // time, and by rank within it.
  if (options_.arrival) {
    const std::vector<ArchiveEntry>& entries = entries_;
    auto stretch = [&entries](const Task& task) {
      std::uint64_t at = entries[task.job->index].headerOffset;
      if (task.segment != kWhole)
        at += task.job->segments->table.offsets[task.segment];
      return at / kArrivalStretch;
    };
    std::stable_sort(tasks_.begin(), tasks_.end(),
                     [&stretch](const Task& a, const Task& b) {
                       if (stretch(a) != stretch(b))
                         return stretch(a) < stretch(b);
                       return a.rank < b.rank;
                     });
  } else {
    std::sort(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
      if (a.size != b.size) return a.size > b.size;
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.job->index < b.job->index;
    });
  }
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
  if (!failed_) return Status();
  *failedAt = failedAt_;
  return failure_;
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
  progress_.showRoundedShare(index, entries_.size());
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
  Decoder decoder(archive_.get(), options_.workers > 1);
  for (;;) {
    const size_t next = nextTask_.fetch_add(1);
    if (next >= tasks_.size()) break;
    const Task& task = tasks_[next];
    if (stopped(*task.job)) continue;
    Status status = runTask(task, &decoder);
    // An entry given up for an earlier failure goes without a word.
    if (!status.ok() && !stopped(*task.job)) fail(task, status);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --working_;
  changed_.notify_one();
}

Status Extraction::runTask(const Task& task, Decoder* decoder) {
  if (task.job->superseded) {
    if (task.segment == kWhole || task.job->segments->left.fetch_sub(1) == 1)
      jobDone(task.job);
    return Status();
  }
  if (task.segment == kWhole) {
    Status status = runWhole(task.job, decoder);
    if (status.ok()) jobDone(task.job);
    return status;
  }
  Status status = runSegment(task.job, task.segment, decoder);
  if (!status.ok()) return status;
  if (task.job->segments->left.fetch_sub(1) == 1) {
    status = finishSegmented(task.job);
    if (status.ok()) jobDone(task.job);
  }
  return status;
}

// Whether the regular file at the job's path already holds the entry's
// bytes: the same size, and the record of the installed files vouching for
// it (its time and identity still those recorded, as the job has them),
// else the same CRC-32, read through the worker's buffer. A file that
// cannot be read (another program holds it without sharing it) holds them
// when the installed release's archive records them for it. Anything else
// that keeps us from telling means no. A file that holds them stays
// stamped for the record, unless only the kept archive said so.
bool Extraction::holdsEntry(Job* job, Decoder* decoder) {
  const ArchiveEntry& entry = entries_[job->index];
  // Before the stat, as takeStamp does.
  const std::int64_t clockBefore = fileClockNow();
  const bool vouched = job->stamped && job->trusted;
  job->stamped = false;
  FileInfo info;
  if (!entry.hasCrc || !fileInfo(job->path, &info).ok() ||
      info.kind != FileKind::kFile || info.size != entry.size)
    return false;
  const FileStamp now = stampOf(info);
  if (vouched && job->modified == now.modified && job->inode == now.inode &&
      job->device == now.device) {
    job->stamped = true;
    return true;
  }
  FileHandle file;
  if (!openFile(job->path, "rb", &file).ok()) {
    auto kept = keptFiles_.find(job->path.substr(clientDir_.size() + 1));
    return kept != keptFiles_.end() && kept->second.hasCrc &&
           kept->second.size == entry.size && kept->second.crc == entry.crc;
  }
  if (!decoder->holds(file.get(), entry.size, entry.crc)) return false;
  // What the file was when the stat was taken is what was read, or else
  // its time has changed since: the next update reads it again.
  job->stamp(now, trustedStamp(info.modified, clockBefore));
  return true;
}

// An entry's file written in full: its bits set, its writeback started,
// closed, and kept as the job's result.
Status Extraction::finishOutput(Job* job, Output* output) {
  const ArchiveEntry& entry = entries_[job->index];
  Status status;
  if (entry.hasMode) status = setPermissions(output->file(), entry.mode);
  if (status.ok()) status = startFileWriteback(output->file());
  if (status.ok()) status = output->finish();
  // Complete and closed: its time and identity are final, and stay with
  // it when it is renamed into place.
  FileStamp stamp;
  bool trusted = false;
  job->stamped = false;
  if (status.ok() && entry.hasCrc &&
      takeStamp(output->path(), &stamp, &trusted) && stamp.size == entry.size)
    job->stamp(stamp, trusted);
  if (status.ok()) job->result = output->keep(&job->tempBits);
  return status;
}

Status Extraction::runWhole(Job* job, Decoder* decoder) {
  const ArchiveEntry& entry = entries_[job->index];
  const std::string shown = printable(job->path);
  const std::string writeFailed = "Failed to write file " + shown;
  if (!job->direct && holdsEntry(job, decoder)) {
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
  Status status = arrivedData(entry, &offset);
  if (status.ok() && !arrived(offset + entry.compressedSize))
    status = downloadEnded();
  if (!status.ok()) return status.within(openFailed);
  // The entry goes to a new file beside its target and replaces it only when
  // complete: a reader, or a launcher killed half way, sees the old file or
  // the new one, never a mix.
  Output output;
  status = output.create(job->path, job->direct);
  if (!status.ok()) return status.within(writeFailed);
  const DecodeRange range = entryRange(entry, offset);
  FileSink sink(&output, range.outputOffset, stopAt_, job->index);
  Decoded decoded = decoder->decode(range, &sink);
  if (!decoded.ok())
    return decoded.within("Failed to inflate file " + shown, writeFailed);
  return finishOutput(job, &output).within(writeFailed);
}

Status Extraction::runSegment(Job* job, size_t segment, Decoder* decoder) {
  Segments& segments = *job->segments;
  const ArchiveEntry& entry = entries_[job->index];
  const std::string shown = printable(job->path);
  std::uint64_t dataOffset = segments.dataOffset;
  if (options_.arrival) {
    Status status = arrivedData(entry, &dataOffset);
    if (!status.ok()) return status.within("Failed to open file " + shown);
  }
  const DecodeRange range =
      segmentRange(entry, segments.table, dataOffset, segment);
  if (!arrived(range.from + range.length))
    return downloadEnded().within("Failed to open file " + shown);
  FileSink sink(&segments.output, range.outputOffset, stopAt_, job->index);
  return decoder->decode(range, &sink)
      .within("Failed to inflate file " + shown,
              "Failed to write file " + shown);
}

// The last segment of an entry is done: the whole entry's CRC-32, from its
// segments' (each checked as it was inflated), and the file is finished.
Status Extraction::finishSegmented(Job* job) {
  const ArchiveEntry& entry = entries_[job->index];
  Segments& segments = *job->segments;
  const std::string shown = printable(job->path);
  if (entry.hasCrc && segmentedCrc(segments.table, entry.size) != entry.crc)
    return Status::failed(zipErrorText(ZIP_ER_CRC))
        .within("Failed to inflate file " + shown);
  return finishOutput(job, &segments.output)
      .within("Failed to write file " + shown);
}

// Where the entry's data begins, from its local header, once that is there.
Status Extraction::arrivedData(const ArchiveEntry& entry,
                               std::uint64_t* offset) {
  if (!arrived(entry.headerOffset + kZipLocalSize)) return downloadEnded();
  return entryDataOffset(archive_.get(), archiveSize_, entry, offset);
}

bool Extraction::arrived(std::uint64_t bytes) {
  return !options_.arrival || options_.arrival->waitFor(bytes);
}

Status stageArchive(const std::string& archivePath,
                    const std::string& clientDir,
                    const std::string& keptArchivePath, std::ostream& out,
                    StagedRelease* staged, const StageOptions& options) {
  return Extraction(clientDir, out, staged, options)
      .run(archivePath, keptArchivePath);
}

}  // namespace launcher
