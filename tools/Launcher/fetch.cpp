#include "fetch.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "files.h"
#include "platform.h"
#include "release.h"
#include "zipdir.h"

namespace launcher {
namespace {

constexpr char kStateHeader[] = "launcher-partial-v1";
constexpr std::size_t kCopyChunk = 1 << 20;

std::string statePath(const std::string& partialPath) {
  return partialPath + ".state";
}

// What identifies the server's archive that a kept download is part of.
struct Identity {
  std::uint64_t total = 0;
  std::string validator;
  bool operator==(const Identity& other) const {
    return total == other.total && validator == other.validator;
  }
};

bool readState(const std::string& partialPath, Identity* identity) {
  FileHandle file;
  if (!openFile(statePath(partialPath), "rb", &file).ok()) return false;
  char buffer[4096];
  const size_t n = fread(buffer, 1, sizeof buffer, file.get());
  std::istringstream lines(std::string(buffer, n));
  std::string header, total;
  if (!std::getline(lines, header) || header != kStateHeader ||
      !std::getline(lines, total) || !std::getline(lines, identity->validator))
    return false;
  char* end = nullptr;
  identity->total = std::strtoull(total.c_str(), &end, 10);
  return !total.empty() && *end == '\0' && !identity->validator.empty();
}

Status writeState(const std::string& partialPath, const Identity& identity) {
  std::ostringstream text;
  text << kStateHeader << "\n"
       << identity.total << "\n"
       << identity.validator << "\n";
  return replaceFileContents(statePath(partialPath), text.str());
}

// One piece of the new archive, by where its bytes come from.
struct Piece {
  enum class Source { kFetch, kCopy, kMemory };
  Source source;
  std::uint64_t offset, length;
  std::uint64_t from = 0;  // kCopy: in the installed archive; kMemory: in it
};

// Whether a range answer is of the archive whose validator is `validator`;
// an answer that names none says nothing against it.
bool sameValidator(const Answer& answer, const std::string& validator) {
  return answer.validator().empty() || answer.validator() == validator;
}

// The name below the top folder, which may be named anew in every release.
std::string belowTop(const std::string& name) {
  const size_t slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

// The archive being written: in order, each byte also to the watcher.
class Target {
 public:
  Target(const std::string& path, DownloadWatcher* watcher)
      : path_(path), watcher_(watcher) {}

  // From the start, or after the first `keep` bytes that are there.
  Status open(std::uint64_t keep) {
    file_.reset();
    Status status = openFile(path_, keep > 0 ? "r+b" : "wb", &file_);
    if (!status.ok()) return status;
    written_ = writtenBack_ = 0;
    std::uint64_t size = 0;
    status = sizeOfFile(file_.get(), &size);
    if (!status.ok()) return status;
    // What is written next goes at its end.
    if (size != keep)
      return Status::failed("the kept download has another size");
    if (watcher_) watcher_->begin();
    // What is kept is read once more for the watcher, which sees every byte.
    std::vector<char> buffer(
        watcher_ ? std::min<std::uint64_t>(keep, kCopyChunk) : 0);
    if (!watcher_) written_ = keep;
    while (written_ < keep) {
      std::size_t got = 0;
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer.size(), keep - written_));
      status = readAt(file_.get(), written_, buffer.data(), want, &got);
      if (!status.ok()) return status;
      if (got != want) return Status::failed("the kept download is shorter");
      if (watcher_) watcher_->add(buffer.data(), got);
      written_ += got;
    }
    writtenBack_ = written_;
    if (fseek(file_.get(), static_cast<long>(0), SEEK_END) != 0)
      return Status::failed(lastErrorText());
    return Status();
  }

  Status write(const char* data, std::size_t size) {
    Status status =
        writeDownloaded(file_.get(), data, size, &written_, &writtenBack_);
    if (status.ok() && watcher_) watcher_->add(data, size);
    return status;
  }

  Status close() {
    FILE* file = file_.release();
    if (!file) return Status();
    Status status;
    if (fflush(file) != 0) status = Status::failed(lastErrorText());
    if (fclose(file) != 0 && status.ok())
      status = Status::failed(lastErrorText());
    return status;
  }

  std::uint64_t written() const { return written_; }
  bool watched() const { return watcher_ != nullptr; }

  // Appends `size` bytes of `from` at `offset`, not seen by a watcher.
  Status copy(FILE* from, std::uint64_t offset, std::uint64_t size) {
    Status status = copyFileBytes(from, offset, file_.get(), size);
    if (status.ok()) written_ += size;
    return status;
  }

