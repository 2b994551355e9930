/*
 * Turns the last bytes of a ZIP archive into a list of its entries. The readZipDirectory() that
 * takes a FILE reads the tail, has locateZipDirectory() find and check the end records, then loads
 * the directory alone and hands it to the overload that parses bytes. The order matters: the
 * offset, size and entry count set by the first step bound the parsing in the second. Numbers come
 * out of the bytes through little(), which checks no bounds, so a length test has to come before
 * its calls.
 */
#include "zipdir.h"

#include <algorithm>

#include "platform.h"

namespace launcher {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kRecordSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::size_t kEndSize = 22, kLocatorSize = 20, kZip64EndSize = 56;
constexpr std::size_t kRecordSize = 46, kLocalSize = 30;
// A central directory larger than this is not one the launcher reads.
constexpr std::uint64_t kLargestDirectory = 256ull << 20;

std::uint64_t little(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  // Goes from the highest byte down: the bytes 34 12 with width 2 give 0x1234. The cast keeps a
  // byte of 0x80 or more from being sign-extended over the bits above it.
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

Status damaged(const char* what) {
  return Status::failed(std::string("the archive is damaged: ") + what);
}

// The Zip64 values of a record whose 32-bit fields are full.
bool readZip64Extra(const std::string& extra, ZipRecord* record) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint64_t id = little(extra, at, 2),
                        size = little(extra, at + 2, 2);
    if (at + 4 + size > extra.size()) return false;
    if (id == kZip64ExtraId) {
      std::size_t field = at + 4;
      // The field holds 8-byte values only for those 32-bit fields that are full, so the order of
      // the calls below is part of the format. With size and localHeaderOffset full and
      // compressedSize 1000, the first 8 bytes are the size and the next 8 the offset.
      auto take = [&](std::uint64_t* value) {
        if (*value != 0xFFFFFFFFu) return true;
        if (field + 8 > at + 4 + size) return false;
        *value = little(extra, field, 8);
        field += 8;
        return true;
      };
      return take(&record->size) && take(&record->compressedSize) &&
             take(&record->localHeaderOffset);
    }
    at += 4 + size;
  }
  return true;
}

}  // namespace

Status locateZipDirectory(const std::string& tail, std::uint64_t total,
                          ZipDirectory* dir) {
  // The second test keeps the subtraction below from wrapping.
  if (tail.size() < kEndSize || tail.size() > total)
    return damaged("no end record");
  const std::uint64_t tailStart = total - tail.size();
  std::size_t end = std::string::npos;
  // Runs from tail.size() - 22 down to 0, so the last fitting record wins. The comment must end
  // exactly at the end: in a tail of 100 bytes, a record at 68 needs a comment length of 10.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (little(tail, at, 4) == kEndSignature &&
        at + kEndSize + little(tail, at + 20, 2) == tail.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return damaged("no end record");
  dir->entries = little(tail, end + 10, 2);
  dir->size = little(tail, end + 12, 4);
  dir->offset = little(tail, end + 16, 4);
  // A Zip64 locator sits directly before the end record. When it is there, its record replaces all
  // three values, whether or not the classic fields are full.
  if (end >= kLocatorSize &&
      little(tail, end - kLocatorSize, 4) == kZip64LocatorSignature) {
    const std::uint64_t zip64End = little(tail, end - kLocatorSize + 8, 8);
    if (zip64End < tailStart || zip64End - tailStart + kZip64EndSize > end)
      return damaged("its Zip64 end record lies elsewhere");
    const std::size_t at = static_cast<std::size_t>(zip64End - tailStart);
    if (little(tail, at, 4) != kZip64EndSignature)
      return damaged("no Zip64 end record");
    dir->entries = little(tail, at + 32, 8);
    dir->size = little(tail, at + 40, 8);
    dir->offset = little(tail, at + 48, 8);
  }
  // The offset is tested first so that total - dir->offset cannot wrap. Each record takes at least
  // 46 bytes, which caps the entry count: 460 bytes hold 10 at most.
  if (dir->size > kLargestDirectory || dir->offset > total ||
      dir->size > total - dir->offset || dir->entries > dir->size / kRecordSize)
    return damaged("its central directory does not fit");
  return Status();
}

Status readZipDirectory(const std::string& bytes, ZipDirectory* dir) {
  if (bytes.size() < dir->size) return damaged("its central directory is cut");
  dir->records.clear();
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    if (at + kRecordSize > dir->size ||
        little(bytes, at, 4) != kRecordSignature)
      return damaged("a central directory record is cut");
    ZipRecord record;
    record.versionNeeded = static_cast<std::uint16_t>(little(bytes, at + 6, 2));
    record.flags = static_cast<std::uint16_t>(little(bytes, at + 8, 2));
    record.method = static_cast<std::uint16_t>(little(bytes, at + 10, 2));
    record.time = static_cast<std::uint16_t>(little(bytes, at + 12, 2));
    record.date = static_cast<std::uint16_t>(little(bytes, at + 14, 2));
    record.crc = static_cast<std::uint32_t>(little(bytes, at + 16, 4));
    record.compressedSize = little(bytes, at + 20, 4);
    record.size = little(bytes, at + 24, 4);
    record.localHeaderOffset = little(bytes, at + 42, 4);
    const std::size_t nameLength = little(bytes, at + 28, 2);
    const std::size_t extraLength = little(bytes, at + 30, 2);
    const std::size_t commentLength = little(bytes, at + 32, 2);
    const std::size_t next =
        at + kRecordSize + nameLength + extraLength + commentLength;
    if (next > dir->size) return damaged("a central directory record is cut");
    record.name = bytes.substr(at + kRecordSize, nameLength);
    if (!readZip64Extra(
            bytes.substr(at + kRecordSize + nameLength, extraLength), &record))
      return damaged("a Zip64 field is cut");
    // Entry data lies before the directory, so its offset is the limit here.
    if (record.localHeaderOffset > dir->offset ||
        record.compressedSize > dir->offset - record.localHeaderOffset)
      return damaged("an entry lies outside it");
    dir->records.push_back(std::move(record));
    at = next;
  }
  return Status();
}

Status readZipDirectory(FILE* file, ZipDirectory* dir) {
  std::uint64_t total = 0;
  Status status = sizeOfFile(file, &total);
  if (!status.ok()) return status;
  auto readPart = [file](std::uint64_t offset, std::uint64_t size,
                         std::string* bytes) {
    bytes->assign(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    Status read = readAt(file, offset, &(*bytes)[0], bytes->size(), &got);
    if (read.ok() && got != bytes->size()) read = damaged("it is cut short");
    return read;
  };
  std::string tail;
  const std::uint64_t tailSize = std::min(total, kZipEndBytes);
  status = readPart(total - tailSize, tailSize, &tail);
  if (status.ok()) status = locateZipDirectory(tail, total, dir);
  std::string bytes;
  // The size was capped by locateZipDirectory(), which bounds this allocation.
  if (status.ok()) status = readPart(dir->offset, dir->size, &bytes);
  if (status.ok()) status = readZipDirectory(bytes, dir);
  return status;
}

std::uint64_t localHeaderLength(const std::string& header) {
  // A real header is at least 30 bytes long, so 0 is free to mean "none". A name of 10 bytes and
  // an extra field of 28 give 68.
  if (header.size() < kLocalSize || little(header, 0, 4) != kLocalSignature)
    return 0;
  return kLocalSize + little(header, 26, 2) + little(header, 28, 2);
}

}  // namespace launcher
