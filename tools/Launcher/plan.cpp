#include "plan.h"

#include <algorithm>
#include <map>
#include <string>

namespace launcher {
namespace {

// Adds to the plan as it grows, in order: what lies in memory already is
// neither fetched nor copied, and a piece from the same source as the one
// before it (but a copy, which comes from somewhere else) joins it.
class Pieces {
 public:
  Pieces(std::uint64_t inMemory, std::vector<Piece>* pieces)
      : inMemory_(inMemory), pieces_(pieces) {}

  void add(Piece::Source source, std::uint64_t offset, std::uint64_t length,
           std::uint64_t from = 0) {
    if (offset >= inMemory_) return;
    length = std::min(length, inMemory_ - offset);
    if (length == 0) return;
    if (!pieces_->empty() && source != Piece::Source::kCopy &&
        pieces_->back().source == source)
      pieces_->back().length += length;
    else
      pieces_->push_back({source, offset, length, from});
  }

 private:
  const std::uint64_t inMemory_;
  std::vector<Piece>* pieces_;
};

// The installed archive's entries by their names below the top folder,
// with where each one's span (local header to the next) ends.
class Installed {
 public:
  explicit Installed(const InstalledArchive& archive) : archive_(archive) {
    const ArchiveIndex& index = archive.index;
    for (size_t i = 0; i < index.entries.size(); ++i) {
      byName_.emplace(belowTop(index.name(index.entries[i])), i);
      starts_.push_back(index.entries[i].headerOffset);
    }
    std::sort(starts_.begin(), starts_.end());
  }

  // The entry alike `entry`, or -1.
  long alike(const std::string& entryName, const ArchiveEntry& entry) const {
    const std::string name = belowTop(entryName);
    auto match = byName_.find(name);
    if (name.empty() || match == byName_.end()) return -1;
    const ArchiveEntry& was = archive_.index.entries[match->second];
    const bool same = was.method == entry.method && was.flags == entry.flags &&
                      was.crc == entry.crc &&
                      was.compressedSize == entry.compressedSize &&
                      was.size == entry.size;
    return same ? static_cast<long>(match->second) : -1;
  }

  const ArchiveEntry& entry(long i) const { return archive_.index.entries[i]; }
  std::uint64_t headerLength(long i) const {
    return i < static_cast<long>(archive_.headerLengths.size())
               ? archive_.headerLengths[i]
               : 0;
  }
  // Where the span of the entry whose local header is at `start` ends.
  std::uint64_t spanEnd(std::uint64_t start) const {
    auto next = std::upper_bound(starts_.begin(), starts_.end(), start);
    return next == starts_.end() ? archive_.index.end.directoryOffset : *next;
  }

