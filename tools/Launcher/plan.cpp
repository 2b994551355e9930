#include "plan.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "release.h"
#include "segments.h"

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

// Set in an entry's flags when a data descriptor follows its data.
constexpr std::uint16_t kDataDescriptorFlag = 0x08;

// The name an entry keeps from release to release: the one below the top
// folder, which may be named anew, for the client's entries; the whole name
// for those of the reserved folder (release.h: kLauncherFolderName), which
// would otherwise take the names of the client's ("launcher/segments" and
// "client/segments").
std::string keyOf(const std::string& name) {
  const std::string reserved = std::string(kLauncherFolderName) + "/";
  return name.compare(0, reserved.size(), reserved) == 0 ? name
                                                         : belowTop(name);
}

// What tells two segments of a file apart: their id, CRC-32 and lengths.
struct SegmentKey {
  SegmentId id;
  std::uint32_t crc;
  std::uint32_t length;
  std::uint64_t compressed;
  bool last;  // the stream's last, which ends otherwise than the others
  bool operator<(const SegmentKey& other) const {
    return std::tie(id, crc, length, compressed, last) <
           std::tie(other.id, other.crc, other.length, other.compressed,
                    other.last);
  }
};

// The key of segment `k` of `table`, of an entry of `compressedSize`.
SegmentKey keyOfSegment(const SegmentTable& table, std::size_t k,
                        std::uint64_t compressedSize) {
  const std::vector<Segment>& segments = table.segments;
  const bool last = k + 1 == segments.size();
  const std::uint64_t end = last ? compressedSize : segments[k + 1].offset;
  return {segments[k].id, segments[k].crc, segments[k].length,
          end - segments[k].offset, last};
}

// The installed archive's entries by the names they keep, with where each
// one's span (local header to the next) ends, and the segments of those
// cut by content.
class Installed {
 public:
  explicit Installed(const InstalledArchive& archive) : archive_(archive) {
    const ArchiveIndex& index = archive.index;
    for (size_t i = 0; i < index.entries.size(); ++i) {
      byName_.emplace(keyOf(index.name(index.entries[i])), i);
      starts_.push_back(index.entries[i].headerOffset);
    }
    std::sort(starts_.begin(), starts_.end());
  }

  // The entry of the name `entryName` keeps, or -1.
  long named(const std::string& entryName) const {
    const std::string name = keyOf(entryName);
    auto match = byName_.find(name);
    if (name.empty() || match == byName_.end()) return -1;
    return static_cast<long>(match->second);
  }

  // The entry alike `entry`, or -1.
  long alike(const std::string& entryName, const ArchiveEntry& entry) const {
    const long i = named(entryName);
    if (i < 0) return -1;
    const ArchiveEntry& was = archive_.index.entries[i];
    const bool same = was.method == entry.method && was.flags == entry.flags &&
                      was.crc == entry.crc &&
                      was.compressedSize == entry.compressedSize &&
                      was.size == entry.size;
    return same ? i : -1;
  }

  const ArchiveEntry& entry(long i) const { return archive_.index.entries[i]; }
  // Where entry `i`'s compressed data begins, and that it lies within its
  // span; false when its local header could not be read.
  bool dataOf(long i, std::uint64_t* data) const {
    const ArchiveEntry& was = entry(i);
    const std::uint64_t header = headerLength(i);
    *data = was.headerOffset + header;
    return header >= kZipLocalSize + was.storedNameSize &&
           *data + was.compressedSize <= spanEnd(was.headerOffset);
  }
  // The compressed offset (from its data's start) of the segment of entry
  // `i` whose key is `key`; false when it has none such, or no table with
  // ids.
  bool segmentOf(long i, const SegmentKey& key, std::uint64_t* offset) const {
    auto segments = segments_.find(i);
    if (segments == segments_.end()) {
      std::map<SegmentKey, std::uint64_t> byKey;
      SegmentTable table;
      const ArchiveEntry& was = entry(i);
      if (entrySegmentTable(archive_.index, was, &table) &&
          table.version == kSegmentTablesVersion)
        for (std::size_t k = 0; k < table.segments.size(); ++k)
          byKey.emplace(keyOfSegment(table, k, was.compressedSize),
                        table.segments[k].offset);
      segments = segments_.emplace(i, std::move(byKey)).first;
    }
    auto found = segments->second.find(key);
    if (found == segments->second.end()) return false;
    *offset = found->second;
    return true;
  }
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
  // The segments of the entries asked about, by key, as they are asked.
  mutable std::map<long, std::map<SegmentKey, std::uint64_t>> segments_;
};

