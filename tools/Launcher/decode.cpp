#include "decode.h"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace launcher {
namespace {

// An entry of this many compressed bytes or more, inflated as one stream,
// is checked and written by a second thread (WriteBehind).
constexpr std::uint64_t kWriteBehindAbove = 16 << 20;

// CRC-32 as zlib counts it (0 to begin with), by libdeflate, which takes
// it about three times as fast.
std::uint32_t crcOf(std::uint32_t crc, const unsigned char* data, size_t size) {
  return libdeflate_crc32(crc, data, size);
}

// A buffer of kCopyBufferSize, left uninitialised: only the pages an entry
// needs become resident.
struct Buffer {
  std::unique_ptr<unsigned char[]> bytes{new unsigned char[kCopyBufferSize]};
  unsigned char* data() const { return bytes.get(); }
  static constexpr size_t size() { return kCopyBufferSize; }
};

// Takes the CRC-32 of the pieces that a worker inflates and writes them, on
// a thread of its own: a large entry inflated as one stream keeps two cores
// busy, one inflating, the other checking and writing.
class WriteBehind {
 public:
  // None when no thread can be had: the worker then does it all.
  static std::unique_ptr<WriteBehind> start(DecodeSink* sink) {
    std::unique_ptr<WriteBehind> behind(new WriteBehind(sink));
    try {
      behind->thread_ = std::thread([raw = behind.get()] { raw->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return behind;
  }
  ~WriteBehind() { (void)finish(nullptr); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The buffer to inflate into next; waits while every one is in flight.
  unsigned char* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return filled_ < kPieces; });
    return pieces_[next_].buffer.data();
  }
  // Hands on the buffer that take() gave, its first `size` bytes filled,
  // for `offset` of the file. Fails with the first write's failure.
  Status give(size_t size, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.ok()) return failure_;
    if (size == 0) return Status();
    pieces_[next_].size = size;
    pieces_[next_].offset = offset;
    next_ = (next_ + 1) % kPieces;
    ++filled_;
    changed_.notify_all();
    return Status();
  }
  // Waits until everything given is written: the CRC-32 of it all.
  Status finish(std::uint32_t* crc) {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
      }
      thread_.join();
    }
    if (crc) *crc = crc_;
    return failure_;
  }

 private:
  explicit WriteBehind(DecodeSink* sink) : sink_(sink) {}
  void run() {
    size_t head = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return filled_ > 0 || closing_; });
      if (filled_ == 0) return;  // closing, and all written
      const bool failed = !failure_.ok();
      lock.unlock();
      const Piece& piece = pieces_[head];
      Status status;
      if (!failed) {
        crc_ = crcOf(crc_, piece.buffer.data(), piece.size);
        status = sink_->write(piece.offset, piece.buffer.data(), piece.size);
      }
      lock.lock();
      if (!status.ok()) failure_ = status;
      head = (head + 1) % kPieces;
      --filled_;
      changed_.notify_all();
    }
  }

  struct Piece {
    Buffer buffer;
    size_t size = 0;
    std::uint64_t offset = 0;
  };
  static constexpr size_t kPieces = 4;
  DecodeSink* const sink_;
  Piece pieces_[kPieces];
  size_t next_ = 0;        // the inflating thread's
  std::uint32_t crc_ = 0;  // the writing thread's
  std::mutex mutex_;       // guards what follows
  std::condition_variable changed_;
  size_t filled_ = 0;  // given and not yet written
  bool closing_ = false;
  Status failure_;
  std::thread thread_;
};

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
  }
};

Decoded givenUp() { return Decoded::sinkFailed(Status::failed("given up")); }

Decoded tooMuch() {
  return Decoded::badData(Status::failed("more data than its recorded size"));
}

// One range inflated as a stream, a call of inflate at a time: its data
// read a buffer at a time, what comes out counted and handed on, to the
// write-behind thread when there is one (which then takes the CRC-32).
class StreamInflation {
 public:
  StreamInflation(z_stream* stream, Buffer* in, Buffer* out, FILE* archive,
                  const DecodeRange& range, DecodeSink* sink,
                  WriteBehind* behind)
      : stream_(*stream),
        in_(*in),
        out_(*out),
        archive_(archive),
        range_(range),
        sink_(sink),
        behind_(behind) {
    stream_.avail_in = 0;
  }

  // Reads the next buffer of data once the last one is used up.
  Decoded readInput() {
    if (stream_.avail_in != 0 || read_ >= range_.length) return Decoded();
    const size_t want = static_cast<size_t>(
        std::min<std::uint64_t>(in_.size(), range_.length - read_));
    Status status =
        readExactly(archive_, range_.from + read_, in_.data(), want);
    if (!status.ok()) return Decoded::badData(status);
    read_ += want;
    stream_.next_in = in_.data();
    stream_.avail_in = static_cast<uInt>(want);
    return Decoded();
  }