 private:
  std::string path_;
  DownloadWatcher* watcher_;
  FileHandle file_;
  std::uint64_t written_ = 0, writtenBack_ = 0;
};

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
  enum class Outcome { kDone, kWhole, kWholeBroken, kPlanEnds, kFailed };

  Status whole(std::uint64_t keep, const Identity& identity, int firstTry = 1);
  Outcome fetchTail(std::string* tail, Status* status);
  Outcome fetchRange(std::uint64_t first, std::uint64_t last,
                     const std::function<Status(const char*, std::size_t)>& to,
                     Status* status);
  Status plan(const std::string& tail, std::vector<Piece>* pieces,
              std::string* memory, std::uint64_t* memoryOffset);
  Status assemble(const std::vector<Piece>& pieces, const std::string& memory,
                  std::uint64_t memoryOffset, Outcome* outcome);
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
  Target target_;
  FetchReport* report_;
  const std::string failedDownload_, failedWrite_;
  Identity identity_;
  std::uint64_t toDownload_ = 0, progressDone_ = 0;
  long lastRetryAfter_ = 0;
  int nextTry_ = 2;  // of whole(), after a first request that broke off
  Status writeFailure_;
  FileHandle kept_;  // the installed archive, while it is copied from
};

// One plain download of the whole archive, going on after the first `keep`
// bytes of it when those are there for `identity`. A try that breaks off
// goes on from its last byte, when the answer named a validator.
Status Fetch::whole(std::uint64_t keep, const Identity& identity,
                    int firstTry) {
  Identity known = identity;
  Status status;
  for (int tries = firstTry;; ++tries) {
    if (tries > 1) connection_->waitBeforeRetry(tries - 1, lastRetryAfter_);
    status = target_.open(keep);
    progressDone_ = 0;
    toDownload_ = known.total > keep ? known.total - keep : 0;
    if (!status.ok()) return status.within(failedWrite_);
    report_->kept = keep;
    if (keep > 0 && keep >= known.total) {
      // Every byte arrived before the try broke off: nothing to ask for.
      report_->total = target_.written();
      return target_.close().within(failedWrite_);
    }
    RangeRequest range;
    if (keep > 0) {
      range.ranged = true;
      range.first = keep;
      range.last = known.total - 1;
      range.ifRange = known.validator;
    }
    bool checked = false, otherBytes = false;
    Answer answer;
    Connection::Result result = connection_->get(
        options_.url, range,
        [&](const Answer& got, const char* data, std::size_t size) {
          if (!checked) {
            checked = true;
            if (got.status == 206 &&
                !(got.hasContentRange && !got.multipart && got.first == keep &&
                  got.last + 1 == known.total && got.total == known.total &&
                  sameValidator(got, known.validator))) {
              otherBytes = true;
              return false;
            }
            if (got.status != 206) {
              // All of it, maybe another archive than the one kept.
              keep = 0;
              (void)removeFile(statePath(options_.partialPath));
              Status restarted = target_.open(0);
              if (!restarted.ok()) {
                writeFailure_ = restarted.within(failedWrite_);
                return false;
              }
              report_->kept = 0;
              known = Identity{got.hasLength ? got.length : 0, got.validator()};
              toDownload_ = known.total;
              progressDone_ = 0;
              if (known.total > 0 && !known.validator.empty())
                (void)writeState(options_.partialPath, known);
            }
          }
          return take(data, size);
        },
        ProgressFunction(), &answer);
    if (otherBytes && writeFailure_.ok()) {
      // Not the rest of the kept download: it goes, and the archive comes
      // whole in the next try.
      (void)target_.close();
      discardPartial(options_.partialPath);
      keep = 0;
      known = Identity();
      if (tries < connection_->options().attempts) continue;
      return Status::failed("the server sent other bytes than those asked for")
          .within(failedDownload_);
    }
    const bool canGoOn = !known.validator.empty() && known.total > 0;
    if (!writeFailure_.ok() ||
        (!result.status.ok() &&
         (!result.transient || tries >= connection_->options().attempts))) {
      (void)target_.close();
      // What arrived is kept only where a later try can tell that it is
      // part of the same archive.
      if (!canGoOn) discardPartial(options_.partialPath);
      return writeFailure_.ok() ? result.status.within(failedDownload_)
                                : writeFailure_;
    }
    if (result.status.ok()) {
      report_->total = target_.written();
      return target_.close().within(failedWrite_);
    }
    // Go on from what arrived, where the server can say it is the same.
    const bool closed = target_.close().ok();
    keep = canGoOn && closed ? target_.written() : 0;
    lastRetryAfter_ = result.retryAfter;
  }
}

