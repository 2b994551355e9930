#include "fetch.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <vector>

#include "answer.h"
#include "partial.h"
#include "plan.h"
#include "platform.h"
#include "release.h"
#include "zipreader.h"

namespace launcher {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
using After = Connection::After;

// How a request of the plan ended.
enum class Outcome {
  kDone,      // as asked
  kWhole,     // the whole archive came instead: the download is over
  kPlanEnds,  // an answer that was not asked for: one plain download
  kFailed,    // the status says why
};

// Where the installed archive's entries lie: its central directory, and
// each entry's local header length, read beforehand for the plan. No
// records when there is none or it cannot be read.
void readInstalled(const std::string& path, FileHandle* file,
                   InstalledArchive* installed) {
  std::uint64_t size = 0;
  if (path.empty() || !openFile(path, "rb", file).ok() ||
      !sizeOfFile(file->get(), &size).ok() ||
      !readArchiveIndex(file->get(), size, &installed->index).ok() ||
      !checkEntriesBeforeDirectory(installed->index).ok()) {
    *installed = InstalledArchive();
    return;
  }
  std::string header(kZipLocalSize, '\0');
  for (const ArchiveEntry& entry : installed->index.entries) {
    std::size_t got = 0;
    const bool read =
        readAt(file->get(), entry.headerOffset, &header[0], kZipLocalSize, &got)
            .ok() &&
        got == kZipLocalSize;
    installed->headerLengths.push_back(read ? localHeaderLength(header) : 0);
  }
}

// One fetch of the archive, with its steps as methods.
class Fetch {
 public:
  Fetch(Connection* connection, const FetchOptions& options, std::ostream& out,
        const ProgressFunction& progress, DownloadWatcher* watcher,
        FetchReport* report)
      : connection_(connection),
        options_(options),
        out_(out),
        progress_(progress),
        target_(options.partialPath, watcher),
        report_(report),
        failedDownload_("Failed to download " + printable(options.url)),
        failedWrite_("Failed to write file " + printable(options.partialPath)) {
  }

  Status run();

 private:
  // One plain download of the whole archive, going on after the first
  // `keep` bytes when they are there for `known`.
  struct Whole {
    std::uint64_t keep = 0;
    ArchiveIdentity known;
    bool judged = false;      // the answer of this try
    bool otherBytes = false;  // the answer was not the rest asked for
    bool opened = true;       // the try could open the file
  };
  // Where the bytes of a range go.
  using ByteFunction = std::function<Status(const char*, std::size_t)>;
  // A range of the archive being fetched.
  struct Range {
    std::uint64_t next, last;  // the next byte to come, the last one
    const ByteFunction& to;
    bool judged = false;  // the answer of this try
    Reply reply = Reply::kAsAsked;
  };
  // The end of the archive, asked for first.
  struct Tail {
    std::string bytes;
    enum class Mode { kUnknown, kEnd, kWhole, kOdd } mode = Mode::kUnknown;
  };

  Status whole(std::uint64_t keep, const ArchiveIdentity& known);
  bool startWhole(Whole* state, RangeRequest* range);
  bool takeWhole(Whole* state, const Answer& got, const char* data,
                 std::size_t size);
  void restartWhole(Whole* state, const Answer& got);
  After afterWhole(Whole* state, const Connection::Result& result);
  Status finishWhole(const Whole& state, const Connection::Result& result);

  Status ranged(std::uint64_t keptBytes, const ArchiveIdentity& keptIdentity);
  Status byPlan(const std::string& tail, std::uint64_t keptBytes);
  Outcome fetchTail(Tail* tail, Status* status);
  bool takeTail(Tail* tail, const Answer& got, const char* data,
                std::size_t size);
  Status writeSmallArchive(const std::string& bytes);
  Outcome fetchRange(std::uint64_t first, std::uint64_t last,
                     const ByteFunction& to, Status* status);
  bool takeRange(Range* range, const Answer& got, const char* data,
                 std::size_t size);
  Status plan(const std::string& tail, std::vector<Piece>* pieces,
              std::string* memory, std::uint64_t* memoryOffset);
  std::uint64_t announce(const std::vector<Piece>& pieces,
                         std::uint64_t keptBytes);
  Status assemble(const std::vector<Piece>& pieces, const std::string& memory,
                  std::uint64_t memoryOffset, Outcome* outcome);
  Status copy(std::uint64_t from, std::uint64_t length);

