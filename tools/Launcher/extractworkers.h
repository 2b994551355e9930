// Staging's workers (extract.h): the planned tasks (extractplan.h) run on
// threads of their own, while the calling thread shows the entries done in
// archive order. Behind a download each task waits for its bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "decode.h"
#include "extract.h"
#include "extractinstalled.h"
#include "extractjob.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

class ExtractWorkers {
 public:
  // Runs the tasks of `plan`, whose entries `source` holds, for
  // `clientDir`; a file that cannot be read holds its entry when `installed`
  // records it so. The references must outlive it.
  ExtractWorkers(const std::string& clientDir, const ExtractSource& source,
                 const StageOptions& options, const InstalledListing& installed,
                 ExtractPlan* plan);
  ExtractWorkers(const ExtractWorkers&) = delete;
  ExtractWorkers& operator=(const ExtractWorkers&) = delete;

  // Runs every task on options.workers threads (as many as the system
  // gives; this thread when it gives none), largest first, or behind a
  // download in the order the bytes come. Meanwhile calls showUpTo(n) in
  // this thread whenever the entries before n are all done, until all are
  // or one failed. The first entry in the archive that fails stops every
  // entry after it; those before it are finished, and may fail in their
  // turn. On failure *failedAt is the entry whose failure is returned, the
  // same however many workers there are.
  Status run(const std::function<void(size_t)>& showUpTo, size_t* failedAt);

 private:
  void orderTasks();
  void showDone(const std::function<void(size_t)>& showUpTo);
  void work();
  Status runTask(const ExtractTask& task, Decoder* decoder);
  Status runWhole(ExtractJob* job, Decoder* decoder);
  Status runSegment(ExtractJob* job, size_t segment, Decoder* decoder);
  Status copySegment(ExtractJob* job, size_t segment, Decoder* decoder,
                     bool* done);
  InstalledSegments::Holds findInstalled(ExtractJob* job, Decoder* decoder);
  Status finishSegmented(ExtractJob* job);
  Status finishOutput(ExtractJob* job, ExtractOutput* output);
  bool holdsEntry(ExtractJob* job, Decoder* decoder);
  bool leftAsItIs(ExtractJob* job);
  // Behind a download: waits for the bytes (always there otherwise).
  Status arrivedData(const ArchiveEntry& entry, std::uint64_t* offset);
  bool arrived(std::uint64_t bytes);
  static Status downloadEnded() {
    return Status::failed("the download ended before this entry");
  }
  void jobDone(ExtractJob* job);
  void fail(const ExtractTask& task, const Status& status);
  // Whether the job's entry comes after one that failed: then it is given up.
  bool stopped(const ExtractJob& job) const {
    return job.index > stopAt_.load(std::memory_order_relaxed);
  }

  const std::string& clientDir_;
  const ExtractSource& source_;
  const std::vector<ArchiveEntry>& entries_;
  const StageOptions& options_;
  const InstalledListing& installed_;
  ExtractPlan* const plan_;
  std::vector<ExtractTask>& tasks_;  // the plan's, ordered by run()
  std::atomic<size_t> nextTask_{0};
  // The first entry in the archive that failed so far: the workers give up
  // every entry after it at once, and finish those before it, which may
  // fail in their turn. So the failure told is always the same one, however
  // many workers there are.
  std::atomic<size_t> stopAt_{static_cast<size_t>(-1)};

  std::mutex mutex_;  // guards what follows, and the plan's `done`
  std::condition_variable changed_;
  bool failed_ = false;
  size_t failedAt_ = 0, failedSegment_ = 0;
  Status failure_;
  unsigned working_ = 0;
};

}  // namespace launcher
