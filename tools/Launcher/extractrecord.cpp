#include "extractrecord.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "filerecord.h"
#include "platform.h"

namespace launcher {
namespace {

// A file that staging wrote too recently to be trusted when it was closed
// may be old enough now: its stamp is taken once more, and trusted when it
// is the same, as anything that wrote to it after this stat would change
// its time. It is the launcher's own file still, under a name of its own
// or made on a first install, which no other program has reason to write;
// one that changed meanwhile is not recorded. A file that was only checked
// is not taken again: another program may be writing it.
void restamp(ExtractJob* job, const ArchiveEntry& entry) {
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
                 now.device == job->device && now.size == entry.size;
  job->trusted = job->stamped && trusted;
}

// The files written last are too young to be trusted when staging ends:
// the few milliseconds until the youngest is old enough are waited out,
// so that the next update does not read them again.
void waitOutTheTick(const std::vector<ExtractJob>& jobs) {
  std::int64_t youngest = 0;
  for (const ExtractJob& job : jobs)
    if (job.stamped && !job.trusted && !job.superseded &&
        (job.result == Change::Kind::kReplace ||
         job.result == Change::Kind::kCreate))
      youngest = std::max(youngest, job.modified);
  const std::int64_t age = fileClockNow() - youngest;
  if (youngest == 0 || age < 0 || age >= kUntrustedWithin) return;
  std::this_thread::sleep_for(std::chrono::nanoseconds(kUntrustedWithin - age));
}

}  // namespace

Status stageFileRecord(const std::string& recordPath,
                       const std::string& clientDir,
                       const std::vector<ArchiveEntry>& entries,
                       std::vector<ExtractJob>* jobs, StagedRelease* staged) {
  if (recordPath.empty()) return Status();
  waitOutTheTick(*jobs);
  std::vector<ExtractJob*> recorded;
  for (ExtractJob& job : *jobs) {
    if (job.superseded) continue;
    restamp(&job, entries[job.index]);
    if (job.stamped) recorded.push_back(&job);
  }
  // Every path begins with the client folder and "/": in the order of the
  // names below it.
  std::sort(recorded.begin(), recorded.end(),
            [](const ExtractJob* a, const ExtractJob* b) {
              return a->path < b->path;
            });
  FileRecordWriter writer;
  Status status = writer.create(recordPath, recorded.size());
  if (!status.ok()) return status;
  const size_t below = clientDir.size() + 1;
  for (const ExtractJob* job : recorded) {
    const ArchiveEntry& entry = entries[job->index];
    writer.add(std::string_view(job->path).substr(below), entry.crc,
               FileStamp{entry.size, job->modified, job->inode, job->device},
               job->trusted);
  }
  return writer.staged(staged);
}

}  // namespace launcher