  // Writes what arrived to the target and counts it; false, with the
  // failure kept, when it cannot be written.
  bool take(const char* data, std::size_t size) {
    Status written = target_.write(data, size);
    if (!written.ok()) {
      writeFailure_ = written.within(failedWrite_);
      return false;
    }
    received(size);
    return true;
  }
  // Counts `size` bytes received for the progress line and the report.
  void received(std::size_t size) {
    report_->downloaded += size;
    progressDone_ += size;
    if (progress_) progress_(progressDone_, toDownload_);
  }

  Connection* connection_;
  const FetchOptions& options_;
  std::ostream& out_;
  const ProgressFunction& progress_;
  PartialDownload target_;
  FetchReport* report_;
  const std::string failedDownload_, failedWrite_;
  ArchiveIdentity identity_;  // of the archive the plan is for
  std::uint64_t toDownload_ = 0, progressDone_ = 0;
  Status writeFailure_;
  FileHandle kept_;  // the installed archive, while it is copied from
};

// One plain download of the whole archive. A try that breaks off goes on
// from its last byte, when the answer named a validator.
Status Fetch::whole(std::uint64_t keep, const ArchiveIdentity& known) {
  Whole state;
  state.keep = keep;
  state.known = known;
  Connection::Retried download;
  download.start = [&](RangeRequest* range) {
    return startWhole(&state, range);
  };
  download.onBody = [&](const Answer& got, const char* data, std::size_t size) {
    return takeWhole(&state, got, data, size);
  };
  download.after = [&](const Connection::Result& result) {
    return afterWhole(&state, result);
  };
  return finishWhole(state, connection_->request(options_.url, download));
}

bool Fetch::startWhole(Whole* state, RangeRequest* range) {
  state->judged = state->otherBytes = false;
  progressDone_ = 0;
  toDownload_ =
      state->known.total > state->keep ? state->known.total - state->keep : 0;
  Status status = target_.open(state->keep);
  if (!status.ok()) {
    writeFailure_ = status.within(failedWrite_);
    state->opened = false;
    return false;
  }
  report_->kept = state->keep;
  // Every byte arrived before the try broke off: nothing to ask for.
  if (state->keep > 0 && state->keep >= state->known.total) return false;
  if (state->keep > 0) {
    range->ranged = true;
    range->first = state->keep;
    range->last = state->known.total - 1;
    range->ifRange = state->known.validator;
  }
  return true;
}

bool Fetch::takeWhole(Whole* state, const Answer& got, const char* data,
                      std::size_t size) {
  if (!state->judged) {
    state->judged = true;
    const Asked asked =
        Asked::archive(state->keep, state->known.total, state->known.validator);
    switch (judgeAnswer(asked, got)) {
      case Reply::kAsAsked:
        break;
      case Reply::kWhole:
        // All of it, maybe another archive than the one kept.
        restartWhole(state, got);
        if (!writeFailure_.ok()) return false;
        break;
      case Reply::kOdd:
        state->otherBytes = true;
        return false;
    }
  }
  return take(data, size);
}

// The answer is the whole archive: the download begins anew with it.
void Fetch::restartWhole(Whole* state, const Answer& got) {
  state->keep = 0;
  target_.forgetState();
  Status restarted = target_.open(0);
  if (!restarted.ok()) {
    writeFailure_ = restarted.within(failedWrite_);
    return;
  }
  report_->kept = 0;
  state->known =
      ArchiveIdentity{got.hasLength ? got.length : 0, got.validator()};
  toDownload_ = state->known.total;
  progressDone_ = 0;
  if (state->known.known()) (void)target_.writeState(state->known);
}

After Fetch::afterWhole(Whole* state, const Connection::Result& result) {
  if (state->otherBytes && writeFailure_.ok()) {
    // Not the rest of the kept download: it goes, and the archive comes
    // whole in the next try.
    target_.discard();
    state->keep = 0;
    state->known = ArchiveIdentity();
    return After::kAgain;
  }
  if (!writeFailure_.ok() || result.status.ok()) return After::kStop;
  // Go on from what arrived, where the server can say it is the same.
  const bool closed = target_.close().ok();
  state->keep = state->known.known() && closed ? target_.written() : 0;
  return After::kIfTransient;
}

Status Fetch::finishWhole(const Whole& state,
                          const Connection::Result& result) {
  if (!state.opened) return writeFailure_;
  if (state.otherBytes && writeFailure_.ok())
    return Status::failed("the server sent other bytes than those asked for")
        .within(failedDownload_);
  if (writeFailure_.ok() && result.status.ok()) {
    report_->total = target_.written();
    return target_.close().within(failedWrite_);
  }
  (void)target_.close();
  // What arrived is kept only where a later try can tell that it is part
  // of the same archive.
  if (!state.known.known()) target_.discard();
  return writeFailure_.ok() ? result.status.within(failedDownload_)
                            : writeFailure_;
}

// The end of the archive, where its central directory is, into tail->bytes.
// A server that ignores ranges answers with the whole archive, which is then
// the download (kWhole): written to the target as it arrives, and gone on
// with as the plain download is when it breaks off.
Outcome Fetch::fetchTail(Tail* tail, Status* status) {
  Whole whole;
  Connection::Retried request;
  request.start = [&](RangeRequest* range) {
    if (tail->mode == Tail::Mode::kWhole) return startWhole(&whole, range);
    tail->bytes.clear();
    progressDone_ = 0;
    tail->mode = Tail::Mode::kUnknown;
    range->suffix = options_.tailBytes;
    return true;
  };
  // The bytes are the end's until the answer turns out to be the whole
  // archive; then they are the plain download's.
  request.onBody = [&](const Answer& got, const char* data, std::size_t size) {
    if (tail->mode != Tail::Mode::kWhole && !takeTail(tail, got, data, size))
      return false;
    return tail->mode != Tail::Mode::kWhole ||
           takeWhole(&whole, got, data, size);
  };
  request.after = [&](const Connection::Result& result) {
    if (tail->mode == Tail::Mode::kWhole) return afterWhole(&whole, result);
    return writeFailure_.ok() && tail->mode != Tail::Mode::kOdd
               ? After::kIfTransient
               : After::kStop;
  };
  Connection::Result result = connection_->request(options_.url, request);
  if (tail->mode == Tail::Mode::kWhole) {
    *status = finishWhole(whole, result);
    return Outcome::kWhole;
  }
  if (!writeFailure_.ok()) {
    *status = writeFailure_;
    return Outcome::kFailed;
  }
  if (tail->mode == Tail::Mode::kOdd) return Outcome::kPlanEnds;
  if (result.status.ok()) return Outcome::kDone;
  *status = result.status.within(failedDownload_);
  return Outcome::kFailed;
}

// Judges the answer to the request for the end by its first piece, and
// keeps the pieces of the end; false stops the transfer. An answer that is
// the whole archive is left to the plain download.
bool Fetch::takeTail(Tail* tail, const Answer& got, const char* data,
                     std::size_t size) {
  if (tail->mode == Tail::Mode::kUnknown) {
    const Reply reply = judgeAnswer(Asked::end(options_.tailBytes), got);
    if (reply == Reply::kWhole) {
      tail->mode = Tail::Mode::kWhole;
      return true;
    }
    if (reply == Reply::kOdd) {
      tail->mode = Tail::Mode::kOdd;
      return false;
    }
    tail->mode = Tail::Mode::kEnd;
    identity_ = ArchiveIdentity{got.total, got.validator()};
  }
  if (tail->bytes.size() + size > options_.tailBytes) {
    tail->mode = Tail::Mode::kOdd;
    return false;
  }
  tail->bytes.append(data, size);
  // A small archive comes whole in its end: that is the download.
  if (got.first == 0) {
    toDownload_ = got.total;
    received(size);
  } else {
    report_->downloaded += size;
  }
  return true;
}

// Bytes first..last of the archive, with If-Range on its validator, handed
// to `to`. A try that breaks off goes on from its last byte. A 200 means
// that the archive changed (kWhole); any answer but the range asked for
// ends the plan.
Outcome Fetch::fetchRange(std::uint64_t first, std::uint64_t last,
                          const ByteFunction& to, Status* status) {
  Range range{first, last, to};
  Connection::Retried request;
  request.start = [&](RangeRequest* asked) {
    asked->ranged = true;
    asked->first = range.next;
    asked->last = range.last;
    asked->ifRange = identity_.validator;
    range.judged = false;
    return true;
  };
  request.onBody = [&](const Answer& got, const char* data, std::size_t size) {
    return takeRange(&range, got, data, size);
  };
  request.after = [&](const Connection::Result&) {
    return writeFailure_.ok() && range.reply == Reply::kAsAsked
               ? After::kIfTransient
               : After::kStop;
  };
  Connection::Result result = connection_->request(options_.url, request);
  if (!writeFailure_.ok()) {
    *status = writeFailure_;
    return Outcome::kFailed;
  }
  if (range.reply == Reply::kWhole) return Outcome::kWhole;
  if (range.reply == Reply::kOdd) return Outcome::kPlanEnds;
  if (result.status.ok())  // a body shorter than its range is none
    return range.next == last + 1 ? Outcome::kDone : Outcome::kPlanEnds;
  *status = result.status.within(failedDownload_);
  return Outcome::kFailed;
}

// Judges the answer to a range by its first piece, and hands on the pieces
// of the range; false stops the transfer.
bool Fetch::takeRange(Range* range, const Answer& got, const char* data,
                      std::size_t size) {
  if (!range->judged) {
    range->judged = true;
    range->reply =
        judgeAnswer(Asked::piece(range->next, range->last, identity_.total,
                                 identity_.validator),
                    got);
  }
  if (range->reply != Reply::kAsAsked) return false;
  if (size > range->last + 1 - range->next) {
    range->reply = Reply::kOdd;
    return false;
  }
  Status written = range->to(data, size);
  if (!written.ok()) {
    writeFailure_ = written;
    return false;
  }
  range->next += size;
  received(size);
  return true;
}

// The pieces of the new archive, from the end that was fetched (its
// central directory, fetched further when it begins before the end) and
// the installed archive.
Status Fetch::plan(const std::string& tail, std::vector<Piece>* pieces,
                   std::string* memory, std::uint64_t* memoryOffset) {
  const std::uint64_t total = identity_.total;
  ArchiveEnd end;
  Status status = readArchiveEnd(tail, total, &end);
  if (!status.ok()) return status;
  *memory = tail;
  *memoryOffset = total - tail.size();
  if (end.directoryOffset < *memoryOffset) {
    std::string head;
    Status fetched;
    Outcome outcome = fetchRange(
        end.directoryOffset, *memoryOffset - 1,
        [&head](const char* data, std::size_t size) {
          head.append(data, size);
          return Status();
        },
        &fetched);
    if (outcome != Outcome::kDone)
      return fetched.ok() ? Status::failed("the plan ends") : fetched;
    *memory = head + *memory;
    *memoryOffset = end.directoryOffset;
  }
  ArchiveIndex index;
  status = readArchiveDirectory(
      std::string_view(*memory).substr(
          static_cast<std::size_t>(end.directoryOffset - *memoryOffset)),
      end, &index);
  if (status.ok()) status = checkEntriesBeforeDirectory(index);
  if (!status.ok()) return status;
  InstalledArchive installed;
  readInstalled(options_.keptArchive, &kept_, &installed);
  return planPieces(index, total, *memoryOffset, installed, options_.mergeGap,
                    pieces);
}

// Says what this run copies and downloads, the end already fetched
// included, and sets the progress line to follow the download. Returns the
// bytes it copies.
std::uint64_t Fetch::announce(const std::vector<Piece>& pieces,
                              std::uint64_t keptBytes) {
  std::uint64_t reused = 0, fetch = report_->downloaded;
  for (const Piece& piece : pieces) {
    const std::uint64_t from = std::max(piece.offset, keptBytes);
    const std::uint64_t to = piece.offset + piece.length;
    if (to <= from) continue;
    if (piece.source == Piece::Source::kCopy) reused += to - from;
    if (piece.source == Piece::Source::kFetch) fetch += to - from;
  }
  if (reused > 0) {
    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(1);
    line << "Reusing " << reused / 1e6 << " MB of the installed archive, "
         << "downloading " << fetch / 1e6 << " MB";
    out_ << line.str() << std::endl;
  }
  toDownload_ = fetch;
  progressDone_ = report_->downloaded;
  return reused;
}

Status Fetch::assemble(const std::vector<Piece>& pieces,
                       const std::string& memory, std::uint64_t memoryOffset,
                       Outcome* outcome) {
  *outcome = Outcome::kDone;
  for (const Piece& piece : pieces) {
    const std::uint64_t done = target_.written();
    if (piece.offset + piece.length <= done) continue;  // kept already
    const std::uint64_t skip = done > piece.offset ? done - piece.offset : 0;
    const std::uint64_t offset = piece.offset + skip;
    const std::uint64_t length = piece.length - skip;
    Status status;
    switch (piece.source) {
      case Piece::Source::kMemory:
        status = target_.write(memory.data() + (offset - memoryOffset),
                               static_cast<std::size_t>(length));
        if (!status.ok()) return status.within(failedWrite_);
        break;
      case Piece::Source::kCopy:
        status = copy(piece.from + skip, length);
        if (!status.ok()) return status;
        break;
      case Piece::Source::kFetch: {
        Status fetched;
        *outcome = fetchRange(
            offset, offset + length - 1,
            [this](const char* data, std::size_t size) {
              return target_.write(data, size).within(failedWrite_);
            },
            &fetched);
        if (*outcome == Outcome::kFailed) return fetched;
        if (*outcome != Outcome::kDone) return Status();
        break;
      }
    }
  }
  return Status();
}

// Appends `length` bytes of the installed archive from `from` on.
Status Fetch::copy(std::uint64_t from, std::uint64_t length) {
  if (!target_.watched()) {
    // Nothing needs to see the bytes: the OS copies them.
    return target_.copy(kept_.get(), from, length)
        .within("Failed to copy from " + printable(options_.keptArchive));
  }
  // Through the target, which hands them to the watcher.
  std::vector<char> buffer(kCopyChunk);
  for (std::uint64_t copied = 0; copied < length;) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kCopyChunk, length - copied));
    std::size_t got = 0;
    Status status =
        readAt(kept_.get(), from + copied, buffer.data(), want, &got);
    if (status.ok() && got != want)
      status = Status::failed("the installed archive is shorter");
    if (!status.ok())
      return status.within("Failed to read file " +
                           printable(options_.keptArchive));
    status = target_.write(buffer.data(), got);
    if (!status.ok()) return status.within(failedWrite_);
    copied += got;
  }
  return Status();
}

