#include "rangedupdate.h"

#include <algorithm>
#include <sstream>

#include "rangefetch.h"
#include "release.h"
#include "wholedownload.h"
#include "zipreader.h"

namespace launcher {
namespace {

// Staging behind the plan is told of the bytes on disk every this many:
// often enough that it never waits long, seldom enough to cost nothing.
constexpr std::uint64_t kArrivalStep = 1 << 20;
// The most of the archive's end asked for first, held in memory, and what
// is asked for besides a directory of the installed one's size.
constexpr std::uint64_t kLargestEnd = 8 << 20;
constexpr std::uint64_t kEndMargin = 16 << 10;

// The installed archive's central directory, read beforehand for the plan,
// and its length. No records, and false, when there is none or it cannot
// be read.
bool readInstalled(const std::string& path, FileHandle* file,
                   InstalledArchive* installed, std::uint64_t* length) {
  std::uint64_t& size = *length;
  if (path.empty() || !openFile(path, "rb", file).ok() ||
      !sizeOfFile(file->get(), &size).ok() ||
      !readArchiveIndex(file->get(), size, &installed->index).ok() ||
      !checkEntriesBeforeDirectory(installed->index).ok()) {
    *installed = InstalledArchive();
    return false;
  }
  return true;
}

// Where the installed archive's entries' data lie: each one's local header
// length, for a plan that copies them.
void readHeaderLengths(FILE* file, InstalledArchive* installed) {
  std::string header(kZipLocalSize, '\0');
  for (const ArchiveEntry& entry : installed->index.entries) {
    std::size_t got = 0;
    const bool read =
        readAt(file, entry.headerOffset, &header[0], kZipLocalSize, &got)
            .ok() &&
        got == kZipLocalSize;
    installed->headerLengths.push_back(read ? localHeaderLength(header) : 0);
  }
}

}  // namespace

using After = Connection::After;

// The end of the archive first, then the plan, then the pieces.
Status RangedUpdate::run(std::uint64_t keptBytes,
                         const ArchiveIdentity& keptIdentity) {
  tailBytes_ = endToAsk();
  Tail tail;
  Status status;
  Outcome outcome = fetchTail(&tail, &status);
  if (outcome == Outcome::kFailed || outcome == Outcome::kWhole) return status;
  if (outcome == Outcome::kPlanEnds) {
    context_->target.discard();
    return plainDownload(0, ArchiveIdentity());
  }
  if (tail.bytes.size() == identity_.total)
    return writeSmallArchive(tail.bytes);
  // Without a validator no later request can be told to be for the same
  // archive: no ranges.
  if (identity_.validator.empty()) {
    context_->target.discard();
    return plainDownload(0, ArchiveIdentity());
  }
  if (!(identity_ == keptIdentity)) {
    context_->target.discard();
    keptBytes = 0;
  }
  return byPlan(std::move(tail.bytes), keptBytes);
}

// Fetches the pieces that the plan says are needed after the first
// `keptBytes`, which an earlier run kept of this very archive; or, when the
// new archive is the installed one with bytes added, those bytes onto its
// end.
Status RangedUpdate::byPlan(std::string tail, std::uint64_t keptBytes) {
  std::vector<Piece> pieces;
  std::string memory;
  std::uint64_t memoryOffset = 0;
  Status status = plan(std::move(tail), &pieces, &memory, &memoryOffset);
  if (!status.ok()) {
    // Nothing to plan with: one plain download.
    kept_.reset();
    return plainDownload(keptBytes,
                         keptBytes > 0 ? identity_ : ArchiveIdentity());
  }
  if (appendedTo_ == 0 && wholeIsQuicker(pieces, keptBytes, memoryOffset)) {
    kept_.reset();
    pieces = {
        {Piece::Source::kFetch, 0, memoryOffset},
        {Piece::Source::kMemory, memoryOffset, identity_.total - memoryOffset}};
  }
  // What follows the installed archive, when appended to it; else what the
  // target lacks.
  const std::uint64_t writesFrom = appendedTo_ > 0 ? appendedTo_ : keptBytes;
  if (context_->options.beforeWriting) {
    const std::optional<ArchiveIndex>& installed = context_->report->installed;
    status = context_->options.beforeWriting(
        identity_.total > writesFrom ? identity_.total - writesFrom : 0,
        &*planned_, installed ? &*installed : nullptr);
    if (!status.ok()) return status;
  }
  if (appendedTo_ > 0) {
    status = beginAppend();
    if (!status.ok()) return status;
    keptBytes = appendedTo_;
  }
  const std::uint64_t reused = announce(pieces, keptBytes, appendedTo_);
  status = openTarget(keptBytes);
  if (!status.ok()) return status;
  Outcome outcome;
  beginArrival(pieces);
  status = assemble(pieces, memory, memoryOffset, &outcome);
  kept_.reset();
  if (!status.ok()) {
    if (arrival_) arrival_->stop();
    (void)target_->close();
    return status;
  }
  if (outcome != Outcome::kDone) {
    // The server changed the archive, or answered what was not asked:
    // the plan ends, and the archive comes whole.
    if (arrival_) arrival_->stop();
    status = endAppend();
    if (!status.ok()) return status;
    target_->discard();
    return plainDownload(0, ArchiveIdentity());
  }
  status = closeAssembled(reused);
  if (arrival_) {
    if (status.ok())
      arrival_->reached(identity_.total);
    else
      arrival_->stop();
  }
  return status;
}

// From here the plan writes onto the end of the installed archive, once
// the caller knows how to cut it back. A download that an earlier run kept
// is of no use then.
Status RangedUpdate::beginAppend() {
  const std::string& path = context_->options.keptArchive;
  context_->target.discard();
  Status status = context_->options.beforeAppending(appendedTo_);
  if (!status.ok()) return status;
  appended_ = std::make_unique<PartialDownload>(path, context_->watcher);
  target_ = appended_.get();
  failedWrite_ = "Failed to write file " + printable(path);
  return Status();
}

// The plan ends before the bytes added are all there: the installed archive
// is cut back to its own, and the context's target is written again.
Status RangedUpdate::endAppend() {
  if (!appended_) return Status();
  const std::string& path = context_->options.keptArchive;
  Status status = appended_->close();
  if (status.ok()) status = truncateFile(path, appendedTo_);
  appended_.reset();
  target_ = &context_->target;
  failedWrite_ = context_->failedWrite;
  appendedTo_ = 0;
  return status.within("Failed to put back " + printable(path));
}

// Records the archive that the plan is for and opens the target after the
// first `keptBytes`. Appended to, the installed archive has no state: its
// first bytes are its own.
Status RangedUpdate::openTarget(std::uint64_t keptBytes) {
  if (!appended_) {
    PartialDownload& target = context_->target;
    Status status = target.writeState(identity_);
    if (!status.ok())
      return status.within("Failed to write file " +
                           printable(target.statePath()));
    context_->report->kept = keptBytes;
  }
  return target_->open(keptBytes).within(failedWrite_);
}

// Reports the assembled archive, which must have the length of the
// server's, and closes it.
Status RangedUpdate::closeAssembled(std::uint64_t reused) {
  context_->report->reused = reused;
  context_->report->total = target_->written();
  if (context_->report->total != identity_.total)
    return Status::failed("the assembled archive has another length")
        .within(context_->failedDownload);
  Status status = target_->close().within(failedWrite_);
  // Its bytes from the directory on are those the plan was made from.
  if (status.ok()) {
    context_->report->archive = std::move(planned_);
    context_->report->appendedTo = appendedTo_;
  }
  return status;
}

// Tells whoever runs behind the plan what it is for, and of the bytes that
// an earlier run kept. Not for a plan that copies from the installed
// archive on a nearby server: the copies take little time, the files of the
// entries copied are mostly whole already, and staging after the download
// measured faster there (a 5 % update: 0.42 s against 0.49 s behind it). On
// a far line the download's waits are long enough to stage behind.
void RangedUpdate::beginArrival(const std::vector<Piece>& pieces) {
  const bool copies = std::any_of(
      pieces.begin(), pieces.end(),
      [](const Piece& piece) { return piece.source == Piece::Source::kCopy; });
  const bool nearby = context_->connection->line().roundTrip < kNearbyRoundTrip;
  if (!context_->options.planned || !planned_ || (copies && nearby)) return;
  arrival_ =
      context_->options.planned(target_->path(), &*planned_,
                                &context_->report->installed, identity_.total);
  tellArrival(true);
}

// Tells whoever runs behind the plan how far the archive has got (the
// file has no buffer: what is written is there for readers at once): at
// every kArrivalStep bytes, or `always`.
void RangedUpdate::tellArrival(bool always) {
  if (!arrival_) return;
  const std::uint64_t written = target_->written();
  if (!always && written - told_ < kArrivalStep) return;
  told_ = written;
  arrival_->reached(told_);
}

Status RangedUpdate::plainDownload(std::uint64_t keep,
                                   const ArchiveIdentity& known) {
  return WholeDownload(context_).run(keep, known);
}

// How much of the archive's end to ask for first: with an installed
// archive, enough for a central directory of its directory's size and a
// quarter more, since the new one is most likely about as large, so that
// it comes in one request, and no more, since a connection's first bytes
// come slowly on a far line; else what the options say.
std::uint64_t RangedUpdate::endToAsk() const {
  const std::uint64_t otherwise = context_->options.tailBytes;
  FileHandle file;
  std::uint64_t size = 0;
  const std::string& path = context_->options.keptArchive;
  if (path.empty() || !openFile(path, "rb", &file).ok() ||
      !sizeOfFile(file.get(), &size).ok())
    return otherwise;
  std::string tail(static_cast<std::size_t>(std::min(size, kZipEndBytes)),
                   '\0');
  ArchiveEnd end;
  if (!readExactly(file.get(), size - tail.size(), &tail[0], tail.size())
           .ok() ||
      !readArchiveEnd(tail, size, &end).ok())
    return otherwise;
  return std::clamp((size - end.directoryOffset) / 4 * 5 + kEndMargin,
                    kZipEndBytes, kLargestEnd);
}

// The end of the archive, where its central directory is, into tail->bytes.
// A server that ignores ranges answers with the whole archive, which is then
// the download (kWhole): written to the target as it arrives, and gone on
// with as the plain download is when it breaks off.
RangedUpdate::Outcome RangedUpdate::fetchTail(Tail* tail, Status* status) {
  WholeDownload whole(context_);
  Connection::Retried request;
  request.start = [&](RangeRequest* range) {
    if (tail->mode == Tail::Mode::kWhole) return whole.start(range);
    tail->bytes.clear();
    context_->progressDone = 0;
    tail->mode = Tail::Mode::kUnknown;
    range->suffix = tailBytes_;
    return true;
  };
  // The bytes are the end's until the answer turns out to be the whole
  // archive; then they are the plain download's.
  request.onBody = [&](const Answer& got, const char* data, std::size_t size) {
    if (tail->mode != Tail::Mode::kWhole && !takeTail(tail, got, data, size))
      return false;
    return tail->mode != Tail::Mode::kWhole || whole.take(got, data, size);
  };
  request.after = [&](const Connection::Result& result) {
    if (tail->mode == Tail::Mode::kWhole) return whole.after(result);
    return context_->writeFailure.ok() && tail->mode != Tail::Mode::kOdd
               ? After::kIfTransient
               : After::kStop;
  };
  Connection::Result result =
      context_->connection->request(context_->options.url, request);
  if (tail->mode == Tail::Mode::kWhole) {
    *status = whole.finish(result);
    return Outcome::kWhole;
  }
  if (!context_->writeFailure.ok()) {
    *status = context_->writeFailure;
    return Outcome::kFailed;
  }
  if (tail->mode == Tail::Mode::kOdd) return Outcome::kPlanEnds;
  if (result.status.ok()) return Outcome::kDone;
  *status = result.status.within(context_->failedDownload);
  return Outcome::kFailed;
}

// Judges the answer to the request for the end by its first piece, and
// keeps the pieces of the end; false stops the transfer. An answer that is
// the whole archive is left to the plain download.
bool RangedUpdate::takeTail(Tail* tail, const Answer& got, const char* data,
                            std::size_t size) {
  const std::uint64_t tailBytes = tailBytes_;
  if (tail->mode == Tail::Mode::kUnknown) {
    const Reply reply = judgeAnswer(Asked::end(tailBytes), got);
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
  if (tail->bytes.size() + size > tailBytes) {
    tail->mode = Tail::Mode::kOdd;
    return false;
  }
  tail->bytes.append(data, size);
  // A small archive comes whole in its end: that is the download.
  if (got.first == 0) {
    context_->toDownload = got.total;
    context_->received(size);
  } else {
    context_->report->downloaded += size;
  }
  return true;
}

// A small archive came whole as its end.
Status RangedUpdate::writeSmallArchive(const std::string& bytes) {
  PartialDownload& target = context_->target;
  target.discard();
  Status status = target.open(0);
  if (status.ok()) status = target.write(bytes.data(), bytes.size());
  if (status.ok()) status = target.close();
  context_->report->total = bytes.size();
  return status.within(context_->failedWrite);
}

// Bytes first..last of the archive, with If-Range on its validator, handed
// to `to`. A try that breaks off goes on from its last byte. A 200 means
// that the archive changed (kWhole); any answer but the range asked for
// ends the plan.
RangedUpdate::Outcome RangedUpdate::fetchRange(std::uint64_t first,
                                               std::uint64_t last,
                                               const ByteFunction& to,
                                               Status* status) {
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
    return context_->writeFailure.ok() && range.reply == Reply::kAsAsked
               ? After::kIfTransient
               : After::kStop;
  };
  Connection::Result result =
      context_->connection->request(context_->options.url, request);
  if (!context_->writeFailure.ok()) {
    *status = context_->writeFailure;
    return Outcome::kFailed;
  }
  if (range.reply == Reply::kWhole) return Outcome::kWhole;
  if (range.reply == Reply::kOdd) return Outcome::kPlanEnds;
  if (result.status.ok())  // a body shorter than its range is none
    return range.next == last + 1 ? Outcome::kDone : Outcome::kPlanEnds;
  *status = result.status.within(context_->failedDownload);
  return Outcome::kFailed;
}

// Judges the answer to a range by its first piece, and hands on the pieces
// of the range; false stops the transfer.
bool RangedUpdate::takeRange(Range* range, const Answer& got, const char* data,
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
    context_->writeFailure = written;
    return false;
  }
  range->next += size;
  context_->received(size);
  return true;
}