// The end of the archive, where its central directory is, into *tail. A
// server that ignores ranges answers with the whole archive, which is then
// the download (kWhole): written to the target as it arrives, and gone on
// with by whole() when it breaks off.
Fetch::Outcome Fetch::fetchTail(std::string* tail, Status* status) {
  for (int tries = 1;; ++tries) {
    tail->clear();
    progressDone_ = 0;
    RangeRequest range;
    range.suffix = options_.tailBytes;
    enum class Mode { kUnknown, kTail, kWhole, kOdd } mode = Mode::kUnknown;
    Answer answer;
    Connection::Result result = connection_->get(
        options_.url, range,
        [&](const Answer& got, const char* data, std::size_t size) {
          if (mode == Mode::kUnknown && got.status == 206) {
            const bool asked = got.hasContentRange && !got.multipart &&
                               got.last + 1 == got.total &&
                               got.total - got.first ==
                                   std::min(got.total, options_.tailBytes);
            mode = asked ? Mode::kTail : Mode::kOdd;
            identity_ = Identity{got.total, got.validator()};
          } else if (mode == Mode::kUnknown && got.hasContentRange) {
            mode = Mode::kOdd;  // a part that claims to be the whole
          } else if (mode == Mode::kUnknown) {
            mode = Mode::kWhole;
            discardPartial(options_.partialPath);
            Status opened = target_.open(0);
            if (!opened.ok()) {
              writeFailure_ = opened.within(failedWrite_);
              return false;
            }
            identity_ =
                Identity{got.hasLength ? got.length : 0, got.validator()};
            toDownload_ = identity_.total;
            if (identity_.total > 0 && !identity_.validator.empty())
              (void)writeState(options_.partialPath, identity_);
          }
          if (mode == Mode::kOdd) return false;
          if (mode == Mode::kTail) {
            if (tail->size() + size > options_.tailBytes) {
              mode = Mode::kOdd;
              return false;
            }
            tail->append(data, size);
            // A small archive comes whole in its end: that is the download.
            if (got.first == 0) {
              toDownload_ = got.total;
              received(size);
            } else {
              report_->downloaded += size;
            }
            return true;
          }
          return take(data, size);
        },
        ProgressFunction(), &answer);
    if (!writeFailure_.ok()) {
      *status = writeFailure_;
      (void)target_.close();
      discardPartial(options_.partialPath);
      return Outcome::kFailed;
    }
    if (mode == Mode::kOdd) return Outcome::kPlanEnds;
    if (mode == Mode::kWhole) {
      if (result.status.ok()) {
        report_->total = target_.written();
        *status = target_.close().within(failedWrite_);
        return status->ok() ? Outcome::kWhole : Outcome::kFailed;
      }
      (void)target_.close();
      if (!result.transient || tries >= connection_->options().attempts) {
        if (identity_.validator.empty()) discardPartial(options_.partialPath);
        *status = result.status.within(failedDownload_);
        return Outcome::kFailed;
      }
      // Broken off: whole() goes on from what arrived, with the next try.
      lastRetryAfter_ = result.retryAfter;
      nextTry_ = tries + 1;
      return Outcome::kWholeBroken;
    }
    if (result.status.ok()) return Outcome::kDone;
    if (!result.transient || tries >= connection_->options().attempts) {
      *status = result.status.within(failedDownload_);
      return Outcome::kFailed;
    }
    connection_->waitBeforeRetry(tries, result.retryAfter);
  }
}

