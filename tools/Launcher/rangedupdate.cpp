#include "rangedupdate.h"

#include <algorithm>
#include <sstream>

#include "appendedarchive.h"
#include "rangefetch.h"
#include "release.h"
#include "segments.h"
#include "wholedownload.h"
#include "zipreader.h"

namespace launcher {
namespace {

using After = Connection::After;
using Take = Connection::Take;

// Staging behind the plan is told of the bytes on disk every this many:
// often enough that it never waits long, seldom enough to cost nothing.
constexpr std::uint64_t kArrivalStep = 1 << 20;
// The most of the archive's end asked for first, held in memory, and what
// is asked for besides a directory of the installed one's size.
constexpr std::uint64_t kLargestEnd = 8 << 20;
constexpr std::uint64_t kEndMargin = 16 << 10;

// The installed archive's central directory, read beforehand for the plan,
// with its segment tables, and its length. No records, and false, when
// there is none or it cannot be read; no tables when they cannot.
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
  (void)readSegmentTables(file->get(), size, &installed->index);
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

// How the fetch of a range of the archive, up to byte `last`, ended: its
// answer judged `reply`, the bytes before `next` brought. Once they are all
// there, how the transfer ended after them does not matter: one that ran on
// past them was stopped there.
Fetched rangeFetched(const Connection::Result& result, Reply reply,
                     std::uint64_t next, std::uint64_t last) {
  if (!result.delivery.ok()) return Fetched::deliveryFailed(result.delivery);
  if (reply != Reply::kAsAsked) return Fetched::planEnds();
  if (next == last + 1) return Fetched();
  // A body shorter than its range is none.
  if (result.status.ok()) return Fetched::planEnds();
  return Fetched::transferFailed(result.status);
}

}  // namespace

// The end of the archive first; then, as the route says, the plan.
Status RangedUpdate::run(std::uint64_t keptBytes,
                         const ArchiveIdentity& keptIdentity) {
  target_ = &context_->target;
  failedWrite_ = context_->failedWrite;
  installedRead_ =
      readInstalled(context_->options.installedArchive, &installed_,
                    &installedArchive_, &installedLength_);
  tailBytes_ = endToAsk();
  Tail tail;
  const Fetched got = fetchTail(&tail);
  if (tail.reply == Reply::kWhole) return tail.download;
  if (got.failed()) return got.status(context_->failedDownload);
  facts_.known = RouteFacts::Known::kEnd;
  facts_.endAsAsked = got.done();
  facts_.validator = !identity_.validator.empty();
  facts_.endHoldsAll = tail.bytes.size() == identity_.total;
  const Route route = chooseRoute(facts_);
  if (route.way == Way::kEndIsAll) return writeSmallArchive(tail.bytes);
  if (route.way != Way::kPlan) {
    context_->target.discard();
    return plainDownload(0, ArchiveIdentity());
  }
  if (!(identity_ == keptIdentity)) {
    context_->target.discard();
    keptBytes = 0;
  }
  return byPlan(std::move(tail.bytes), keptBytes);
}

// How much of the archive's end to ask for first: with an installed
// archive, enough for a central directory and segment tables of its own
// directory's and tables' size and a quarter more, since the new ones are
// most likely about as large, so that they come in one request, and no
// more, since a connection's first bytes come slowly on a far line; else
// what the options say.
std::uint64_t RangedUpdate::endToAsk() const {
  if (!installedRead_) return context_->options.tailBytes;
  const ArchiveIndex& index = installedArchive_.index;
  std::uint64_t from = index.end.directoryOffset;
  if (const ArchiveEntry* tables = segmentTablesEntry(index))
    from = std::min(from, tables->headerOffset);
  return std::clamp((installedLength_ - from) / 4 * 5 + kEndMargin,
                    kZipEndBytes, kLargestEnd);
}

// The end of the archive, where its central directory is, into tail->bytes.
// A server that ignores ranges answers with the whole archive, which is then
// the download (tail->reply kWhole, tail->download how it went): written to
// the target as it arrives, and gone on with as the plain download is when
// it breaks off.
Fetched RangedUpdate::fetchTail(Tail* tail) {
  WholeDownload whole(context_);
  Connection::Retried request;
  request.start = [&](RangeRequest* range) {
    if (tail->reply == Reply::kWhole) return whole.start(range);
    tail->bytes.clear();
    context_->progressDone = 0;
    tail->judged = false;
    tail->reply = Reply::kAsAsked;
    tail->asked = 0;
    range->suffix = tailBytes_;
    return true;
  };
  // The bytes are the end's until the answer turns out to be the whole
  // archive; then they are the plain download's.
  request.onBody = [&](const Answer& got, const char* data, std::size_t size) {
    if (tail->reply != Reply::kWhole) {
      Take taken = takeTail(tail, got, data, size);
      if (tail->reply != Reply::kWhole) return taken;
    }
    return whole.take(got, data, size);
  };
  request.after = [&](const Connection::Result& result) {
    if (tail->reply == Reply::kWhole) return whole.after(result);
    return tail->reply == Reply::kAsAsked ? After::kIfTransient : After::kStop;
  };
  Connection::Result result =
      context_->connection->request(context_->options.url, request);
  if (tail->reply == Reply::kWhole) {
    tail->download = whole.finish(result);
    return Fetched();
  }
  if (tail->reply != Reply::kAsAsked) return Fetched::planEnds();
  if (tail->asked > 0 && tail->bytes.size() == tail->asked) return Fetched();
  // A body shorter than its range is none.
  if (result.status.ok()) return Fetched::planEnds();
  return Fetched::transferFailed(result.status);
}

// Judges the answer to the request for the end by its first piece, and
// keeps the pieces of the end. An answer that is the whole archive is left
// to the plain download.
Take RangedUpdate::takeTail(Tail* tail, const Answer& got, const char* data,
                            std::size_t size) {
  if (!tail->judged) {
    tail->judged = true;
    tail->reply = judgeAnswer(Asked::end(tailBytes_), got);
    if (tail->reply == Reply::kWhole) return Take::taken();
    if (tail->reply != Reply::kAsAsked) {
      tail->reply = Reply::kOdd;
      return Take::stop();
    }
    identity_ = ArchiveIdentity{got.total, got.validator()};
    tail->asked = got.last - got.first + 1;
  }
  // Bytes past the range are not taken: the answer ends with it.
  const bool over = size > tail->asked - tail->bytes.size();
  if (over) size = static_cast<std::size_t>(tail->asked - tail->bytes.size());
  tail->bytes.append(data, size);
  // A small archive comes whole in its end: that is the download.
  if (got.first == 0) {
    context_->toDownload = got.total;
    context_->received(size);
  } else {
    context_->report->downloaded += size;
  }
  return over ? Take::stop() : Take::taken();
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
// to `to`. A try that breaks off goes on from its last byte. Any answer but
// the range asked for ends the plan (a 200: the archive changed).
Fetched RangedUpdate::fetchRange(std::uint64_t first, std::uint64_t last,
                                 const ByteFunction& to) {
  std::uint64_t next = first;
  bool judged = false;
  Reply reply = Reply::kAsAsked;
  Connection::Retried request;
  request.start = [&](RangeRequest* asked) {
    asked->ranged = true;
    asked->first = next;
    asked->last = last;
    asked->ifRange = identity_.validator;
    judged = false;
    return true;
  };
  request.onBody = [&](const Answer& got, const char* data, std::size_t size) {
    if (!judged) {
      judged = true;
      reply = judgeAnswer(
          Asked::piece(next, last, identity_.total, identity_.validator), got);
    }
    if (reply != Reply::kAsAsked) return Take::stop();
    // Bytes past the range are not taken: the answer ends with it.
    const bool over = size > last + 1 - next;
    if (over) size = static_cast<std::size_t>(last + 1 - next);
    Status written = to(data, size);
    if (!written.ok()) return Take::failed(std::move(written));
    next += size;
    context_->received(size);
    return over ? Take::stop() : Take::taken();
  };
  request.after = [&](const Connection::Result&) {
    return reply == Reply::kAsAsked ? After::kIfTransient : After::kStop;
  };
  const Connection::Result result =
      context_->connection->request(context_->options.url, request);
  return rangeFetched(result, reply, next, last);
}

// Makes the plan from the end, and fetches by it what the archive lacks
// after the first `keptBytes`, which an earlier run kept of this very
// archive; or, when the new archive is the installed one with bytes added,
// those bytes onto its end.
Status RangedUpdate::byPlan(std::string tail, std::uint64_t keptBytes) {
  Plan plan;
  const Status planned = makePlan(std::move(tail), &plan);
  facts_.known = RouteFacts::Known::kPlan;
  facts_.planned = planned.ok();
  facts_.appends = plan.appendsTo > 0;
  facts_.pieces = &plan.pieces;
  facts_.kept = keptBytes;
  facts_.inMemory = plan.memoryOffset;
  facts_.line = context_->connection->line();
  const Route route = chooseRoute(facts_);
  if (route.way == Way::kPlain) {
    installed_.reset();
    return plainDownload(keptBytes,
                         keptBytes > 0 ? identity_ : ArchiveIdentity());
  }
  if (route.way == Way::kWholeRun) takeWholeRun(&plan, keptBytes);
  const Fetched got = writePlanned(plan, route, keptBytes);
  if (got.kind() != Fetched::Kind::kPlanEnds)
    return got.status(context_->failedDownload);
  return planEnded();
}

// The plan: the new archive's central directory, from the end that was
// fetched (fetched further when it begins before the end), compared with
// the installed archive's.
Status RangedUpdate::makePlan(std::string tail, Plan* plan) {
  ArchiveEnd end;
  Status status = readArchiveEnd(tail, identity_.total, &end);
  if (!status.ok()) return status;
  plan->memoryOffset = identity_.total - tail.size();
  plan->memory = std::move(tail);  // one copy of the end, not two
  if (end.directoryOffset < plan->memoryOffset) {
    status = fetchHead(end.directoryOffset, plan);
    if (!status.ok()) return status;
  }
  ArchiveIndex index;
  status =
      readArchiveDirectory(std::string_view(plan->memory)
                               .substr(static_cast<std::size_t>(
                                   end.directoryOffset - plan->memoryOffset)),
                           end, &index);
  if (status.ok()) status = checkEntriesBeforeDirectory(index);
  // The segment tables lie before the directory, in an entry of their own:
  // at hand with the end most often, fetched further otherwise. Tables
  // that do not check are none: their entries are planned whole.
  const ArchiveEntry* tables = segmentTablesEntry(index);
  if (status.ok() && tables && tables->headerOffset < plan->memoryOffset)
    status = fetchHead(tables->headerOffset, plan);
  if (!status.ok()) return status;
  (void)segmentTablesFromBytes(plan->memory, plan->memoryOffset, &index);
  planned_ = std::move(index);
  return planFromDirectories(plan);
}

// What is needed of the archive begins before the end that came, at
// `from`: the bytes from there to the end, fetched.
Status RangedUpdate::fetchHead(std::uint64_t from, Plan* plan) {
  std::string head;
  const Fetched got = fetchRange(from, plan->memoryOffset - 1,
                                 [&head](const char* data, std::size_t size) {
                                   head.append(data, size);
                                   return Status();
                                 });
  if (got.failed()) return got.status(context_->failedDownload);
  if (!got.done()) return Status::failed("the plan ends");
  plan->memory = head + plan->memory;
  plan->memoryOffset = from;
  return Status();
}

// The pieces of the new archive from the two directories: the bytes after
// the installed archive when the new one is it with bytes added (and the
// update may append to it), else what is copied and what fetched.
Status RangedUpdate::planFromDirectories(Plan* plan) {
  const ArchiveIndex& index = *planned_;
  InstalledArchive& installed = installedArchive_;
  const std::uint64_t gap = context_->options.mergeGap;
  if (installedRead_) readHeaderLengths(installed_.get(), &installed);
  if (installedRead_ && context_->options.append &&
      planAppend(index, identity_.total, plan->memoryOffset, installed,
                 installedLength_, gap, &plan->pieces)) {
    plan->appendsTo = installedLength_;
  } else {
    Status status = planPieces(index, identity_.total, plan->memoryOffset,
                               installed, gap, &plan->pieces);
    if (!status.ok()) {
      planned_.reset();
      return status;
    }
  }
  // The installed archive stays as it is while the update runs (the update
  // lock): staging can take what was read of it.
  if (installedRead_) context_->report->installed = std::move(installed.index);
  return Status();
}

// The archive before its end in one run: on this line it comes sooner than
// the pieces, which copy from the installed archive. Says so.
void RangedUpdate::takeWholeRun(Plan* plan, std::uint64_t keptBytes) {
  out_ << "Downloading the whole archive: on this line that is quicker than "
          "fetching "
       << piecesAfter(plan->pieces, keptBytes).fetches << " pieces"
       << std::endl;
  installed_.reset();
  plan->pieces = {{Piece::Source::kFetch, 0, plan->memoryOffset},
                  {Piece::Source::kMemory, plan->memoryOffset,
                   identity_.total - plan->memoryOffset}};
}

// Writes the archive by the plan, after what is kept already, and closes it.
Fetched RangedUpdate::writePlanned(const Plan& plan, const Route& route,
                                   std::uint64_t keptBytes) {
  Status status = prepareTarget(plan, route, &keptBytes);
  if (!status.ok()) return Fetched::deliveryFailed(status);
  reused_ = announce(plan.pieces, keptBytes, appendedTo_);
  status = openTarget(keptBytes);
  if (!status.ok()) return Fetched::deliveryFailed(status);
  beginArrival(route.stageBehind);
  const Fetched got = assemble(plan);
  installed_.reset();
  if (got.failed()) {
    stopArrival();
    (void)target_->close();
  }
  if (!got.done()) return got;
  status = closeAssembled(reused_);
  if (!status.ok()) {
    stopArrival();
    return Fetched::deliveryFailed(status);
  }
  if (arrival_) arrival_->reached(identity_.total);
  return Fetched();
}

// Before the first byte is written: the disk space for what the plan writes
// (what follows the installed archive, when appended to it; else what the
// target lacks), and, appended to, the journal that cuts the installed
// archive back. *keptBytes becomes where the writing begins.
Status RangedUpdate::prepareTarget(const Plan& plan, const Route& route,
                                   std::uint64_t* keptBytes) {
  const bool appends = route.way == Way::kAppend;
  const std::uint64_t from = appends ? plan.appendsTo : *keptBytes;
  const FetchHooks& hooks = context_->options.hooks;
  if (hooks.beforeWriting) {
    const std::optional<ArchiveIndex>& installed = context_->report->installed;
    Status status =
        hooks.beforeWriting(identity_.total > from ? identity_.total - from : 0,
                            &*planned_, installed ? &*installed : nullptr);
    if (!status.ok()) return status;
  }
  if (!appends) return Status();
  // A download that an earlier run kept is of no use then.
  context_->target.discard();
  AppendedArchive* append = context_->options.append;
  Status status = append->begin(plan.appendsTo, context_->watcher);
  if (!status.ok()) return status;
  appendedTo_ = plan.appendsTo;
  target_ = append->file();
  failedWrite_ =
      "Failed to write file " + printable(context_->options.installedArchive);
  *keptBytes = appendedTo_;
  return Status();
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

// Records the archive that the plan is for and opens the target after the
// first `keptBytes`. Appended to, the installed archive has no state: its
// first bytes are its own.
Status RangedUpdate::openTarget(std::uint64_t keptBytes) {
  if (appendedTo_ == 0) {
    PartialDownload& target = context_->target;
    Status status = target.writeState(identity_);
    if (!status.ok())
      return status.within("Failed to write file " +
                           printable(target.statePath()));
    context_->report->kept = keptBytes;
  }
  return target_->open(keptBytes).within(failedWrite_);
}

// Writes the pieces in order, after what is kept already: those to fetch
// with several requests in flight as the line asks, the others as the
// fetched bytes reach them.
Fetched RangedUpdate::assemble(const Plan& plan) {
  std::vector<ByteRange> ranges;
  std::uint64_t fetchBytes = 0;
  for (const Piece& piece : plan.pieces) {
    const std::uint64_t end = piece.offset + piece.length;
    const std::uint64_t from = std::max(piece.offset, target_->written());
    if (piece.source != Piece::Source::kFetch || end <= from) continue;
    ranges.push_back({from, end - 1});
    fetchBytes += end - from;
  }
  std::size_t next = 0;  // the first piece not yet written, but fetched ones
  RangeFetch fetch(
      context_->connection, context_->options.url, identity_,
      lanesFor(context_->connection->line(), fetchBytes, ranges.size(),
               ranges.size() == 1),
      [&](std::uint64_t offset, const char* data, std::size_t size) {
        Status status = fillTo(plan, offset, &next);
        if (status.ok() && target_->written() != offset)
          status = Status::failed("the pieces came out of order")
                       .within(failedWrite_);
        if (status.ok())
          status = target_->write(data, size).within(failedWrite_);
        if (status.ok()) tellArrival(false);
        return status;
      },
      [this](std::size_t size) { context_->received(size); },
      [this](const ByteRange& run, std::uint64_t bytes, std::size_t count) {
        return restWhole(run, bytes, count);
      });
  const Fetched got = fetch.run(std::move(ranges));
  if (!got.done()) return got;
  Status filled = fillTo(plan, identity_.total, &next);
  return filled.ok() ? Fetched() : Fetched::deliveryFailed(filled);
}

// Writes the pieces before `offset` that are not fetched, from piece *next
// on: copied from the installed archive, or from the end in memory.
Status RangedUpdate::fillTo(const Plan& plan, std::uint64_t offset,
                            std::size_t* next) {
  for (; *next < plan.pieces.size(); ++*next) {
    const Piece& piece = plan.pieces[*next];
    const std::uint64_t done = target_->written();
    const std::uint64_t end = std::min(piece.offset + piece.length, offset);
    if (piece.offset >= offset) break;
    if (end <= done || piece.source == Piece::Source::kFetch) continue;
    Status status =
        piece.source == Piece::Source::kCopy
            ? copy(piece.from + (done - piece.offset), end - done)
            : target_
                  ->write(plan.memory.data() + (done - plan.memoryOffset),
                          static_cast<std::size_t>(end - done))
                  .within(failedWrite_);
    if (!status.ok()) return status;
    tellArrival(true);
    if (end < piece.offset + piece.length) break;
  }
  return Status();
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

// The plan ends before the archive is whole (the archive changed on the
// server, or an answer that was not asked for): the installed archive, when
// appended to, is cut back to its own bytes, and the archive, maybe
// another one now, comes in one plain download.
Status RangedUpdate::planEnded() {
  stopArrival();
  if (appendedTo_ > 0) {
    Status status = context_->options.append->cutBack();
    if (!status.ok()) return status;
    appendedTo_ = 0;
    target_ = &context_->target;
    failedWrite_ = context_->failedWrite;
  }
  target_->discard();
  return plainDownload(0, ArchiveIdentity());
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
  // The OS copies them; a watcher reads them back from the file.
  return target_->copy(installed_.get(), from, length)
      .within("Failed to copy from " +
              printable(context_->options.installedArchive));
}

// Tells whoever runs behind the plan what it is for, when the route says
// staging runs behind, and of the bytes that an earlier run kept.
void RangedUpdate::beginArrival(bool stageBehind) {
  const FetchHooks& hooks = context_->options.hooks;
  if (!stageBehind || !hooks.planned || !planned_) return;
  arrival_ = hooks.planned(target_->path(), &*planned_,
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

// Whoever runs behind the plan stops: the archive it was for will not be.
void RangedUpdate::stopArrival() {
  if (arrival_) arrival_->stop();
  arrival_ = nullptr;
}

Status RangedUpdate::plainDownload(std::uint64_t keep,
                                   const ArchiveIdentity& known) {
  return WholeDownload(context_).run(keep, known);
}

}  // namespace launcher
