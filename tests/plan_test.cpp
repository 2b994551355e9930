#include "plan.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "segments.h"

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace launcher {

void PrintTo(const Piece& piece, std::ostream* out) {
  const char* source = piece.source == Piece::Source::kFetch  ? "fetch"
                       : piece.source == Piece::Source::kCopy ? "copy"
                                                              : "memory";
  *out << source << "(" << piece.offset << ", " << piece.length << ", "
       << piece.from << ")";
}

namespace {

constexpr std::uint64_t kLocalHeaderFixed = 30;
constexpr std::uint64_t kRecordBytes = 50;  // of the central directory
constexpr std::uint64_t kEndBytes = 22;

// An entry as it is laid out in an archive: local header (with `extra`
// bytes of extra field), `data` bytes of compressed data, `descriptor`
// bytes of data descriptor.
struct Entry {
  std::string name;
  std::uint32_t crc = 1;
  std::uint64_t data = 100;
  std::uint64_t extra = 0, descriptor = 0;
  std::uint64_t size = 200;
  std::uint16_t method = 8, flags = 0;
  std::string stored = {};  // the name's bytes in the archive, when not `name`
};

Entry changed(Entry entry) {
  entry.crc = 2;
  return entry;
}

// The entries one after another from the archive's first byte, then the
// central directory and its end.
struct Layout {
  ArchiveIndex index;
  std::vector<std::uint64_t> headerLengths;
  std::uint64_t total = 0;
};

Layout lay(const std::vector<Entry>& entries) {
  Layout layout;
  std::uint64_t at = 0;
  for (const Entry& entry : entries) {
    ArchiveEntry record;
    record.nameAt = static_cast<std::uint32_t>(layout.index.names.size());
    record.nameSize = static_cast<std::uint32_t>(entry.name.size());
    layout.index.names += entry.name;
    const std::string& stored =
        entry.stored.empty() ? entry.name : entry.stored;
    record.storedNameSize = static_cast<std::uint16_t>(stored.size());
    record.storedNameCrc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(stored.data()),
              static_cast<uInt>(stored.size())));
    record.method = entry.method;
    record.flags = entry.flags;
    record.crc = entry.crc;
    record.compressedSize = entry.data;
    record.size = entry.size;
    record.headerOffset = at;
    layout.index.entries.push_back(record);
    const std::uint64_t header =
        kLocalHeaderFixed + entry.name.size() + entry.extra;
    layout.headerLengths.push_back(header);
    at += header + entry.data + entry.descriptor;
  }
  layout.index.end.directoryOffset = at;
  layout.index.end.entries = entries.size();
  layout.index.end.directorySize = kRecordBytes * entries.size();
  layout.total = at + layout.index.end.directorySize + kEndBytes;
  return layout;
}

Piece fetch(std::uint64_t offset, std::uint64_t length) {
  return {Piece::Source::kFetch, offset, length, 0};
}
Piece copy(std::uint64_t offset, std::uint64_t length, std::uint64_t from) {
  return {Piece::Source::kCopy, offset, length, from};
}
Piece memory(std::uint64_t offset, std::uint64_t length) {
  return {Piece::Source::kMemory, offset, length, 0};
}