// Bytes first..last of the archive, with If-Range on its validator, handed
// to `to`. A try that breaks off goes on from its last byte. A 200 means
// that the archive changed (kWhole); any answer but the range asked for
// ends the plan.
Fetch::Outcome Fetch::fetchRange(
    std::uint64_t first, std::uint64_t last,
    const std::function<Status(const char*, std::size_t)>& to, Status* status) {
  std::uint64_t next = first;
  for (int tries = 1;; ++tries) {
    RangeRequest range;
    range.ranged = true;
    range.first = next;
    range.last = last;
    range.ifRange = identity_.validator;
    enum class Mode { kUnknown, kRange, kChanged, kOdd } mode = Mode::kUnknown;
    Answer answer;
    Connection::Result result = connection_->get(
        options_.url, range,
        [&](const Answer& got, const char* data, std::size_t size) {
          if (mode == Mode::kUnknown) {
            if (got.status != 206 && got.hasContentRange)
              mode = Mode::kOdd;
            else if (got.status != 206)
              mode = Mode::kChanged;
            else if (!got.hasContentRange || got.multipart ||
                     got.first != range.first || got.last != last ||
                     got.total != identity_.total ||
                     !sameValidator(got, identity_.validator))
              mode = Mode::kOdd;
            else
              mode = Mode::kRange;
          }
          if (mode != Mode::kRange) return false;
          if (size > last + 1 - next) {
            mode = Mode::kOdd;
            return false;
          }
          Status written = to(data, size);
          if (!written.ok()) {
            writeFailure_ = written;
            return false;
          }
          next += size;
          received(size);
          return true;
        },
        ProgressFunction(), &answer);
    if (!writeFailure_.ok()) {
      *status = writeFailure_;
      return Outcome::kFailed;
    }
    if (mode == Mode::kChanged) return Outcome::kWhole;
    if (mode == Mode::kOdd) return Outcome::kPlanEnds;
    if (result.status.ok())  // a body shorter than its range is none
      return next == last + 1 ? Outcome::kDone : Outcome::kPlanEnds;
    if (!result.transient || tries >= connection_->options().attempts) {
      *status = result.status.within(failedDownload_);
      return Outcome::kFailed;
    }
    connection_->waitBeforeRetry(tries, result.retryAfter);
  }
}