// A small archive came whole as its end.
Status Fetch::writeSmallArchive(const std::string& bytes) {
  target_.discard();
  Status status = target_.open(0);
  if (status.ok()) status = target_.write(bytes.data(), bytes.size());
  if (status.ok()) status = target_.close();
  report_->total = bytes.size();
  return status.within(failedWrite_);
}

// The update by ranges: the end of the archive first, then the plan, then
// the pieces; one plain download where the server or the archive does not
// allow a plan.
Status Fetch::ranged(std::uint64_t keptBytes,
                     const ArchiveIdentity& keptIdentity) {
  Tail tail;
  Status status;
  Outcome outcome = fetchTail(&tail, &status);
  if (outcome == Outcome::kFailed || outcome == Outcome::kWhole) return status;
  if (outcome == Outcome::kPlanEnds) {
    target_.discard();
    return whole(0, ArchiveIdentity());
  }
  if (tail.bytes.size() == identity_.total)
    return writeSmallArchive(tail.bytes);
  // Without a validator no later request can be told to be for the same
  // archive: no ranges.
  if (identity_.validator.empty()) {
    target_.discard();
    return whole(0, ArchiveIdentity());
  }
  if (!(identity_ == keptIdentity)) {
    target_.discard();
    keptBytes = 0;
  }
  return byPlan(tail.bytes, keptBytes);
}