// The pieces of the new archive, from the end that was fetched (its
// central directory, fetched further when it begins before the end) and
// the installed archive.
Status RangedUpdate::plan(std::string tail, std::vector<Piece>* pieces,
                          std::string* memory, std::uint64_t* memoryOffset) {
  const std::uint64_t total = identity_.total;
  ArchiveEnd end;
  Status status = readArchiveEnd(tail, total, &end);
  if (!status.ok()) return status;
  *memoryOffset = total - tail.size();
  *memory = std::move(tail);  // one copy of the end, not two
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
  std::uint64_t keptLength = 0;
  const bool readKept = readInstalled(context_->options.keptArchive, &kept_,
                                      &installed, &keptLength);
  if (readKept && context_->options.beforeAppending &&
      planAppend(index, total, *memoryOffset, installed.index, keptLength,
                 pieces)) {
    appendedTo_ = keptLength;
  } else {
    if (readKept) readHeaderLengths(kept_.get(), &installed);
    status = planPieces(index, total, *memoryOffset, installed,
                        context_->options.mergeGap, pieces);
    if (!status.ok()) return status;
  }
  planned_ = std::move(index);
  // The installed archive stays as it is while the update runs (the update
  // lock): staging can take what was read of it.
  if (readKept) context_->report->installed = std::move(installed.index);
  return status;
}

