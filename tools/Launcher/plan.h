// The plan of an update that fetches only what changed: which pieces of
// the new archive are fetched, which are copied from the installed
// archive, and which are in memory already. Worked out from the two
// central directories alone, with no I/O.
#pragma once

#include <cstdint>
#include <vector>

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
// too when its name is stored alike, else only its data. Everything else is
// fetched; pieces to fetch that lie closer than `mergeGap` are fetched as
// one, the copy between them included. Fails when the entries overlap.
Status planPieces(const ArchiveIndex& index, std::uint64_t total,
                  std::uint64_t inMemory, const InstalledArchive& installed,
                  std::uint64_t mergeGap, std::vector<Piece>* pieces);

// Whether the new archive of `total` bytes, whose central directory is
// `index`, is the installed archive (`keptLength` bytes) with bytes added
// after it, as a release that Publish appends is, so far as the two
// directories tell: its directory lies after the installed archive, and
// every entry of it either lies wholly after it too or is, at the same
// offset, an entry of the installed archive `installed` (whose entries lie
// before its own directory) of the same name, method, flags, CRC-32 and
// sizes. The bytes of the
// installed archive that no entry names are taken on trust here; the
// signature, which covers every byte, is what vouches for them. When it
// is, *pieces are those after keptLength: fetched up to `inMemory`, and in
// memory from there on.
bool planAppend(const ArchiveIndex& index, std::uint64_t total,
                std::uint64_t inMemory, const ArchiveIndex& installed,
                std::uint64_t keptLength, std::vector<Piece>* pieces);

// The name below the top folder, which may be named anew in every release;
// "" for a name with no folder.
std::string belowTop(const std::string& name);

}  // namespace launcher