// Plans the span start..end of a changed `entry` of `index` that is cut in
// segments with ids, when the installed entry of its name is too: its local
// header and its new segments fetched, each segment that the installed
// entry has alike (the same id and lengths, and the stream's last or not
// alike) copied from its compressed data, which are the same bytes. False
// when the entry or the installed one is not so (a data descriptor, no
// table of ids, a local header that cannot be read): plan it whole then.
bool planSegments(const ArchiveIndex& index, const ArchiveEntry& entry,
                  std::uint64_t start, std::uint64_t end,
                  const Installed& installed, Pieces* pieces) {
  const long i = installed.named(index.name(entry));
  SegmentTable table;
  std::uint64_t oldData = 0;
  if (i < 0 || (entry.flags & kDataDescriptorFlag) ||
      (installed.entry(i).flags & kDataDescriptorFlag) ||
      end - start < entry.compressedSize || !installed.dataOf(i, &oldData) ||
      !entrySegmentTable(index, entry, &table) ||
      table.version != kSegmentTablesVersion)
    return false;
  // Without a descriptor the data ends the span.
  const std::uint64_t data = end - entry.compressedSize;
  pieces->add(Piece::Source::kFetch, start, data - start);
  for (std::size_t k = 0; k < table.segments.size(); ++k) {
    const SegmentKey key = keyOfSegment(table, k, entry.compressedSize);
    const std::uint64_t at = data + table.segments[k].offset;
    std::uint64_t from = 0;
    if (installed.segmentOf(i, key, &from))
      pieces->add(Piece::Source::kCopy, at, key.compressed, oldData + from);
    else
      pieces->add(Piece::Source::kFetch, at, key.compressed);
  }
  return true;
}

// Plans the span start..end of `entry` of `index`: copied from the
// installed entry alike it when that is laid out alike too; else its
// segments that the installed entry of its name holds copied; fetched
// otherwise.
void planEntry(const ArchiveIndex& index, const ArchiveEntry& entry,
               std::uint64_t start, std::uint64_t end,
               const Installed& installed, Pieces* pieces) {
  const long i = installed.alike(index.name(entry), entry);
  if (i < 0) {
    if (!planSegments(index, entry, start, end, installed, pieces))
      pieces->add(Piece::Source::kFetch, start, end - start);
    return;
  }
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

// Whether the new archive of `total` bytes is the installed one
// (`installedLength` bytes) with bytes added after it, so far as the two
// directories tell (planAppend).
bool extendsInstalled(const ArchiveIndex& index, std::uint64_t total,
                      std::uint64_t inMemory, const ArchiveIndex& installed,
                      std::uint64_t installedLength) {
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
  return true;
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
    planEntry(index, *entries[i], start, end, old, &add);
  }
  if (at < inMemory) add.add(Piece::Source::kFetch, at, inMemory - at);
  planned.push_back({Piece::Source::kMemory, inMemory, total - inMemory, 0});
  *pieces = mergeCloseFetches(planned, mergeGap);
  return Status();
}

bool planAppend(const ArchiveIndex& index, std::uint64_t total,
                std::uint64_t inMemory, const InstalledArchive& installed,
                std::uint64_t installedLength, std::uint64_t mergeGap,
                std::vector<Piece>* pieces) {
  pieces->clear();
  if (!extendsInstalled(index, total, inMemory, installed.index,
                        installedLength))
    return false;
  // The entries after the installed archive, in the order of their bytes.
  std::vector<const ArchiveEntry*> added;
  for (const ArchiveEntry& entry : index.entries)
    if (entry.headerOffset >= installedLength) added.push_back(&entry);
  std::sort(added.begin(), added.end(),
            [](const ArchiveEntry* a, const ArchiveEntry* b) {
              return a->headerOffset < b->headerOffset;
            });
  const Installed old(installed);
  std::vector<Piece> planned;
  Pieces adding(inMemory, &planned);
  std::uint64_t at = installedLength;
  for (size_t i = 0; i < added.size(); ++i) {
    const std::uint64_t start = added[i]->headerOffset;
    const std::uint64_t end = i + 1 < added.size() ? added[i + 1]->headerOffset
                                                   : index.end.directoryOffset;
    if (start < at || end < start) return false;
    adding.add(Piece::Source::kFetch, at, start - at);
    at = end;
    planEntry(index, *added[i], start, end, old, &adding);
  }
  adding.add(Piece::Source::kFetch, at, total - at);
  const std::uint64_t memory = std::max(inMemory, installedLength);
  if (memory < total)
    planned.push_back({Piece::Source::kMemory, memory, total - memory});
  *pieces = mergeCloseFetches(planned, mergeGap);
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
