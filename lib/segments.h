// Large entries in independently inflatable segments: what Publish writes
// and the launcher reads. The entry's data stays one valid Deflate stream
// for every ZIP tool; an extra field of its central directory record tells
// where each segment starts and its CRC-32, so that the segments can be
// inflated side by side.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace launcher {

// The extra field's header ID ("TS" in the file: Tarvon segments).
constexpr std::uint16_t kSegmentFieldId = 0x5354;
constexpr std::uint8_t kSegmentFieldVersion = 1;
// Publish segments entries larger than this, into segments of this many
// uncompressed bytes (the last one shorter).
constexpr std::uint64_t kSegmentAbove = 32ull << 20;
constexpr std::uint32_t kSegmentSize = 16u << 20;

// Which entries are segmented, and how: Publish's are the constants above;
// tests take smaller ones.
struct SegmentLayout {
  std::uint64_t above = kSegmentAbove;
  std::uint32_t size = kSegmentSize;
};

// Field data, little-endian: version (1 byte, 1), segment size (4), count
// (4), then per segment its compressed offset from the start of the entry's
// data (8) and the CRC-32 of its uncompressed bytes (4).
struct SegmentTable {
  std::uint32_t segmentSize = 0;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> crcs;
};

std::string segmentFieldData(const SegmentTable& table);

// The table in `data`, when it adds up for an entry of `size` bytes that
// take `compressedSize` bytes: the right version and count, offsets from 0
// strictly rising within the data, and the field no longer than it says.
// False otherwise: the entry is then inflated as one stream.
bool parseSegmentField(const std::string& data, std::uint64_t size,
                       std::uint64_t compressedSize, SegmentTable* table);

// Deflates `size` bytes read from `in` into `out` (both at their current
// positions) as one raw Deflate stream of segments of `segmentSize` bytes,
// each compressed on its own and ended with a full flush, the last with the
// end of the stream. Fills `table`, `*crc` (of all) and `*compressedSize`.
// `read` is told every piece read (for a progress line).
Status deflateSegmented(FILE* in, std::uint64_t size, FILE* out,
                        std::uint32_t segmentSize, int level,
                        SegmentTable* table, std::uint32_t* crc,
                        std::uint64_t* compressedSize,
                        const std::function<void(std::uint64_t)>& read);

}  // namespace launcher
