// libFuzzer target: arbitrary bytes as the end of an archive, the way a
// hostile server hands them to the download's plan and the signature check.
// The input is one byte of which piece the signature check is fed first,
// eight bytes of how many bytes the archive claims to hold before the rest
// (little-endian), then the rest: the archive's last bytes. The reader
// reads its end records and its directory from them (or, when the
// directory lies before them, takes them for the directory the plan would
// fetch), and its segment tables from the same bytes (or the bytes
// themselves for the tables, unchecked), and every answer must keep within
// what it was given; the signature check must find the very end record the
// reader reads. A broken promise aborts, which libFuzzer reports as a
// crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "coding.h"
#include "segments.h"
#include "signature.h"
#include "zipreader.h"

namespace {

using namespace launcher;

constexpr std::size_t kPrefixSize = 9;
// Claimed archives up to 256 TiB: offsets past 32 bits, sums that do not
// overflow.
constexpr std::uint64_t kLargestClaim = 1ull << 48;

void check(bool promise, const char* what) {
  if (promise) return;
  fprintf(stderr, "zipreader_fuzzer: %s\n", what);
  abort();
}

void checkIndex(const ArchiveIndex& index) {
  check(index.entries.size() == index.end.entries, "not every entry listed");
  for (const ArchiveEntry& entry : index.entries) {
    check(entry.nameAt <= index.names.size() &&
              entry.nameSize <= index.names.size() - entry.nameAt,
          "a name outside the block of names");
    SegmentTable table;
    if (!entrySegmentTable(index, entry, &table)) continue;
    check(!table.segments.empty(), "a segment table of no segments");
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < table.segments.size(); ++i) {
      const Segment& segment = table.segments[i];
      check(segment.offset < entry.compressedSize &&
                (i == 0 ? segment.offset == 0
                        : segment.offset > table.segments[i - 1].offset),
            "a segment beyond its entry's data, or out of order");
      check(segment.start == start && segment.length > 0 &&
                segment.length <= entry.size - start,
            "a segment beyond its entry");
      start += segment.length;
    }
    check(start == entry.size, "segments that do not make up their entry");
  }
  if (checkEntriesBeforeDirectory(index).ok())
    for (const ArchiveEntry& entry : index.entries)
      check(entry.headerOffset + kZipLocalSize + entry.compressedSize <=
                index.end.directoryOffset,
            "an entry past the directory passed the check");
}

// The plan's reading: end records, then the directory.
void readAsPlan(std::string_view tail, std::uint64_t total) {
  ArchiveEnd end;
  if (!readArchiveEnd(tail, total, &end).ok()) return;
  const std::uint64_t tailStart = total - tail.size();
  check(end.directoryOffset + end.directorySize <= end.recordOffset &&
            end.recordOffset >= tailStart &&
            end.commentOffset == end.recordOffset + kZipEndSize &&
            end.commentOffset + end.commentSize <= total,
        "end records outside the archive");
  check(end.entries * kZipCentralSize <= end.directorySize &&
            end.directorySize <= kLargestDirectory,
        "more entries than the directory holds");
  // The directory in the tail, or what a server would send for it.
  const std::string_view bytes = end.directoryOffset >= tailStart
                                     ? tail.substr(static_cast<std::size_t>(
                                           end.directoryOffset - tailStart))
                                     : tail;
  ArchiveIndex index;
  if (!readArchiveDirectory(bytes, end, &index).ok()) return;
  checkIndex(index);
  // The tables as the download takes them from the bytes it holds.
  if (!segmentTablesFromBytes(tail, tailStart, &index)) return;
  const ArchiveEntry* tables = segmentTablesEntry(index);
  check(tables ? index.segmentTables->size() == tables->size
               : index.segmentTables->empty(),
        "segment tables of another size than their entry");
  checkIndex(index);
}

// An arbitrary directory of as many entries as the claim's low bits say,
// with the same bytes for its segment tables.
void readAsDirectory(std::string_view bytes, std::uint64_t claim) {
  ArchiveEnd end;
  end.entries = claim & 0xffff;
  end.directorySize = bytes.size();
  ArchiveIndex index;
  if (!readArchiveDirectory(bytes, end, &index).ok()) return;
  checkIndex(index);
  index.segmentTables = std::string(bytes);
  checkIndex(index);
}

// The signature check's reading, fed in two pieces.
void readAsSignature(std::string_view tail, std::uint64_t total,
                     std::size_t split) {
  ArchiveDigest digest;
  split = tail.empty() ? 0 : split % tail.size();
  digest.update(tail.data(), split);
  digest.update(tail.data() + split, tail.size() - split);
  std::uint64_t length = 0;
  Sha512Digest sha;
  std::string comment;
  if (!digest.finish(&length, &sha, &comment).ok()) return;
  check(length + comment.size() == tail.size(),
        "the signed length leaves out bytes before the comment");
  check(comment.size() <= kZipLongestComment &&
            comment.size() + kZipEndSize <= tail.size(),
        "a comment longer than the bytes");
  const std::size_t at = tail.size() - kZipEndSize - comment.size();
  check(findEndRecord(tail) == at, "the signature read another end record");
  check(
      decodeFixed16(tail.data() + at + kZipEndCommentSizeAt) == comment.size(),
      "a comment of another length");
  ArchiveEnd end;
  if (readArchiveEnd(tail, total, &end).ok())
    check(end.recordOffset == total - tail.size() + at,
          "the reader and the signature disagree on the end record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefixSize) return 0;
  const std::size_t split = data[0];
  const std::uint64_t claim = decodeFixed64(data + 1) % kLargestClaim;
  const std::string_view tail(reinterpret_cast<const char*>(data) + kPrefixSize,
                              size - kPrefixSize);
  const std::uint64_t total = tail.size() + claim;
  readAsPlan(tail, total);
  readAsPlan(tail, tail.size());  // the whole archive
  readAsDirectory(tail, claim);
  readAsSignature(tail, total, split * 997);
  return 0;
}
