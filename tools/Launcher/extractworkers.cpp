#include "extractworkers.h"

#include <zip.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "filerecord.h"
#include "platform.h"
#include "release.h"
#include "segments.h"

namespace launcher {
namespace {

// A large file's writeback is started every this many bytes as it is
// written, so that the sync at the end finds little left.
constexpr std::uint64_t kWritebackChunk = 4 << 20;
// Behind a download, the entries of each stretch of this many bytes of the
// archive are taken by rank (see ExtractTask), those of different folders
// at once.
constexpr std::uint64_t kArrivalStretch = 8 << 20;

// Writes an entry's decoded bytes to its file, and starts the writeback of
// each large stretch of it as it is written: the disk works while the next
// is inflated. Gives up once an entry before this one failed.
class FileSink final : public DecodeSink {
 public:
  FileSink(ExtractOutput* output, std::uint64_t start,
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
  ExtractOutput* const output_;
  std::uint64_t writtenBack_;
  const std::atomic<size_t>& stopAt_;
  const size_t index_;
};

}  // namespace

ExtractWorkers::ExtractWorkers(const std::string& clientDir,
                               const ExtractSource& source,
                               const StageOptions& options,
                               const InstalledListing& installed,
                               ExtractPlan* plan)
    : clientDir_(clientDir),
      source_(source),
      entries_(source.index().entries),
      options_(options),
      installed_(installed),
      plan_(plan),
      tasks_(plan->tasks) {}

// Largest first; of one size, by rank, then in archive order. Behind a
// download, the segments copied from installed files first (they need no
// bytes of the archive), then in the order the bytes come, a stretch of the
// archive at a time, and by rank within it.
void ExtractWorkers::orderTasks() {
  if (options_.arrival) {
    const std::vector<ArchiveEntry>& entries = entries_;
    auto stretch = [&entries](const ExtractTask& task) -> std::uint64_t {
      if (task.segment == kWholeEntry)
        return 1 + entries[task.job->index].headerOffset / kArrivalStretch;
      const ExtractSegments& segments = *task.job->segments;
      if (segments.copies(task.segment)) return 0;
      return 1 + (entries[task.job->index].headerOffset +
                  segments.table.segments[task.segment].offset) /
                     kArrivalStretch;
    };
    std::stable_sort(tasks_.begin(), tasks_.end(),
                     [&stretch](const ExtractTask& a, const ExtractTask& b) {
                       if (stretch(a) != stretch(b))
                         return stretch(a) < stretch(b);
                       return a.rank < b.rank;
                     });
  } else {
    std::sort(tasks_.begin(), tasks_.end(),
              [](const ExtractTask& a, const ExtractTask& b) {
                if (a.size != b.size) return a.size > b.size;
                if (a.rank != b.rank) return a.rank < b.rank;
                return a.job->index < b.job->index;
              });
  }
}

Status ExtractWorkers::run(const std::function<void(size_t)>& showUpTo,
                           size_t* failedAt) {
  orderTasks();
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
  showDone(showUpTo);
  for (std::thread& thread : threads) thread.join();
  if (!failed_) return Status();
  *failedAt = failedAt_;
  return failure_;
}

// Hands on every entry whose turn has come, in archive order, as the
// workers finish them, until all are done or one failed.
void ExtractWorkers::showDone(const std::function<void(size_t)>& showUpTo) {
  const std::vector<char>& done = plan_->done;
  std::unique_lock<std::mutex> lock(mutex_);
  for (size_t shown = 0;;) {
    size_t upTo = shown;
    while (upTo < done.size() && done[upTo]) ++upTo;
    if (upTo > shown) {
      lock.unlock();
      showUpTo(upTo);
      shown = upTo;
      lock.lock();
      continue;
    }
    if (working_ == 0 || shown == done.size()) return;
    changed_.wait(lock);
  }
}

void ExtractWorkers::jobDone(ExtractJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_->done[job->index] = true;
  changed_.notify_one();
}

void ExtractWorkers::fail(const ExtractTask& task, const Status& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Of two segments of one entry, the first one's failure is told.
  const size_t index = task.job->index;
  const size_t segment = task.segment == kWholeEntry ? 0 : task.segment;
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

void ExtractWorkers::work() {
  Decoder decoder(source_.file(), options_.workers > 1);
  for (;;) {
    const size_t next = nextTask_.fetch_add(1);
    if (next >= tasks_.size()) break;
    const ExtractTask& task = tasks_[next];
    if (stopped(*task.job)) continue;
    Status status = runTask(task, &decoder);
    // An entry given up for an earlier failure goes without a word.
    if (!status.ok() && !stopped(*task.job)) fail(task, status);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --working_;
  changed_.notify_one();
}

Status ExtractWorkers::runTask(const ExtractTask& task, Decoder* decoder) {
  if (task.job->superseded) {
    if (task.segment == kWholeEntry ||
        task.job->segments->left.fetch_sub(1) == 1)
      jobDone(task.job);
    return Status();
  }
  if (task.segment == kWholeEntry) {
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
// stamped for the record, unless only the installed archive said so.
bool ExtractWorkers::holdsEntry(ExtractJob* job, Decoder* decoder) {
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
  if (!openFile(job->path, "rb", &file).ok())
    return installed_.records(job->path.substr(clientDir_.size() + 1),
                              entry.size, entry.crc);
  if (!decoder->holds(file.get(), entry.size, entry.crc)) return false;
  // What the file was when the stat was taken is what was read, or else
  // its time has changed since: the next update reads it again.
  job->stamp(now, trustedStamp(info.modified, clockBefore));
  return true;
}

// An entry's file written in full: its bits set, its writeback started,
// closed, and kept as the job's result.
Status ExtractWorkers::finishOutput(ExtractJob* job, ExtractOutput* output) {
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

// A file that holds its entry's bytes already is left as it is: nothing to
// inflate or write, and a file that another program holds open does not
// stop the update. Only its bits may need setting, which is a change of
// its own. False when they cannot be told: then it is written anew.
bool ExtractWorkers::leftAsItIs(ExtractJob* job) {
  const ArchiveEntry& entry = entries_[job->index];
  FileInfo info;
  if (!entry.hasMode || !hasUnixPermissions()) return true;
  Status status = fileInfo(job->path, &info);
  if (status.ok() && info.mode == entry.mode) return true;
  if (status.ok() && info.kind == FileKind::kFile) {
    job->result = Change::Kind::kSetBits;
    job->oldMode = info.mode;
    return true;
  }
  return false;
}

Status ExtractWorkers::runWhole(ExtractJob* job, Decoder* decoder) {
  const ArchiveEntry& entry = entries_[job->index];
  const std::string shown = printable(job->path);
  const std::string writeFailed = "Failed to write file " + shown;
  if (!job->direct && holdsEntry(job, decoder) && leftAsItIs(job))
    return Status();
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
  ExtractOutput output;
  status = output.create(job->path, job->direct);
  if (!status.ok()) return status.within(writeFailed);
  const DecodeRange range = entryRange(entry, offset);
  FileSink sink(&output, range.outputOffset, stopAt_, job->index);
  Decoded decoded = decoder->decode(range, &sink);
  if (!decoded.ok())
    return decoded.within("Failed to inflate file " + shown, writeFailed);
  return finishOutput(job, &output).within(writeFailed);
}

Status ExtractWorkers::runSegment(ExtractJob* job, size_t segment,
                                  Decoder* decoder) {
  ExtractSegments& segments = *job->segments;
  if (segments.installed) {
    bool done = false;
    Status status = copySegment(job, segment, decoder, &done);
    if (!status.ok() || done) return status;
  }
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

// A segment of an entry whose installed file may hold it, once told what
// the file holds: copied from it when it holds the installed entry, read,
// checked by its CRC-32 and written through the worker's buffer. *done
// when nothing more is to be done for the segment: it was copied, or the
// file holds the new entry already. A copy whose data fails (a read that
// fails, or other bytes: the file changed under us) leaves the segment to
// be inflated, as is every segment of a file that holds neither entry.
Status ExtractWorkers::copySegment(ExtractJob* job, size_t segment,
                                   Decoder* decoder, bool* done) {
  ExtractSegments& segments = *job->segments;
  InstalledSegments& installed = *segments.installed;
  FILE* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(installed.mutex);
    if (installed.holds == InstalledSegments::Holds::kUntold)
      installed.holds = findInstalled(job, decoder);
    *done = installed.holds == InstalledSegments::Holds::kNew;
    if (installed.holds != InstalledSegments::Holds::kInstalled ||
        !segments.copies(segment))
      return Status();
    file = installed.file.get();
  }
  const Segment& part = segments.table.segments[segment];
  DecodeRange range;
  range.from = installed.from[segment];
  range.length = part.length;
  range.stored = true;
  range.size = part.length;
  range.hasCrc = true;
  range.crc = part.crc;
  range.outputOffset = part.start;
  FileSink sink(&segments.output, range.outputOffset, stopAt_, job->index);
  Decoded copied = decoder->copy(file, range, &sink);
  *done = copied.ok();
  if (!copied.inSink()) return Status();
  return copied.status().within("Failed to write file " + printable(job->path));
}

// What the file at the job's path holds, told once for all its segments
// while they wait: the installed entry, when the record of the installed
// files vouches for it (its stamp still the one recorded), else when its
// size and CRC-32, read whole through the worker's buffer, are the
// installed entry's; the new entry already, when they are the new one's (a
// file that is left as it is, stamped for the record as holdsEntry stamps
// one); or neither, which anything that keeps us from telling means too.
InstalledSegments::Holds ExtractWorkers::findInstalled(ExtractJob* job,
                                                       Decoder* decoder) {
  using Holds = InstalledSegments::Holds;
  const ArchiveEntry& entry = entries_[job->index];
  InstalledSegments& installed = *job->segments->installed;
  // Before the stat, as takeStamp does.
  const std::int64_t clockBefore = fileClockNow();
  FileInfo info;
  if (!fileInfo(job->path, &info).ok() || info.kind != FileKind::kFile ||
      (info.size != installed.size && info.size != entry.size))
    return Holds::kNeither;
  FileHandle file;
  if (!openFile(job->path, "rb", &file).ok()) return Holds::kNeither;
  const FileStamp now = stampOf(info);
  if (!installed.vouched || !(installed.stamp == now)) {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    if (!decoder->measure(file.get(), &size, &crc)) return Holds::kNeither;
    if (size == entry.size && crc == entry.crc) {
      // What the file was when the stat was taken is what was read, or
      // else its time has changed since: the next update reads it again.
      job->stamp(now, trustedStamp(info.modified, clockBefore));
      if (leftAsItIs(job)) return Holds::kNew;
      job->stamped = false;
      return Holds::kNeither;
    }
    if (size != installed.size || crc != installed.crc) return Holds::kNeither;
  }
  installed.file = std::move(file);
  return Holds::kInstalled;
}

// The last segment of an entry is done: the whole entry's CRC-32, from its
// segments' (each checked as it was inflated or copied), and the file is
// finished; or the file held the new entry already, and is left as it is.
Status ExtractWorkers::finishSegmented(ExtractJob* job) {
  const ArchiveEntry& entry = entries_[job->index];
  ExtractSegments& segments = *job->segments;
  const std::string shown = printable(job->path);
  if (segments.installed) {
    std::lock_guard<std::mutex> lock(segments.installed->mutex);
    segments.installed->file.reset();
    if (segments.installed->holds == InstalledSegments::Holds::kNew)
      return Status();
  }
  if (entry.hasCrc && segmentedCrc(segments.table) != entry.crc)
    return Status::failed(zipErrorText(ZIP_ER_CRC))
        .within("Failed to inflate file " + shown);
  return finishOutput(job, &segments.output)
      .within("Failed to write file " + shown);
}

// Where the entry's data begins, from its local header, once that is there.
Status ExtractWorkers::arrivedData(const ArchiveEntry& entry,
                                   std::uint64_t* offset) {
  if (!arrived(entry.headerOffset + kZipLocalSize)) return downloadEnded();
  return entryDataOffset(source_.file(), source_.size(), entry, offset);
}

bool ExtractWorkers::arrived(std::uint64_t bytes) {
  return !options_.arrival || options_.arrival->waitFor(bytes);
}

}  // namespace launcher