// The pieces of the new archive, from the end that was fetched (its
// central directory) and the installed archive.
Status Fetch::plan(const std::string& tail, std::vector<Piece>* pieces,
                   std::string* memory, std::uint64_t* memoryOffset) {
  const std::uint64_t total = identity_.total;
  ZipDirectory dir;
  Status status = locateZipDirectory(tail, total, &dir);
  if (!status.ok()) return status;
  *memory = tail;
  *memoryOffset = total - tail.size();
  if (dir.offset < *memoryOffset) {
    std::string head;
    Status fetched;
    Outcome outcome = fetchRange(
        dir.offset, *memoryOffset - 1,
        [&head](const char* data, std::size_t size) {
          head.append(data, size);
          return Status();
        },
        &fetched);
    if (outcome != Outcome::kDone)
      return fetched.ok() ? Status::failed("the plan ends") : fetched;
    *memory = head + *memory;
    *memoryOffset = dir.offset;
  }
  status = readZipDirectory(
      memory->substr(static_cast<std::size_t>(dir.offset - *memoryOffset)),
      &dir);
  if (!status.ok()) return status;

  // The installed archive's entries, by their names below the top folder.
  std::map<std::string, const ZipRecord*> old;
  ZipDirectory oldDir;
  std::vector<std::uint64_t> oldStarts;  // sorted local header offsets
  if (!options_.keptArchive.empty() &&
      openFile(options_.keptArchive, "rb", &kept_).ok() &&
      readZipDirectory(kept_.get(), &oldDir).ok()) {
    for (const ZipRecord& record : oldDir.records) {
      old.emplace(belowTop(record.name), &record);
      oldStarts.push_back(record.localHeaderOffset);
    }
    std::sort(oldStarts.begin(), oldStarts.end());
  }
  auto oldEnd = [&](std::uint64_t start) {
    auto next = std::upper_bound(oldStarts.begin(), oldStarts.end(), start);
    return next == oldStarts.end() ? oldDir.offset : *next;
  };

  std::vector<const ZipRecord*> entries;
  for (const ZipRecord& record : dir.records) entries.push_back(&record);
  std::sort(entries.begin(), entries.end(),
            [](const ZipRecord* a, const ZipRecord* b) {
              return a->localHeaderOffset < b->localHeaderOffset;
            });
  // What lies in memory already is not fetched or copied.
  const std::uint64_t inMemory = *memoryOffset;
  auto add = [pieces, inMemory](Piece::Source source, std::uint64_t offset,
                                std::uint64_t length, std::uint64_t from) {
    if (offset >= inMemory) return;
    length = std::min(length, inMemory - offset);
    if (length == 0) return;
    if (!pieces->empty() && source != Piece::Source::kCopy &&
        pieces->back().source == source)
      pieces->back().length += length;
    else
      pieces->push_back({source, offset, length, from});
  };
  std::uint64_t at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipRecord& entry = *entries[i];
    const std::uint64_t start = entry.localHeaderOffset;
    const std::uint64_t end =
        i + 1 < entries.size() ? entries[i + 1]->localHeaderOffset : dir.offset;
    if (start < at || end < start) return Status::failed("entries overlap");
    add(Piece::Source::kFetch, at, start - at, 0);
    at = end;
    auto match = old.find(belowTop(entry.name));
    const ZipRecord* was = match == old.end() ? nullptr : match->second;
    if (!was || belowTop(entry.name).empty() || was->method != entry.method ||
        was->flags != entry.flags || was->crc != entry.crc ||
        was->compressedSize != entry.compressedSize ||
        was->size != entry.size) {
      add(Piece::Source::kFetch, start, end - start, 0);
      continue;
    }
    // The installed entry's local header says where its data lies.
    std::string header(30, '\0');
    std::size_t got = 0;
    if (!readAt(kept_.get(), was->localHeaderOffset, &header[0], 30, &got)
             .ok() ||
        got != 30) {
      add(Piece::Source::kFetch, start, end - start, 0);
      continue;
    }
    const std::uint64_t oldHeader = localHeaderLength(header);
    const std::uint64_t oldName = was->name.size();
    const std::uint64_t extra = oldHeader - 30 - oldName;
    const std::uint64_t newHeader = 30 + entry.name.size() + extra;
    const std::uint64_t oldData = was->localHeaderOffset + oldHeader;
    const std::uint64_t descriptor =
        oldEnd(was->localHeaderOffset) - oldData - was->compressedSize;
    if (oldHeader < 30 + oldName ||
        oldEnd(was->localHeaderOffset) < oldData + was->compressedSize ||
        end - start != newHeader + entry.compressedSize + descriptor) {
      add(Piece::Source::kFetch, start, end - start, 0);
      continue;
    }
    // The header is the same but for the name, which the central directory
    // gives: copied when that is the same too, fetched otherwise.
    if (entry.name == was->name)
      add(Piece::Source::kCopy, start, newHeader, was->localHeaderOffset);
    else
      add(Piece::Source::kFetch, start, newHeader, 0);
    add(Piece::Source::kCopy, start + newHeader,
        entry.compressedSize + descriptor, oldData);
  }
  if (at < *memoryOffset) add(Piece::Source::kFetch, at, *memoryOffset - at, 0);
  pieces->push_back(
      {Piece::Source::kMemory, *memoryOffset, total - *memoryOffset, 0});

  // Pieces to fetch that lie close together are fetched as one, the copy
  // between them included: one request costs more than a few kilobytes.
  std::vector<Piece> merged;
  for (const Piece& piece : *pieces) {
    if (piece.source == Piece::Source::kFetch && merged.size() >= 2 &&
        merged.back().source == Piece::Source::kCopy &&
        merged[merged.size() - 2].source == Piece::Source::kFetch &&
        merged.back().length < options_.mergeGap) {
      const Piece gap = merged.back();
      merged.pop_back();
      merged.back().length += gap.length + piece.length;
      continue;
    }
    if (!merged.empty() && piece.source == Piece::Source::kFetch &&
        merged.back().source == Piece::Source::kFetch) {
      merged.back().length += piece.length;
      continue;
    }
    merged.push_back(piece);
  }
  *pieces = std::move(merged);
  return Status();
}