// Says what this run copies (or keeps in place, `inPlace`) and downloads,
// the end already fetched included, and sets the progress line to follow
// the download. Returns the bytes it reuses.
std::uint64_t RangedUpdate::announce(const std::vector<Piece>& pieces,
                                     std::uint64_t keptBytes,
                                     std::uint64_t inPlace) {
  std::uint64_t reused = inPlace, fetch = context_->report->downloaded;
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
  context_->toDownload = fetch;
  context_->progressDone = context_->report->downloaded;
  return reused;
}

// Writes the pieces in order, after what is kept already: those to fetch
// with several requests in flight as the line asks, the others as the
// fetched bytes reach them. `outcome` tells how the fetching ended.
Status RangedUpdate::assemble(const std::vector<Piece>& pieces,
                              const std::string& memory,
                              std::uint64_t memoryOffset, Outcome* outcome) {
  PartialDownload& target = *target_;
  std::vector<ByteRange> ranges;
  std::uint64_t fetchBytes = 0;
  for (const Piece& piece : pieces) {
    const std::uint64_t end = piece.offset + piece.length;
    const std::uint64_t from = std::max(piece.offset, target.written());
    if (piece.source != Piece::Source::kFetch || end <= from) continue;
    ranges.push_back({from, end - 1});
    fetchBytes += end - from;
  }
  // The pieces before `offset` that are not fetched.
  std::size_t next = 0;
  auto fill = [&](std::uint64_t offset) {
    for (; next < pieces.size(); ++next) {
      const Piece& piece = pieces[next];
      const std::uint64_t done = target.written();
      const std::uint64_t end = std::min(piece.offset + piece.length, offset);
      if (piece.offset >= offset) break;
      if (end <= done || piece.source == Piece::Source::kFetch) continue;
      Status status = piece.source == Piece::Source::kCopy
                          ? copy(piece.from + (done - piece.offset), end - done)
                          : target
                                .write(memory.data() + (done - memoryOffset),
                                       static_cast<std::size_t>(end - done))
                                .within(failedWrite_);
      if (!status.ok()) return status;
      tellArrival(true);
      if (end < piece.offset + piece.length) break;
    }
    return Status();
  };
  bool writeFailed = false;
  RangeFetch fetch(
      context_->connection, context_->options.url, identity_,
      lanesFor(context_->connection->line(), fetchBytes, ranges.size(),
               ranges.size() == 1),
      [&](std::uint64_t offset, const char* data, std::size_t size) {
        Status status = fill(offset);
        if (status.ok() && target.written() != offset)
          status = Status::failed("the pieces came out of order")
                       .within(failedWrite_);
        if (status.ok()) status = target.write(data, size).within(failedWrite_);
        writeFailed = !status.ok();
        if (status.ok()) tellArrival(false);
        return status;
      },
      [this](std::size_t size) { context_->received(size); },
      [this](const ByteRange& run, std::uint64_t bytes, std::size_t count) {
        return restWhole(run, bytes, count);
      });
  Status status;
  switch (fetch.run(std::move(ranges), &status)) {
    case RangeFetch::Outcome::kDone:
      *outcome = Outcome::kDone;
      return fill(identity_.total);
    case RangeFetch::Outcome::kChanged:
      *outcome = Outcome::kWhole;
      return Status();
    case RangeFetch::Outcome::kOdd:
      *outcome = Outcome::kPlanEnds;
      return Status();
    case RangeFetch::Outcome::kFailed:
      break;
  }
  *outcome = Outcome::kFailed;
  return writeFailed ? status : status.within(context_->failedDownload);
}