// Fetches the pieces that the plan says are needed after the first
// `keptBytes`, which an earlier run kept of this very archive.
Status Fetch::byPlan(const std::string& tail, std::uint64_t keptBytes) {
  std::vector<Piece> pieces;
  std::string memory;
  std::uint64_t memoryOffset = 0;
  Status status = plan(tail, &pieces, &memory, &memoryOffset);
  if (!status.ok()) {
    // Nothing to plan with: one plain download.
    kept_.reset();
    return whole(keptBytes, keptBytes > 0 ? identity_ : ArchiveIdentity());
  }
  const std::uint64_t reused = announce(pieces, keptBytes);
  status = target_.writeState(identity_);
  if (!status.ok())
    return status.within("Failed to write file " +
                         printable(target_.statePath()));
  status = target_.open(keptBytes);
  if (!status.ok()) return status.within(failedWrite_);
  report_->kept = keptBytes;
  Outcome outcome;
  status = assemble(pieces, memory, memoryOffset, &outcome);
  kept_.reset();
  if (!status.ok()) {
    (void)target_.close();
    return status;
  }
  if (outcome != Outcome::kDone) {
    // The server changed the archive, or answered what was not asked:
    // the plan ends, and the archive comes whole.
    target_.discard();
    return whole(0, ArchiveIdentity());
  }
  report_->reused = reused;
  report_->total = target_.written();
  if (report_->total != identity_.total)
    return Status::failed("the assembled archive has another length")
        .within(failedDownload_);
  return target_.close().within(failedWrite_);
}

