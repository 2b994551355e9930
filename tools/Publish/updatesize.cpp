/*
 * Estimates how many bytes a player holding the previous release must fetch to get the new one,
 * and words the result for the operator. readReleaseBefore loads the old archive's directory and
 * segment tables into memory. measureUpdate then walks the new archive's directory, skips the
 * entries the player already has, and adds up headers, data and the closing records. The Installed
 * index answers its questions by name, and updateLine turns the sums into one sentence.
 */
#include "updatesize.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform.h"
#include "release.h"
#include "segments.h"

namespace launcher {
namespace {

// The name below the top folder, which a launcher compares entries by; the
// reserved folder's entries keep their whole name.
std::string shownName(const std::string& name) {
  // "client/data/world.pak" becomes "data/world.pak", and the folder entry "client/" becomes an
  // empty name.
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos ||
      name.compare(0, slash, kLauncherFolderName) == 0)
    return name;
  return name.substr(slash + 1);
}

// A figure with its thousands grouped: "12,345".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so the positions still to come don't shift: "1234567" becomes
  // "1234,567", then "1,234,567".
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

// `bytes` in millions, to one decimal: "11.6".
std::string megabytes(std::uint64_t bytes) {
  // Rounds half up: 11,650,000 gives 117 tenths, "11.7", while 49,999 gives "0.0".
  const std::uint64_t tenths = (bytes + 50000) / 100000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The installed archive's entries by the names a launcher compares.
class Installed {
 public:
  // Keeps a reference, so `release` must outlive this object. When two entries share a shown name,
  // emplace keeps the first.
  explicit Installed(const ReleaseBefore& release) : release_(release) {
    const ArchiveIndex& index = release.index;
    for (std::size_t i = 0; i < index.entries.size(); ++i)
      byName_.emplace(shownName(index.name(index.entries[i])), i);
  }

  // Whether it has an entry alike `entry`, which a launcher copies.
  bool hasAlike(const std::string& name, const ArchiveEntry& entry) const {
    // Compares the directory records alone and decompresses nothing. The offset is left out,
    // because an entry may move between archives.
    const ArchiveEntry* was = find(name);
    return was && was->method == entry.method && was->flags == entry.flags &&
           was->crc == entry.crc &&
           was->compressedSize == entry.compressedSize &&
           was->size == entry.size;
  }
  // The ids of the segments of its entry of that name.
  std::set<SegmentId> segmentIds(const std::string& name) const {
    // Stays empty when there is no such entry, no table or a table of another version; the caller
    // then counts every segment as fetched.
    std::set<SegmentId> ids;
    SegmentTable table;
    const ArchiveEntry* was = find(name);
    if (was && entrySegmentTable(release_.index, *was, &table) &&
        table.version == kSegmentTablesVersion)
      for (const Segment& segment : table.segments) ids.insert(segment.id);
    return ids;
  }

 private:
  const ArchiveEntry* find(const std::string& name) const {
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr
                                  : &release_.index.entries[found->second];
  }

  const ReleaseBefore& release_;
  std::map<std::string, std::size_t> byName_;
};

}  // namespace

bool readReleaseBefore(const std::string& path, ReleaseBefore* archive) {
  FileInfo info;
  FileHandle file;
  if (!fileInfo(path, &info).ok() || info.kind != FileKind::kFile ||
      !readArchiveIndex(path, &file, &archive->size, &archive->index).ok())
    return false;
  // Tables that cannot be read are none: every segment counts as new.
  (void)readSegmentTables(file.get(), archive->size, &archive->index);
  return true;
}

Status measureUpdate(const ReleaseBefore& installed, const std::string& path,
                     bool appended, UpdateSize* size) {
  *size = UpdateSize();
  FileHandle file;
  std::uint64_t fileSize = 0;
  ArchiveIndex index;
  Status status = readArchiveIndex(path, &file, &fileSize, &index);
  // Unlike for the installed release, unreadable tables are an error here.
  if (status.ok()) status = readSegmentTables(file.get(), fileSize, &index);
  if (!status.ok()) return status.within("Failed to read archive " + path);
  const Installed old(installed);
  for (const ArchiveEntry& entry : index.entries) {
    const std::string name = index.name(entry);
    const std::string shown = shownName(name);
    const bool tables = name == kSegmentTablesName;
    // In an appended archive, an entry that starts below the old size lies in bytes the player
    // has, so its position decides; a fresh archive is compared by content. The entry of the
    // tables is counted in both cases.
    if (!tables && (appended ? entry.headerOffset < installed.size
                             : old.hasAlike(shown, entry)))
      continue;
    std::uint64_t dataOffset = 0;
    status = entryDataOffset(file.get(), fileSize, entry, &dataOffset);
    if (!status.ok()) return status.within("Failed to read archive " + path);
    size->bytes += dataOffset - entry.headerOffset;
    // A folder adds its local header to the bytes but is no changed file.
    if (!tables && name.back() != '/') ++size->files;
    SegmentTable table;
    if (tables || !entrySegmentTable(index, entry, &table) ||
        table.version != kSegmentTablesVersion) {
      size->bytes += entry.compressedSize;
      continue;
    }
    // A segment the installed entry has, wherever it lies there, is filled
    // from it.
    const std::set<SegmentId> had = old.segmentIds(shown);
    UpdateSize::Segmented segmented{shown, 0, table.segments.size()};
    for (std::size_t i = 0; i < table.segments.size(); ++i) {
      // An id that is new but occurs twice in the entry is counted twice.
      if (had.count(table.segments[i].id)) continue;
      // A segment ends where the next begins, the last at the end of the data: offsets 0, 400 and
      // 900 in 1,000 bytes give 400, 500 and 100. The offsets must ascend, or the unsigned
      // difference wraps.
      const std::uint64_t end = i + 1 < table.segments.size()
                                    ? table.segments[i + 1].offset
                                    : entry.compressedSize;
      size->bytes += end - table.segments[i].offset;
      ++segmented.fetched;
    }
    size->segmented.push_back(segmented);
  }
  // The directory, the end records and the comment.
  size->bytes += fileSize - index.end.directoryOffset;
  // Makes the report independent of the directory's order.
  std::sort(size->segmented.begin(), size->segmented.end(),
            [](const UpdateSize::Segmented& a, const UpdateSize::Segmented& b) {
              return a.name < b.name;
            });
  return Status();
}

std::string updateLine(const std::string& previous, const UpdateSize& size) {
  std::string line = "Players on " + previous + " fetch " +
                     megabytes(size.bytes) + " MB (" + grouped(size.files) +
                     (size.files == 1 ? " file" : " files") + " changed";
  for (std::size_t i = 0; i < size.segmented.size(); ++i) {
    const UpdateSize::Segmented& file = size.segmented[i];
    line += ", " + grouped(file.fetched) + " of " + grouped(file.segments);
    // Only the first file carries the word, its number taken from the total: "5 of 1,024 segments
    // in a.pak, 2 of 80 in b.pak".
    if (i == 0) line += file.segments == 1 ? " segment" : " segments";
    line += " in " + file.name;
  }
  return line + ")";
}

}  // namespace launcher