// Whether the archive, downloaded whole after the first `keptBytes` (up to
// `memoryOffset`, from where it is at hand), comes sooner on the line seen
// than the pieces that the plan fetches, which copies from the installed
// archive. Says so when it does.
bool RangedUpdate::wholeIsQuicker(const std::vector<Piece>& pieces,
                                  std::uint64_t keptBytes,
                                  std::uint64_t memoryOffset) {
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  bool copies = false;
  for (const Piece& piece : pieces) {
    const std::uint64_t end = piece.offset + piece.length;
    if (end <= keptBytes) continue;
    copies |= piece.source == Piece::Source::kCopy;
    if (piece.source != Piece::Source::kFetch) continue;
    bytes += end - std::max(piece.offset, keptBytes);
    ++count;
  }
  const std::uint64_t whole =
      memoryOffset > keptBytes ? memoryOffset - keptBytes : 0;
  if (!copies ||
      !runIsQuicker(context_->connection->line(), whole, bytes, count, false))
    return false;
  out_ << "Downloading the whole archive: on this line that is quicker than "
          "fetching "
       << count << " pieces" << std::endl;
  return true;
}

// The server answers one range per request: whether the rest of the
// archive, `run`, comes sooner than the `count` ranges (`bytes` in all)
// still to fetch, which take a round trip each per lane. Says so when it
// does.
bool RangedUpdate::restWhole(const ByteRange& run, std::uint64_t bytes,
                             std::size_t count) {
  if (!runIsQuicker(context_->connection->line(), run.size(), bytes, count,
                    true))
    return false;
  out_ << "The server sends one range per request: downloading the rest of "
          "the archive whole, which is quicker on this line"
       << std::endl;
  return true;
}

// Appends `length` bytes of the installed archive from `from` on.
Status RangedUpdate::copy(std::uint64_t from, std::uint64_t length) {
  PartialDownload& target = *target_;
  const std::string& keptArchive = context_->options.keptArchive;
  // The OS copies them; a watcher reads them back from the file.
  return target.copy(kept_.get(), from, length)
      .within("Failed to copy from " + printable(keptArchive));
}

}  // namespace launcher