 private:
  const InstalledArchive& archive_;
  std::map<std::string, size_t> byName_;
  std::vector<std::uint64_t> starts_;
};

// Plans the span start..end of `entry`: copied from the installed entry
// alike it when that is laid out alike too, fetched otherwise.
void planEntry(const std::string& name, const ArchiveEntry& entry,
               std::uint64_t start, std::uint64_t end,
               const Installed& installed, Pieces* pieces) {
  const long i = installed.alike(name, entry);
  if (i < 0) return pieces->add(Piece::Source::kFetch, start, end - start);
  const ArchiveEntry& was = installed.entry(i);
  // The installed entry's local header says where its data lies.
  const std::uint64_t oldHeader = installed.headerLength(i);
  const std::uint64_t oldName = was.storedNameSize;
  const std::uint64_t extra = oldHeader - kZipLocalSize - oldName;
  const std::uint64_t newHeader = kZipLocalSize + entry.storedNameSize + extra;
  const std::uint64_t oldData = was.headerOffset + oldHeader;
  const std::uint64_t oldEnd = installed.spanEnd(was.headerOffset);
  const std::uint64_t descriptor = oldEnd - oldData - was.compressedSize;
  if (oldHeader < kZipLocalSize + oldName ||
      oldEnd < oldData + was.compressedSize ||
      end - start != newHeader + entry.compressedSize + descriptor)
    return pieces->add(Piece::Source::kFetch, start, end - start);
  // The header is the same but for the name, which the central directory
  // gives: copied when that is stored alike too, fetched otherwise.
  if (entry.storedNameSize == was.storedNameSize &&
      entry.storedNameCrc == was.storedNameCrc)
    pieces->add(Piece::Source::kCopy, start, newHeader, was.headerOffset);
  else
    pieces->add(Piece::Source::kFetch, start, newHeader);
  pieces->add(Piece::Source::kCopy, start + newHeader,
              entry.compressedSize + descriptor, oldData);
}

// Pieces to fetch that lie close together are fetched as one, the copy
// between them included: one request costs more than a few kilobytes.
std::vector<Piece> mergeCloseFetches(const std::vector<Piece>& pieces,
                                     std::uint64_t mergeGap) {
  std::vector<Piece> merged;
  for (const Piece& piece : pieces) {
    if (piece.source == Piece::Source::kFetch && merged.size() >= 2 &&
        merged.back().source == Piece::Source::kCopy &&
        merged[merged.size() - 2].source == Piece::Source::kFetch &&
        merged.back().length < mergeGap) {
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
  return merged;
}

}  // namespace

std::string belowTop(const std::string& name) {
  const size_t slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

Status planPieces(const ArchiveIndex& index, std::uint64_t total,
                  std::uint64_t inMemory, const InstalledArchive& installed,
                  std::uint64_t mergeGap, std::vector<Piece>* pieces) {
  std::vector<const ArchiveEntry*> entries;
  for (const ArchiveEntry& entry : index.entries) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const ArchiveEntry* a, const ArchiveEntry* b) {
              return a->headerOffset < b->headerOffset;
            });
  const Installed old(installed);
  std::vector<Piece> planned;
  Pieces add(inMemory, &planned);
  std::uint64_t at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t start = entries[i]->headerOffset;
    const std::uint64_t end = i + 1 < entries.size()
                                  ? entries[i + 1]->headerOffset
                                  : index.end.directoryOffset;
    if (start < at || end < start) return Status::failed("entries overlap");
    add.add(Piece::Source::kFetch, at, start - at);
    at = end;
    planEntry(index.name(*entries[i]), *entries[i], start, end, old, &add);
  }
  if (at < inMemory) add.add(Piece::Source::kFetch, at, inMemory - at);
  planned.push_back({Piece::Source::kMemory, inMemory, total - inMemory, 0});
  *pieces = mergeCloseFetches(planned, mergeGap);
  return Status();
}

bool planAppend(const ArchiveIndex& index, std::uint64_t total,
                std::uint64_t inMemory, const ArchiveIndex& installed,
                std::uint64_t installedLength, std::vector<Piece>* pieces) {
  pieces->clear();
  const std::vector<ArchiveEntry>& installedEntries = installed.entries;
  if (installedEntries.empty() || installedLength == 0 ||
      installedLength >= total ||
      installed.end.directoryOffset > installedLength ||
      index.end.directoryOffset < installedLength || inMemory > total)
    return false;
  // The installed entries by where their local headers lie.
  std::map<std::uint64_t, size_t> at;
  for (size_t i = 0; i < installedEntries.size(); ++i)
    at.emplace(installedEntries[i].headerOffset, i);
  for (const ArchiveEntry& entry : index.entries) {
    if (entry.headerOffset >= installedLength) continue;
    // Alike, it lies where the installed one does: before the installed
    // archive's directory.
    auto found = at.find(entry.headerOffset);
    if (found == at.end()) return false;
    const ArchiveEntry& was = installedEntries[found->second];
    if (was.storedNameSize != entry.storedNameSize ||
        was.storedNameCrc != entry.storedNameCrc ||
        was.method != entry.method || was.flags != entry.flags ||
        was.crc != entry.crc || was.compressedSize != entry.compressedSize ||
        was.size != entry.size)
      return false;
  }
  Pieces adding(inMemory, pieces);
  adding.add(Piece::Source::kFetch, installedLength, total - installedLength);
  const std::uint64_t memory = std::max(inMemory, installedLength);
  if (memory < total)
    pieces->push_back({Piece::Source::kMemory, memory, total - memory});
  return true;
}

PieceFigures piecesAfter(const std::vector<Piece>& pieces, std::uint64_t kept) {
  PieceFigures figures;
  for (const Piece& piece : pieces) {
    const std::uint64_t end = piece.offset + piece.length;
    if (end <= kept) continue;
    figures.copies |= piece.source == Piece::Source::kCopy;
    if (piece.source != Piece::Source::kFetch) continue;
    figures.fetchBytes += end - std::max(piece.offset, kept);
    ++figures.fetches;
  }
  return figures;
}

namespace {

Route plainDownload(bool resumeKept) {
  Route route;
  route.way = Way::kPlain;
  route.resumeKept = resumeKept;
  return route;
}

Route routeOf(Way way, bool stageBehind = false) {
  Route route;
  route.way = way;
  route.stageBehind = stageBehind;
  return route;
}

Route routeOfPlan(const RouteFacts& facts) {
  if (!facts.planned || !facts.pieces) return plainDownload(true);
  if (facts.appends) return routeOf(Way::kAppend, facts.stagesBehind);
  const PieceFigures figures = piecesAfter(*facts.pieces, facts.kept);
  const std::uint64_t run =
      facts.inMemory > facts.kept ? facts.inMemory - facts.kept : 0;
  if (figures.copies &&
      runIsQuicker(facts.line, run, figures.fetchBytes, figures.fetches, false))
    return routeOf(Way::kWholeRun, facts.stagesBehind);
  // Any copy, those a kept download holds already too: the files of the
  // entries copied are most likely whole.
  const bool copies = std::any_of(
      facts.pieces->begin(), facts.pieces->end(),
      [](const Piece& piece) { return piece.source == Piece::Source::kCopy; });
  const bool nearby = facts.line.roundTrip < kNearbyRoundTrip;
  return routeOf(Way::kPieces, facts.stagesBehind && !(copies && nearby));
}

}  // namespace

Route chooseRoute(const RouteFacts& facts) {
  switch (facts.known) {
    case RouteFacts::Known::kNothing:
      if (!facts.useRanges) return plainDownload(false);
      if (!facts.installed && !facts.keptComplete && !facts.stagesBehind)
        return plainDownload(true);
      return routeOf(Way::kAskEnd);
    case RouteFacts::Known::kEnd:
      if (!facts.endAsAsked) return plainDownload(false);
      if (facts.endHoldsAll) return routeOf(Way::kEndIsAll);
      if (!facts.validator) return plainDownload(false);
      return routeOf(Way::kPlan);
    case RouteFacts::Known::kPlan:
      break;
  }
  return routeOfPlan(facts);
}

}  // namespace launcher
