/*
 * Compresses a large entry in pieces that can be inflated independently, and converts the table
 * that locates them to and from field data. deflateSegmented fills a SegmentTable while it writes
 * the stream, segmentFieldData lays that table out as bytes, and parseSegmentField rebuilds it if
 * it fits the entry's two sizes. Writer and parser must keep the same byte layout and the same
 * rule for the number of segments.
 */
#include "segments.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "coding.h"
#include "platform.h"

namespace launcher {
namespace {

constexpr size_t kHeaderBytes = 9, kPerSegmentBytes = 12;

}  // namespace

std::string segmentFieldData(const SegmentTable& table) {
  std::string data;
  data.push_back(static_cast<char>(kSegmentFieldVersion));
  putFixed32(&data, table.segmentSize);
  putFixed32(&data, static_cast<std::uint32_t>(table.offsets.size()));
  for (size_t i = 0; i < table.offsets.size(); ++i) {
    putFixed64(&data, table.offsets[i]);
    putFixed32(&data, table.crcs[i]);
  }
  return data;
}

bool parseSegmentField(const std::string& data, std::uint64_t size,
                       std::uint64_t compressedSize, SegmentTable* table) {
  if (data.size() < kHeaderBytes ||
      static_cast<unsigned char>(data[0]) != kSegmentFieldVersion)
    return false;
  const std::uint64_t segmentSize = decodeFixed32(data.data() + 1);
  const std::uint64_t count = decodeFixed32(data.data() + 5);
  // The count must be the size divided by the segment size, rounded up: 40 MiB in segments of 16
  // MiB gives 3, and so a field of 9 + 3 * 12 = 45 bytes. The length check is what keeps the reads
  // in the loop below within `data`.
  if (segmentSize == 0 || size == 0 ||
      count != (size + segmentSize - 1) / segmentSize ||
      data.size() != kHeaderBytes + count * kPerSegmentBytes)
    return false;
  table->segmentSize = static_cast<std::uint32_t>(segmentSize);
  table->offsets.clear();
  table->crcs.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    const size_t at = kHeaderBytes + i * kPerSegmentBytes;
    const std::uint64_t offset = decodeFixed64(data.data() + at);
    // Rising offsets below compressedSize leave no segment without compressed bytes. By now
    // `table` may be partly filled, so its content counts only when the result is true.
    if ((i == 0 && offset != 0) || (i > 0 && offset <= table->offsets.back()) ||
        offset >= compressedSize)
      return false;
    table->offsets.push_back(offset);
    table->crcs.push_back(decodeFixed32(data.data() + at + 8));
  }
  return true;
}

Status deflateSegmented(FILE* in, std::uint64_t size, FILE* out,
                        std::uint32_t segmentSize, int level,
                        SegmentTable* table, std::uint32_t* crc,
                        std::uint64_t* compressedSize,
                        const std::function<void(std::uint64_t)>& read) {
  constexpr size_t kChunk = 256 * 1024;
  std::vector<unsigned char> input(kChunk), output(kChunk);
  z_stream stream = {};
  // Negative window bits select raw Deflate without zlib's header and trailer, the form a ZIP
  // entry holds.
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return Status::failed("zlib cannot compress");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, &deflateEnd);
  *table = SegmentTable();
  table->segmentSize = segmentSize;
  *crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  *compressedSize = 0;
  std::uint64_t done = 0;
  // segmentSize must not be 0, or `done` would never advance.
  while (done < size) {
    // Each segment starts afresh: nothing before it is referred to.
    if (done > 0 && deflateReset(&stream) != Z_OK)
      return Status::failed("zlib cannot compress");
    table->offsets.push_back(*compressedSize);
    const std::uint64_t start = done;
    const std::uint64_t end = std::min<std::uint64_t>(size, done + segmentSize);
    uLong segmentCrc = crc32(0L, Z_NULL, 0);
    while (done < end) {
      const size_t want =
          static_cast<size_t>(std::min<std::uint64_t>(kChunk, end - done));
      const size_t n = fread(input.data(), 1, want, in);
      if (ferror(in)) return Status::failed(lastErrorText());
      if (n < want) return Status::failed("it changed while it was packed");
      segmentCrc = crc32(segmentCrc, input.data(), static_cast<uInt>(n));
      done += n;
      read(n);
      // A full flush ends a segment on a byte boundary without closing the stream, so the next one
      // can follow directly. For 40 MiB in 16 MiB segments it happens at 16 and 32 MiB, and
      // Z_FINISH at 40.
      const int flush =
          done < end ? Z_NO_FLUSH : (done < size ? Z_FULL_FLUSH : Z_FINISH);
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(n);
      // A full output buffer may mean that zlib holds more, so deflate runs again until it leaves
      // room.
      do {
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        const int rc = deflate(&stream, flush);
        if (rc == Z_STREAM_ERROR) return Status::failed("zlib cannot compress");
        const size_t have = output.size() - stream.avail_out;
        if (have && fwrite(output.data(), 1, have, out) != have)
          return Status::failed(lastErrorText());
        *compressedSize += have;
      } while (stream.avail_out == 0);
    }
    table->crcs.push_back(static_cast<std::uint32_t>(segmentCrc));
    *crc = static_cast<std::uint32_t>(
        crc32_combine(*crc, segmentCrc, static_cast<z_off_t>(end - start)));
  }
  return Status();
}

}  // namespace launcher
