// The plan of an update that fetches only what changed: which pieces of
// the new archive are fetched, which are copied from the installed
// archive, and which are in memory already. Worked out from the two
// central directories alone, with no I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "lanes.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

// One piece of the new archive, by where its bytes come from.
struct Piece {
  enum class Source { kFetch, kCopy, kMemory };
  Source source;
  std::uint64_t offset, length;  // in the new archive
  std::uint64_t from = 0;        // kCopy: in the installed archive; kMemory: 0
  bool operator==(const Piece& other) const {
    return source == other.source && offset == other.offset &&
           length == other.length && from == other.from;
  }
};

// The installed archive as the plan needs it.
struct InstalledArchive {
  ArchiveIndex index;  // no entries when there is none to copy from
  // For each of index.entries: the length of its local header (30, its name
  // and its extra field), 0 when it could not be read.
  std::vector<std::uint64_t> headerLengths;
};

// The pieces, in order, that make up the new archive of `total` bytes
// whose central directory is `index` and whose bytes from `inMemory` on are
// at hand. An entry of the installed archive that is alike (the same name
// below the top folder, method, flags, CRC-32 and sizes, and the same
// layout of its local header and data descriptor) is copied: its header
// too when its name is stored alike, else only its data. Of a changed entry
// cut in segments with ids (segments.h, the table's second version), whose
// installed entry of the same name is too, each segment that the installed
// entry has alike (id, lengths, CRC-32 and being the stream's last or not)
// is copied from that entry's compressed data: an unchanged segment
// compresses to the same bytes. Entries of the reserved folder
// (kLauncherFolderName) are matched by their whole names. Everything else
// is fetched; pieces to fetch that lie closer than `mergeGap` are fetched
// as one, the copy between them included. Fails when the entries overlap.
Status planPieces(const ArchiveIndex& index, std::uint64_t total,
                  std::uint64_t inMemory, const InstalledArchive& installed,
                  std::uint64_t mergeGap, std::vector<Piece>* pieces);

// Whether the new archive of `total` bytes, whose central directory is
// `index`, is the installed archive (`installedLength` bytes) with bytes
// added after it, as a release that Publish appends is, so far as the two
// directories tell: its directory lies after the installed archive, and
// every entry of it either lies wholly after it too or is, at the same
// offset, an entry of the installed archive `installed` (whose entries lie
// before its own directory) of the same name, method, flags, CRC-32 and
// sizes. The bytes of the installed archive that no entry names are taken
// on trust here; the signature, which covers every byte, is what vouches
// for them. When it is, *pieces are those after installedLength, in memory
// from `inMemory` on, and before that fetched but for what the installed
// archive holds alike: an entry appended whole again (a launcher), and of a
// changed entry cut in segments with ids those of its segments that the
// installed entry of its name has (planPieces' rules), copied from it.
// Pieces to fetch closer than `mergeGap` are fetched as one.
bool planAppend(const ArchiveIndex& index, std::uint64_t total,
                std::uint64_t inMemory, const InstalledArchive& installed,
                std::uint64_t installedLength, std::uint64_t mergeGap,
                std::vector<Piece>* pieces);

// The name below the top folder, which may be named anew in every release;
// "" for a name with no folder.
std::string belowTop(const std::string& name);

// What of `pieces` is still to be written after the first `kept` bytes: the
// bytes and pieces to fetch, and whether any is copied.
struct PieceFigures {
  std::uint64_t fetchBytes = 0;
  std::size_t fetches = 0;
  bool copies = false;
};
PieceFigures piecesAfter(const std::vector<Piece>& pieces, std::uint64_t kept);

// The ways of fetching the archive.
enum class Way {
  // Ask for the archive's end first, where its central directory is.
  kAskEnd,
  // One plain download of the whole archive (wholedownload.h).
  kPlain,
  // The end that came is the whole archive: that is the download.
  kEndIsAll,
  // Make the plan from the end: the pieces, or an append.
  kPlan,
  // The plan's pieces: copied from the installed archive, fetched, or in
  // memory.
  kPieces,
  // The archive before its end in one run, the end from memory: on this
  // line sooner than the pieces.
  kWholeRun,
  // Only the bytes after the installed archive, onto its end in place.
  kAppend,
};

// What an update knows when it chooses its way, each step adding to it.
struct RouteFacts {
  enum class Known {
    kNothing,  // not a byte asked for yet
    kEnd,      // the end has answered
    kPlan,     // the plan is made, or could not be
  };
  Known known = Known::kNothing;
  // Before anything: whether ranges may be asked for at all (a second try,
  // after an archive put together failed its check, takes it whole), an
  // installed archive to copy from, a kept download that holds a whole
  // archive, and staging that would run behind a download whose directory
  // comes first.
  bool useRanges = true;
  bool installed = false;
  bool keptComplete = false;
  bool stagesBehind = false;
  // Once the end has answered: as asked (else not what was asked for),
  // with a validator for the later requests, and the whole archive in it.
  bool endAsAsked = false;
  bool validator = false;
  bool endHoldsAll = false;
  // Once planned: whether the directories gave a plan, an append or pieces
  // (`pieces`, after the first `kept` bytes that a download kept, the end
  // in memory from `inMemory` on), and the line seen.
  bool planned = false;
  bool appends = false;
  const std::vector<Piece>* pieces = nullptr;
  std::uint64_t kept = 0, inMemory = 0;
  LineSeen line;
};

// The way to go on, and for those that write the archive from its central
// directory, whether staging runs behind the download.
struct Route {
  Way way = Way::kPlain;
  // kPlain: the download kept goes on (else it goes first).
  bool resumeKept = false;
  bool stageBehind = false;
};

// The one choice of how the archive is fetched, made again as the update
// learns more (RouteFacts::known), with no I/O:
// - at first, a plain download without ranges; with nothing to copy from,
//   no staging to run behind and no complete kept download to check by its
//   end, a plain download that goes on after what was kept; else the end;
// - once the end answered: a plain download when it was not what was
//   asked, or named no validator; the end itself when it is the whole
//   archive; else the plan;
// - once planned: a plain download (going on after what was kept) without
//   a plan; an append when the archive is the installed one with bytes
//   added; the archive in one run when the pieces copy something and the
//   run comes sooner on the line seen; else the pieces. Staging runs
//   behind all three, but behind pieces that copy on a nearby server
//   (there the copies are quick and the copied entries' files mostly whole
//   already, and staging after the download measured faster).
// A plan that ends on the way (the archive changed on the server, an answer
// not asked for) is no choice: the archive comes in one plain download.
Route chooseRoute(const RouteFacts& facts);

}  // namespace launcher
