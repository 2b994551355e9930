// Decoding an entry's data, whole or one segment of it: its compressed bytes
// read from the archive, inflated (or copied, when stored), counted and
// checked against its CRC-32, and handed to a sink one chunk at a time. A
// failure of the sink comes back apart from one of the data, so that the
// caller can say "write" or "inflate".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "segments.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

// Each worker carries every chunk of its entries through two buffers of
// this size: the compressed bytes it reads and what they inflate to.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// Where decoded bytes go.
class DecodeSink {
 public:
  virtual ~DecodeSink() = default;
  // Takes the `size` bytes at `data` for `offset` of the output. Called in
  // order of offset, from one thread at a time (not always the decoding
  // one). A failure ends the decoding with it.
  virtual Status write(std::uint64_t offset, const unsigned char* data,
                       std::size_t size) = 0;
  // Asked before every chunk is read: true ends the decoding at once, as a
  // failure of the sink ("given up", which the caller need not tell).
  virtual bool givenUp() const = 0;
};

// Compressed bytes of an archive and what they must decode to.
struct DecodeRange {
  std::uint64_t from = 0, length = 0;  // in the archive
  bool stored = false;                 // copied as they are, not inflated
  std::uint64_t size = 0;              // exactly this many bytes come out
  bool hasCrc = false;                 // and their CRC-32 is this
  std::uint32_t crc = 0;
  std::uint64_t outputOffset = 0;  // where the first of them goes
};

// The whole of `entry`, whose data begins at `dataOffset` of the archive.
DecodeRange entryRange(const ArchiveEntry& entry, std::uint64_t dataOffset);
// Segment `segment` of `entry`, as `table` (parsed for that entry) tells.
DecodeRange segmentRange(const ArchiveEntry& entry, const SegmentTable& table,
                         std::uint64_t dataOffset, std::size_t segment);
// The CRC-32 of the whole entry, from its segments' ones.
std::uint32_t segmentedCrc(const SegmentTable& table);

// How a decoding ended: ok, or failed for the data (libzip's words where
// libzip has some: "CRC error", "Zip archive inconsistent"; a failed read of
// the archive counts as the data's), or failed in the sink, with the sink's
// own status.
class [[nodiscard]] Decoded {
 public:
  Decoded() = default;
  static Decoded badData(Status status) {
    return Decoded(std::move(status), false);
  }
  static Decoded sinkFailed(Status status) {
    return Decoded(std::move(status), true);
  }

  bool ok() const { return status_.ok(); }
  bool inSink() const { return inSink_; }
  const Status& status() const { return status_; }
  // The failure within `dataContext` or `sinkContext`, as it came.
  Status within(const std::string& dataContext,
                const std::string& sinkContext) const {
    return status_.within(inSink_ ? sinkContext : dataContext);
  }

 private:
  Decoded(Status status, bool inSink)
      : status_(std::move(status)), inSink_(inSink) {}

  Status status_;
  bool inSink_ = false;
};

// One worker's decoding: its buffers, a zlib stream and a libdeflate
// decompressor, made once and used for range after range of one archive.
class Decoder {
 public:
  // `writeBehind`: a long stream may take a second thread, which checks and
  // writes while this one inflates (worth it when the workers are several,
  // and so likely the cores).
  Decoder(FILE* archive, bool writeBehind);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes `range` into `sink`. Data and content that fit the buffers are
  // inflated in one call (libdeflate), anything else as a stream (zlib),
  // whose reasons the failures give: more bytes than `range.size` ("more
  // data than its recorded size") or fewer ("less data than its recorded
  // size"; for a stored entry "Zip archive inconsistent"), a CRC-32 other
  // than the range's ("CRC error"), data that does not inflate.
  Decoded decode(const DecodeRange& range, DecodeSink* sink);

  // Copies `range` from `file` instead of the archive: its bytes as they
  // are (as a stored range), counted and checked as decode() checks them.
  // A read that fails, or fewer bytes than range.size, is bad data.
  Decoded copy(FILE* file, const DecodeRange& range, DecodeSink* sink);

  // Whether what is left of `file` is `size` bytes whose CRC-32 is `crc`,
  // read through this decoder's buffer. A read that fails means no.
  bool holds(FILE* file, std::uint64_t size, std::uint32_t crc);
  // How many bytes are left of `file` and their CRC-32, read the same way.
  // False when a read fails.
  bool measure(FILE* file, std::uint64_t* size, std::uint32_t* crc);

 private:
  struct State;
  // What came out of a range: how many bytes, and their CRC-32.
  struct Made {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
  };
  std::optional<Decoded> inflateWhole(const DecodeRange& range,
                                      DecodeSink* sink, Made* made);
  Decoded inflateStream(const DecodeRange& range, DecodeSink* sink, Made* made);
  Decoded copyStored(FILE* from, const DecodeRange& range, DecodeSink* sink,
                     Made* made);
  static Decoded checked(const DecodeRange& range, const Made& made);

  FILE* const archive_;
  const bool writeBehind_;
  std::unique_ptr<State> state_;
};

}  // namespace launcher