TEST(PlanPiecesTest, CopiesWhatIsAlikeAndFetchesTheRest) {
  const Entry a{"c/a"}, b{"c/b"}, x{"c/x"};  // spans of 133 bytes
  Entry withExtra = a;
  withExtra.extra = 4;
  Entry withDescriptor = a;
  withDescriptor.descriptor = 16;
  Entry otherSize = a, otherMethod = a, otherFlags = a, longer = a;
  otherSize.size = 201;
  otherMethod.method = 0;
  otherFlags.flags = 8;
  longer.data = 101;
  struct Case {
    const char* name;
    std::vector<Entry> installed;  // none: nothing to copy from
    std::vector<Entry> now;
    std::vector<Piece> pieces;
    bool unreadable = false;  // the installed local headers
  } cases[] = {
      {"unchanged",
       {a, b},
       {a, b},
       {copy(0, 33, 0), copy(33, 100, 33), copy(133, 33, 133),
        copy(166, 100, 166), memory(266, 122)}},
      // The header names the new top folder; the data is the same.
      {"top folder renamed",
       {{"c1/a"}},
       {{"c22/a"}},
       {fetch(0, 35), copy(35, 100, 34), memory(135, 72)}},
      {"changed and added",
       {a, b},
       {changed(a), b, x},
       {fetch(0, 133), copy(133, 33, 133), copy(166, 100, 166), fetch(266, 133),
        memory(399, 172)}},
      {"elsewhere in the installed archive",
       {x, a},
       {a},
       {copy(0, 33, 133), copy(33, 100, 166), memory(133, 72)}},
      {"with a data descriptor",
       {withDescriptor},
       {withDescriptor},
       {copy(0, 33, 0), copy(33, 116, 33), memory(149, 72)}},
      {"another extra field",
       {withExtra},
       {a},
       {fetch(0, 133), memory(133, 72)}},
      {"another size", {a}, {otherSize}, {fetch(0, 133), memory(133, 72)}},
      {"another method", {a}, {otherMethod}, {fetch(0, 133), memory(133, 72)}},
      {"other flags", {a}, {otherFlags}, {fetch(0, 133), memory(133, 72)}},
      {"another compressed size",
       {a},
       {longer},
       {fetch(0, 134), memory(134, 72)}},
      {"no top folder", {{"a"}}, {{"a"}}, {fetch(0, 131), memory(131, 72)}},
      // libzip names a NUL byte a blank: the name is alike, its bytes are not.
      {"a name stored under other bytes",
       {{"c/a ", 1, 100, 0, 0, 200, 8, 0, std::string("c/a\0", 4)}},
       {{"c/a "}},
       {fetch(0, 34), copy(34, 100, 34), memory(134, 72)}},
      {"no installed archive", {}, {a, b}, {fetch(0, 266), memory(266, 122)}},
      {"installed headers unreadable",
       {a},
       {a},
       {fetch(0, 133), memory(133, 72)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout now = lay(c.now);
    InstalledArchive installed;
    if (!c.installed.empty()) {
      const Layout old = lay(c.installed);
      installed.index = old.index;
      installed.headerLengths = old.headerLengths;
      if (c.unreadable) installed.headerLengths.assign(c.installed.size(), 0);
    }
    std::vector<Piece> pieces;
    ASSERT_TRUE(planPieces(now.index, now.total, now.index.end.directoryOffset,
                           installed, 0, &pieces)
                    .ok());
    EXPECT_EQ(pieces, c.pieces);
  }
}

// Releases rename their top folder, so that every reused entry's header is
// fetched: fetches that lie closer than the gap become one.
TEST(PlanPiecesTest, MergesFetchesCloserThanTheGap) {
  const Layout old = lay({{"c1/a"}, {"c1/b"}, {"c1/c"}});
  const Layout now = lay({changed({"c2/a"}), {"c2/b"}, changed({"c2/c"})});
  InstalledArchive installed{old.index, old.headerLengths};
  struct Case {
    std::uint64_t gap;
    std::vector<Piece> pieces;
  } cases[] = {
      {0,
       {fetch(0, 168), copy(168, 100, 168), fetch(268, 134), memory(402, 172)}},
      {100,
       {fetch(0, 168), copy(168, 100, 168), fetch(268, 134), memory(402, 172)}},
      {101, {fetch(0, 402), memory(402, 172)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    std::vector<Piece> pieces;
    ASSERT_TRUE(planPieces(now.index, now.total, now.index.end.directoryOffset,
                           installed, c.gap, &pieces)
                    .ok());
    EXPECT_EQ(pieces, c.pieces);
  }
}

// What lies in memory (the end fetched first, from within the last entry)
// is neither fetched nor copied.
TEST(PlanPiecesTest, StopsWhereTheBytesInMemoryBegin) {
  const Layout layout = lay({{"c/a"}, {"c/b"}});
  InstalledArchive installed{layout.index, layout.headerLengths};
  std::vector<Piece> pieces;
  ASSERT_TRUE(
      planPieces(layout.index, layout.total, 200, installed, 0, &pieces).ok());
  EXPECT_EQ(pieces, (std::vector<Piece>{copy(0, 33, 0), copy(33, 100, 33),
                                        copy(133, 33, 133), copy(166, 34, 166),
                                        memory(200, 188)}));
}

TEST(PlanPiecesTest, RefusesAnEntryBeyondTheCentralDirectory) {
  Layout layout = lay({{"c/a"}, {"c/b"}});
  layout.index.end.directoryOffset = 100;  // before the second entry's header
  std::vector<Piece> pieces;
  Status status =
      planPieces(layout.index, layout.total, layout.index.end.directoryOffset,
                 InstalledArchive(), 0, &pieces);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "entries overlap");
}

// A release appended to `kept`: the entries of `kept` that it keeps, where
// they are, then `added` after the whole of `kept`, then its own directory.
Layout appendTo(const Layout& kept, const std::vector<size_t>& keeps,
                const std::vector<Entry>& added) {
  Layout layout;
  for (size_t i : keeps) {
    ArchiveEntry record = kept.index.entries[i];
    const std::string name = kept.index.name(record);
    record.nameAt = static_cast<std::uint32_t>(layout.index.names.size());
    layout.index.names += name;
    layout.index.entries.push_back(record);
  }
  const Layout tail = lay(added);
  for (ArchiveEntry record : tail.index.entries) {
    record.nameAt += static_cast<std::uint32_t>(layout.index.names.size());
    record.headerOffset += kept.total;
    layout.index.entries.push_back(record);
  }
  layout.index.names += tail.index.names;
  layout.index.end = tail.index.end;
  layout.index.end.directoryOffset += kept.total;
  layout.index.end.entries = layout.index.entries.size();
  layout.total = kept.total + tail.total;
  return layout;
}

// The bytes after the installed archive are fetched in one piece, up to
// what the end fetched first holds; anything the two directories disagree
// on is no append, and the plan of pieces takes over.
TEST(PlanAppendTest, FetchesWhatFollowsTheInstalledArchive) {
  const Layout kept = lay({{"c/a"}, {"c/b"}});  // 266 bytes, then 122
  const InstalledArchive installed{kept.index, kept.headerLengths};
  const Layout next = appendTo(kept, {0}, {changed(Entry{"c/b"})});
  ASSERT_EQ(next.total, kept.total + 133 + 50 + 22);
  std::vector<Piece> pieces;
  ASSERT_TRUE(planAppend(next.index, next.total, next.total - 100, installed,
                         kept.total, 0, &pieces));
  EXPECT_EQ(pieces, (std::vector<Piece>{fetch(kept.total, 105),
                                        memory(next.total - 100, 100)}));
  // The end fetched first reaching back into the installed archive.
  ASSERT_TRUE(planAppend(next.index, next.total, 300, installed, kept.total, 0,
                         &pieces));
  EXPECT_EQ(pieces,
            (std::vector<Piece>{memory(kept.total, next.total - kept.total)}));

  struct Case {
    const char* name;
    Layout next;
    std::uint64_t keptLength;
  };
  Layout moved = appendTo(kept, {0, 1}, {{"c/x"}});
  moved.index.entries[1].headerOffset = 120;  // not where an entry is
  Layout otherCrc = appendTo(kept, {0, 1}, {{"c/x"}});
  otherCrc.index.entries[1].crc = 9;
  Layout otherName = appendTo(kept, {0, 1}, {{"c/x"}});
  otherName.index.entries[0].storedNameCrc ^= 1;
  Layout directoryBefore = appendTo(kept, {0}, {{"c/x"}});
  directoryBefore.index.end.directoryOffset = 200;
  Layout fresh = lay({{"c/a"}, {"c/b"}, {"c/x"}});  // c/x over the old end
  const std::vector<Case> cases = {
      {"an entry at no installed entry's place", moved, kept.total},
      {"another CRC-32 at an installed entry's place", otherCrc, kept.total},
      {"another stored name there", otherName, kept.total},
      {"the directory within the installed archive", directoryBefore,
       kept.total},
      {"a fresh archive that begins alike", fresh, kept.total},
      {"an installed archive longer than it says", appendTo(kept, {0, 1}, {}),
       200},
      {"nothing added", kept, kept.total},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(planAppend(c.next.index, c.next.total, c.next.total, installed,
                            c.keptLength, 0, &pieces));
  }
  EXPECT_FALSE(planAppend(next.index, next.total, next.total,
                          InstalledArchive(), kept.total, 0, &pieces));
}

// A segment of a segmented entry, as the tests lay one out: its id (all
// bytes `id`), its uncompressed and compressed lengths.
struct Seg {
  unsigned char id;
  std::uint32_t length = 1000;
  std::uint64_t compressed = 400;
};

// An entry `name` cut in `segments`, its sizes theirs.
Entry segmented(const std::string& name, const std::vector<Seg>& segments) {
  Entry entry{name};
  entry.data = entry.size = 0;
  entry.crc = 0;
  for (const Seg& segment : segments) {
    entry.data += segment.compressed;
    entry.size += segment.length;
    entry.crc = entry.crc * 31 + segment.id;  // another file, another CRC
  }
  return entry;
}

// Gives the entry named `name` of `layout` the table of `segments` (which
// segmented() laid out), in the layout's tables.
void giveTable(Layout* layout, const std::string& name,
               const std::vector<Seg>& segments) {
  ArchiveIndex& index = layout->index;
  if (!index.segmentTables)
    index.segmentTables =
        std::string(kSegmentTablesHeader, kSegmentTablesHeaderSize);
  SegmentTable table;
  std::uint64_t offset = 0;
  for (const Seg& segment : segments) {
    Segment row;
    row.offset = offset;
    row.length = segment.length;
    row.crc = segment.id;
    row.id.fill(segment.id);
    table.segments.push_back(row);
    offset += segment.compressed;
  }
  for (ArchiveEntry& entry : index.entries) {
    if (index.name(entry) != name) continue;
    entry.hasSegmentField = true;
    entry.segmentField =
        segmentPointerData(index.segmentTables->size(),
                           static_cast<std::uint32_t>(segments.size()));
    appendSegmentRows(table, &*index.segmentTables);
  }
}

// A changed pack whose segments the installed pack has in part: those are
// copied from the installed entry's data, the others and the header
// fetched; a segment that was the stream's last and is no longer, or whose
// lengths differ, is fetched.
TEST(PlanSegmentsTest, CopiesTheSegmentsTheInstalledEntryHas) {
  const std::vector<Seg> before = {{1}, {2}, {3}, {4, 1000, 350}};
  const std::vector<Seg> after = {
      {1}, {9}, {3, 1000, 401}, {4, 1000, 350}, {5}};
  Layout installedLayout = lay({{"c/a"}, segmented("c/pak", before)});
  giveTable(&installedLayout, "c/pak", before);
  Layout next = lay({{"c/a"}, segmented("c/pak", after)});
  giveTable(&next, "c/pak", after);
  const InstalledArchive installed{installedLayout.index,
                                   installedLayout.headerLengths};
  std::vector<Piece> pieces;
  ASSERT_TRUE(
      planPieces(next.index, next.total, next.total, installed, 0, &pieces)
          .ok());
  const std::uint64_t pak = 30 + 3 + 100;  // c/a's span
  const std::uint64_t header = 30 + 5, oldData = pak + header;
  const std::uint64_t data = pak + header;
  // Segment 1 copied; 9 new, 3 longer, 4 no longer the last, 5 new, and
  // the directory, fetched as one.
  EXPECT_EQ(pieces,
            (std::vector<Piece>{copy(0, 33, 0), copy(33, 100, 33),
                                fetch(pak, header), copy(data, 400, oldData),
                                fetch(data + 400, next.total - data - 400),
                                memory(next.total, 0)}));
}

// An appended release: the changed pack's segments that the installed
// archive's pack has are copied from it, in the same file, the rest of the
// bytes after the installed archive fetched.
TEST(PlanSegmentsTest, AppendedPackCopiesFromTheInstalledOne) {
  const std::vector<Seg> before = {{1}, {2}, {3}};
  const std::vector<Seg> after = {{1}, {7}, {3}};
  Layout kept = lay({{"c/a"}, segmented("c/pak", before)});
  giveTable(&kept, "c/pak", before);
  Layout next = appendTo(kept, {0}, {segmented("c/pak", after)});
  giveTable(&next, "c/pak", after);
  const InstalledArchive installed{kept.index, kept.headerLengths};
  std::vector<Piece> pieces;
  ASSERT_TRUE(planAppend(next.index, next.total, next.total, installed,
                         kept.total, 0, &pieces));
  const std::uint64_t oldData = 133 + 35, data = kept.total + 35;
  EXPECT_EQ(pieces,
            (std::vector<Piece>{
                fetch(kept.total, 35), copy(data, 400, oldData),
                fetch(data + 400, 400), copy(data + 800, 400, oldData + 800),
                fetch(next.index.end.directoryOffset,
                      next.total - next.index.end.directoryOffset)}));
  // Copies shorter than the gap between pieces to fetch are fetched with
  // them.
  ASSERT_TRUE(planAppend(next.index, next.total, next.total, installed,
                         kept.total, 1000, &pieces));
  EXPECT_EQ(pieces,
            (std::vector<Piece>{fetch(kept.total, next.total - kept.total)}));
  // The reserved folder's entries keep their whole names: a client file
  // below the top folder of the same name is not theirs.
  Layout reserved = lay({{"launcher/pak"}});
  reserved.index.segmentTables = kept.index.segmentTables;
  const InstalledArchive other{kept.index, kept.headerLengths};
  ASSERT_TRUE(planPieces(reserved.index, reserved.total, reserved.total, other,
                         0, &pieces)
                  .ok());
  EXPECT_EQ(pieces, (std::vector<Piece>{fetch(0, reserved.total),
                                        memory(reserved.total, 0)}));
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

// What the route tests start from: ranges allowed, an installed archive,
// staging that would run behind; the end answered as asked, with a
// validator; a plan of pieces that copy one piece and fetch another.
RouteFacts routeFacts(RouteFacts::Known known) {
  RouteFacts facts;
  facts.known = known;
  facts.installed = true;
  facts.stagesBehind = true;
  facts.endAsAsked = true;
  facts.validator = true;
  facts.planned = true;
  facts.inMemory = 1000000;
  return facts;
}

LineSeen lineOf(int roundTripMs, double bytesPerSecond) {
  LineSeen line;
  line.roundTrip = std::chrono::milliseconds(roundTripMs);
  line.bytesPerSecond = bytesPerSecond;
  return line;
}

// The one choice of the way, from what the update knows at each step.
TEST(ChooseRouteTest, FromWhatIsKnownAtEachStep) {
  using Known = RouteFacts::Known;
  const std::vector<Piece> copying = {
      {Piece::Source::kCopy, 0, 600000, 0},
      {Piece::Source::kFetch, 600000, 400000, 0},
      {Piece::Source::kMemory, 1000000, 1000, 0}};
  // 20,000 small pieces: on a far, fast line the whole run comes sooner.
  std::vector<Piece> scattered;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    scattered.push_back({Piece::Source::kCopy, i * 50, 40, 0});
    scattered.push_back({Piece::Source::kFetch, i * 50 + 40, 10, 0});
  }
  scattered.push_back({Piece::Source::kMemory, 1000000, 1000, 0});
  const std::vector<Piece> fetching = {
      {Piece::Source::kFetch, 0, 1000000, 0},
      {Piece::Source::kMemory, 1000000, 1000, 0}};
  struct Case {
    const char* name;
    std::function<void(RouteFacts*)> facts;
    Way way;
    bool resumeKept, stageBehind;
  } cases[] = {
      {"a second try takes it whole, nothing kept",
       [](RouteFacts* f) {
         f->known = Known::kNothing;
         f->useRanges = false;
       },
       Way::kPlain, false, false},
      {"nothing to copy, nothing behind: plain, going on",
       [](RouteFacts* f) {
         f->known = Known::kNothing;
         f->installed = f->stagesBehind = false;
       },
       Way::kPlain, true, false},
      {"a complete kept download is checked by its end",
       [](RouteFacts* f) {
         f->known = Known::kNothing;
         f->installed = f->stagesBehind = false;
         f->keptComplete = true;
       },
       Way::kAskEnd, false, false},
      {"staging behind wants the directory first",
       [](RouteFacts* f) {
         f->known = Known::kNothing;
         f->installed = false;
       },
       Way::kAskEnd, false, false},
      {"an installed archive: the end first",
       [](RouteFacts* f) { f->known = Known::kNothing; }, Way::kAskEnd, false,
       false},
      {"an end not as asked",
       [](RouteFacts* f) {
         f->known = Known::kEnd;
         f->endAsAsked = false;
       },
       Way::kPlain, false, false},
      {"an end that is all of it, validator or not",
       [](RouteFacts* f) {
         f->known = Known::kEnd;
         f->endHoldsAll = true;
         f->validator = false;
       },
       Way::kEndIsAll, false, false},
      {"no validator: no later range can be trusted",
       [](RouteFacts* f) {
         f->known = Known::kEnd;
         f->validator = false;
       },
       Way::kPlain, false, false},
      {"an end as asked: the plan",
       [](RouteFacts* f) { f->known = Known::kEnd; }, Way::kPlan, false, false},
      {"no plan: plain, going on after what was kept",
       [](RouteFacts* f) { f->planned = false; }, Way::kPlain, true, false},
      {"an append, staged behind",
       [&](RouteFacts* f) {
         f->appends = true;
         f->pieces = &fetching;
       },
       Way::kAppend, false, true},
      {"pieces that copy, nearby: staged after",
       [&](RouteFacts* f) {
         f->pieces = &copying;
         f->line = lineOf(1, 100e6);
       },
       Way::kPieces, false, false},
      {"pieces that copy, far: staged behind",
       [&](RouteFacts* f) {
         f->pieces = &copying;
         f->line = lineOf(80, 12.5e6);
       },
       Way::kPieces, false, true},
      {"pieces that copy nothing, nearby: staged behind",
       [&](RouteFacts* f) {
         f->pieces = &fetching;
         f->line = lineOf(1, 100e6);
       },
       Way::kPieces, false, true},
      {"many small pieces on a far line: the whole run",
       [&](RouteFacts* f) {
         f->pieces = &scattered;
         f->line = lineOf(200, 100e6);
       },
       Way::kWholeRun, false, true},
      {"the same line not yet known: the pieces, staged after",
       [&](RouteFacts* f) { f->pieces = &scattered; }, Way::kPieces, false,
       false},
      {"all of the copied part kept already: no whole run",
       [&](RouteFacts* f) {
         f->pieces = &scattered;
         f->line = lineOf(200, 100e6);
         f->kept = 1000000;
       },
       Way::kPieces, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFacts facts = routeFacts(Known::kPlan);
    facts.pieces = &copying;
    c.facts(&facts);
    const Route route = chooseRoute(facts);
    EXPECT_EQ(static_cast<int>(route.way), static_cast<int>(c.way));
    EXPECT_EQ(route.resumeKept, c.resumeKept);
    EXPECT_EQ(route.stageBehind, c.stageBehind);
  }
}

TEST(ChooseRouteTest, PiecesAfterWhatIsKept) {
  const std::vector<Piece> pieces = {{Piece::Source::kFetch, 0, 100, 0},
                                     {Piece::Source::kCopy, 100, 100, 500},
                                     {Piece::Source::kFetch, 200, 100, 0},
                                     {Piece::Source::kMemory, 300, 10, 0}};
  const PieceFigures all = piecesAfter(pieces, 0);
  EXPECT_EQ(all.fetchBytes, 200u);
  EXPECT_EQ(all.fetches, 2u);
  EXPECT_TRUE(all.copies);
  const PieceFigures rest = piecesAfter(pieces, 250);
  EXPECT_EQ(rest.fetchBytes, 50u);
  EXPECT_EQ(rest.fetches, 1u);
  EXPECT_FALSE(rest.copies);
}

}  // namespace
}  // namespace launcher