  // One call of inflate, what came out handed on; *ended once the stream
  // ended, or the data did.
  Decoded inflateOnce(bool* ended) {
    unsigned char* const buffer = behind_ ? behind_->take() : out_.data();
    stream_.next_out = buffer;
    stream_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
      return Decoded::badData(
          Status::failed(zipErrorText(ZIP_ER_COMPRESSED_DATA)));
    if (rc == Z_MEM_ERROR)
      return Decoded::badData(Status::failed(zipErrorText(ZIP_ER_MEMORY)));
    const size_t have = out_.size() - stream_.avail_out;
    if (have > range_.size - made_) return tooMuch();
    if (have) {
      Decoded handed = handOn(buffer, have);
      if (!handed.ok()) return handed;
    }
    if (rc == Z_STREAM_END) {
      *ended = true;
    } else if (rc == Z_BUF_ERROR || (have == 0 && stream_.avail_in == 0)) {
      // No more to read and nothing more comes out: the data ended without
      // the end of the stream, where libzip took what it had.
      if (read_ >= range_.length && stream_.avail_out != 0) *ended = true;
    }
    return Decoded();
  }

  // Once ended: how many bytes came out and their CRC-32, when all are
  // written.
  Decoded finish(std::uint64_t* size, std::uint32_t* crc) {
    if (behind_) {
      Status status = behind_->finish(&sum_);
      if (!status.ok()) return Decoded::sinkFailed(status);
    }
    *size = made_;
    *crc = sum_;
    return Decoded();
  }

 private:
  // The `have` bytes inflated into `buffer`, for the next offset.
  Decoded handOn(unsigned char* buffer, size_t have) {
    Status status;
    if (behind_) {
      status = behind_->give(have, range_.outputOffset + made_);
    } else {
      sum_ = crcOf(sum_, buffer, have);
      status = sink_->write(range_.outputOffset + made_, buffer, have);
    }
    if (!status.ok()) return Decoded::sinkFailed(status);
    made_ += have;
    return Decoded();
  }

  z_stream& stream_;
  Buffer &in_, &out_;
  FILE* const archive_;
  const DecodeRange& range_;
  DecodeSink* const sink_;
  WriteBehind* const behind_;
  std::uint32_t sum_ = 0;
  std::uint64_t read_ = 0, made_ = 0;
};

}  // namespace

struct Decoder::State {
  Buffer in, out;
  z_stream stream = {};
  bool streamReady = false;
  // For entries whose data and content fit the buffers (none when it
  // cannot be had: zlib's stream inflates those too).
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> whole{
      libdeflate_alloc_decompressor()};
  ~State() {
    if (streamReady) inflateEnd(&stream);
  }

  // The stream ready for a range of its own: made the first time, reset
  // after.
  Decoded readyStream() {
    if (!streamReady) {
      if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return Decoded::badData(Status::failed(zipErrorText(ZIP_ER_MEMORY)));
      streamReady = true;
    } else if (inflateReset(&stream) != Z_OK) {
      return Decoded::badData(Status::failed(zipErrorText(ZIP_ER_INTERNAL)));
    }
    return Decoded();
  }
};

DecodeRange entryRange(const ArchiveEntry& entry, std::uint64_t dataOffset) {
  DecodeRange range;
  range.from = dataOffset;
  range.length = entry.compressedSize;
  range.stored = entry.method == ZIP_CM_STORE;
  range.size = entry.size;
  range.hasCrc = entry.hasCrc;
  range.crc = entry.crc;
  return range;
}

DecodeRange segmentRange(const ArchiveEntry& entry, const SegmentTable& table,
                         std::uint64_t dataOffset, std::size_t segment) {
  const Segment& at = table.segments[segment];
  const bool isLast = segment + 1 == table.segments.size();
  const std::uint64_t to =
      isLast ? entry.compressedSize : table.segments[segment + 1].offset;
  DecodeRange range;
  range.from = dataOffset + at.offset;
  range.length = to - at.offset;
  range.outputOffset = at.start;
  range.size = at.length;
  range.hasCrc = true;
  range.crc = at.crc;
  return range;
}

std::uint32_t segmentedCrc(const SegmentTable& table) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const Segment& segment : table.segments)
    crc = crc32_combine(crc, segment.crc, static_cast<z_off_t>(segment.length));
  return static_cast<std::uint32_t>(crc);
}

Decoder::Decoder(FILE* archive, bool writeBehind)
    : archive_(archive),
      writeBehind_(writeBehind),
      state_(std::make_unique<State>()) {}

Decoder::~Decoder() = default;