Status Fetch::assemble(const std::vector<Piece>& pieces,
                       const std::string& memory, std::uint64_t memoryOffset,
                       Outcome* outcome) {
  *outcome = Outcome::kDone;
  std::vector<char> buffer;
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
      case Piece::Source::kCopy: {
        if (!target_.watched()) {
          // Nothing needs to see the bytes: the OS copies them.
          status = target_.copy(kept_.get(), piece.from + skip, length);
          if (!status.ok())
            return status.within("Failed to copy from " +
                                 printable(options_.keptArchive));
          break;
        }
        buffer.resize(kCopyChunk);
        for (std::uint64_t copied = 0; copied < length;) {
          const std::size_t want = static_cast<std::size_t>(
              std::min<std::uint64_t>(kCopyChunk, length - copied));
          std::size_t got = 0;
          status = readAt(kept_.get(), piece.from + skip + copied,
                          buffer.data(), want, &got);
          if (status.ok() && got != want)
            status = Status::failed("the installed archive is shorter");
          if (!status.ok())
            return status.within("Failed to read file " +
                                 printable(options_.keptArchive));
          status = target_.write(buffer.data(), got);
          if (!status.ok()) return status.within(failedWrite_);
          copied += got;
        }
        break;
      }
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

Status Fetch::run() {
  *report_ = FetchReport();
  Identity keptIdentity;
  FileInfo partial;
  std::uint64_t keptBytes = 0;
  if (readState(options_.partialPath, &keptIdentity) &&
      fileInfo(options_.partialPath, &partial).ok() &&
      partial.kind == FileKind::kFile && partial.size <= keptIdentity.total)
    keptBytes = partial.size;
  else
    discardPartial(options_.partialPath);
  if (!options_.useRanges) {
    discardPartial(options_.partialPath);
    return whole(0, Identity());
  }
  // With no installed archive there is nothing to copy from: one plain
  // download, going on after what an earlier run kept (a kept download
  // that is complete is checked against the server's by its end below).
  FileInfo installed;
  const bool nothingToCopy = options_.keptArchive.empty() ||
                             !fileInfo(options_.keptArchive, &installed).ok() ||
                             installed.kind != FileKind::kFile;
  const bool keptComplete = keptBytes > 0 && keptBytes == keptIdentity.total;
  if (nothingToCopy && !keptComplete)
    return whole(keptBytes, keptBytes > 0 ? keptIdentity : Identity());

  std::string tail;
  Status status;
  Outcome outcome = fetchTail(&tail, &status);
  if (outcome == Outcome::kFailed || outcome == Outcome::kWhole) return status;
  if (outcome == Outcome::kWholeBroken) {
    const bool canGoOn = identity_.total > 0 && !identity_.validator.empty();
    return whole(canGoOn ? target_.written() : 0,
                 canGoOn ? identity_ : Identity(), nextTry_);
  }
  if (outcome == Outcome::kPlanEnds) {
    discardPartial(options_.partialPath);
    return whole(0, Identity());
  }
  // A small archive came whole as its end.
  if (tail.size() == identity_.total) {
    discardPartial(options_.partialPath);
    status = target_.open(0);
    if (status.ok()) status = target_.write(tail.data(), tail.size());
    if (status.ok()) status = target_.close();
    report_->total = tail.size();
    return status.within(failedWrite_);
  }
  // Without a validator no later request can be told to be for the same
  // archive: no ranges.
  if (identity_.validator.empty()) {
    discardPartial(options_.partialPath);
    return whole(0, Identity());
  }
  if (!(identity_ == keptIdentity)) {
    discardPartial(options_.partialPath);
    keptBytes = 0;
  }
  std::vector<Piece> pieces;
  std::string memory;
  std::uint64_t memoryOffset = 0;
  status = plan(tail, &pieces, &memory, &memoryOffset);
  if (!status.ok()) {
    // Nothing to plan with: one plain download.
    kept_.reset();
    return whole(keptBytes, keptBytes > 0 ? identity_ : Identity());
  }
  // What this run copies and downloads, the end already fetched included.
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
  status = writeState(options_.partialPath, identity_);
  if (!status.ok())
    return status.within("Failed to write file " +
                         printable(statePath(options_.partialPath)));
  status = target_.open(keptBytes);
  if (!status.ok()) return status.within(failedWrite_);
  report_->kept = keptBytes;
  status = assemble(pieces, memory, memoryOffset, &outcome);
  kept_.reset();
  if (!status.ok()) {
    (void)target_.close();
    return status;
  }
  if (outcome != Outcome::kDone) {
    // The server changed the archive, or answered what was not asked:
    // the plan ends, and the archive comes whole.
    (void)target_.close();
    discardPartial(options_.partialPath);
    report_->reused = 0;
    return whole(0, Identity());
  }
  report_->reused = reused;
  report_->total = target_.written();
  if (report_->total != identity_.total)
    return Status::failed("the assembled archive has another length")
        .within(failedDownload_);
  return target_.close().within(failedWrite_);
}

}  // namespace

Status fetchArchive(Connection* connection, const FetchOptions& options,
                    std::ostream& out, const ProgressFunction& progress,
                    DownloadWatcher* watcher, FetchReport* report) {
  return Fetch(connection, options, out, progress, watcher, report).run();
}

void discardPartial(const std::string& partialPath) {
  (void)removeFile(partialPath);
  (void)removeFile(statePath(partialPath));
}

}  // namespace launcher