Status Fetch::run() {
  *report_ = FetchReport();
  ArchiveIdentity keptIdentity;
  const std::uint64_t keptBytes = target_.keptBytes(&keptIdentity);
  if (!options_.useRanges) {
    target_.discard();
    return whole(0, ArchiveIdentity());
  }
  // With no installed archive there is nothing to copy from: one plain
  // download, going on after what an earlier run kept (a kept download
  // that is complete is checked against the server's by its end).
  FileInfo installed;
  const bool nothingToCopy = options_.keptArchive.empty() ||
                             !fileInfo(options_.keptArchive, &installed).ok() ||
                             installed.kind != FileKind::kFile;
  const bool keptComplete = keptBytes > 0 && keptBytes == keptIdentity.total;
  if (nothingToCopy && !keptComplete)
    return whole(keptBytes, keptBytes > 0 ? keptIdentity : ArchiveIdentity());
  return ranged(keptBytes, keptIdentity);
}

}  // namespace

Status fetchArchive(Connection* connection, const FetchOptions& options,
                    std::ostream& out, const ProgressFunction& progress,
                    DownloadWatcher* watcher, FetchReport* report) {
  return Fetch(connection, options, out, progress, watcher, report).run();
}

void discardPartial(const std::string& partialPath) {
  PartialDownload(partialPath, nullptr).discard();
}

}  // namespace launcher