Decoded Decoder::decode(const DecodeRange& range, DecodeSink* sink) {
  Made made;
  std::optional<Decoded> decoded;
  if (range.stored)
    decoded = copyStored(archive_, range, sink, &made);
  else
    decoded = inflateWhole(range, sink, &made);
  if (!decoded) decoded = inflateStream(range, sink, &made);
  if (!decoded->ok()) return *decoded;
  return checked(range, made);
}

Decoded Decoder::copy(FILE* file, const DecodeRange& range, DecodeSink* sink) {
  Made made;
  Decoded copied = copyStored(file, range, sink, &made);
  if (!copied.ok()) return copied;
  return checked(range, made);
}

// What came out against what the range must decode to.
Decoded Decoder::checked(const DecodeRange& range, const Made& made) {
  if (made.size != range.size)
    return Decoded::badData(Status::failed("less data than its recorded size"));
  if (range.hasCrc && made.crc != range.crc)
    return Decoded::badData(Status::failed(zipErrorText(ZIP_ER_CRC)));
  return Decoded();
}

// Data and content that fit the buffers are inflated in one call, which
// libdeflate does more than twice as fast as zlib's stream. None when it
// does not take them: the stream does then, whose reasons the messages
// give.
std::optional<Decoded> Decoder::inflateWhole(const DecodeRange& range,
                                             DecodeSink* sink, Made* made) {
  State& state = *state_;
  if (!state.whole || range.length > state.in.size() ||
      range.size > state.out.size())
    return std::nullopt;
  if (sink->givenUp()) return givenUp();
  const size_t want = static_cast<size_t>(range.length);
  Status status = readExactly(archive_, range.from, state.in.data(), want);
  if (!status.ok()) return Decoded::badData(status);
  size_t size = 0;
  if (libdeflate_deflate_decompress(
          state.whole.get(), state.in.data(), want, state.out.data(),
          static_cast<size_t>(range.size), &size) != LIBDEFLATE_SUCCESS)
    return std::nullopt;
  if (size > 0) {
    status = sink->write(range.outputOffset, state.out.data(), size);
    if (!status.ok()) return Decoded::sinkFailed(status);
  }
  made->size = size;
  made->crc = crcOf(0, state.out.data(), size);
  return Decoded();
}

// Inflates the raw Deflate data of `range` as a stream, until the end of
// the stream or of the data (a segment's ends where its data does).
Decoded Decoder::inflateStream(const DecodeRange& range, DecodeSink* sink,
                               Made* made) {
  State& state = *state_;
  Decoded ready = state.readyStream();
  if (!ready.ok()) return ready;
  std::unique_ptr<WriteBehind> behind;
  if (range.length >= kWriteBehindAbove && writeBehind_)
    behind = WriteBehind::start(sink);
  StreamInflation inflation(&state.stream, &state.in, &state.out, archive_,
                            range, sink, behind.get());
  bool ended = false;
  while (!ended) {
    if (sink->givenUp()) return givenUp();
    Decoded step = inflation.readInput();
    if (step.ok()) step = inflation.inflateOnce(&ended);
    if (!step.ok()) return step;
  }
  return inflation.finish(&made->size, &made->crc);
}

// A stored entry, or bytes of another file: as they are, read from `from`.
Decoded Decoder::copyStored(FILE* from, const DecodeRange& range,
                            DecodeSink* sink, Made* made) {
  State& state = *state_;
  std::uint32_t sum = 0;
  std::uint64_t done = 0;
  while (done < range.length) {
    if (sink->givenUp()) return givenUp();
    const size_t got = static_cast<size_t>(
        std::min<std::uint64_t>(state.in.size(), range.length - done));
    Status status = readExactly(from, range.from + done, state.in.data(), got);
    if (!status.ok()) return Decoded::badData(status);
    if (got > range.size - done) return tooMuch();
    sum = crcOf(sum, state.in.data(), got);
    status = sink->write(range.outputOffset + done, state.in.data(), got);
    if (!status.ok()) return Decoded::sinkFailed(status);
    done += got;
  }
  // libzip's word for a stored entry with fewer bytes than its size.
  if (done < range.size)
    return Decoded::badData(Status::failed(zipErrorText(ZIP_ER_INCONS)));
  made->size = done;
  made->crc = sum;
  return Decoded();
}

bool Decoder::holds(FILE* file, std::uint64_t size, std::uint32_t crc) {
  std::uint64_t total = 0;
  std::uint32_t sum = 0;
  return measure(file, &total, &sum) && total == size && sum == crc;
}

bool Decoder::measure(FILE* file, std::uint64_t* size, std::uint32_t* crc) {
  Buffer& buffer = state_->out;
  std::uint32_t sum = 0;
  std::uint64_t total = 0;
  for (;;) {
    size_t n = fread(buffer.data(), 1, buffer.size(), file);
    if (n == 0) break;
    sum = crcOf(sum, buffer.data(), n);
    total += n;
  }
  *size = total;
  *crc = sum;
  return !ferror(file);
}

}  // namespace launcher
