#include "append.h"

#include <sodium.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "coding.h"
#include "release.h"
#include "releasewriter.h"
#include "segments.h"

namespace launcher {
namespace {

constexpr std::uint16_t kZip64FieldId = 0x0001;
// All ones in a 32-bit field sends the reader to the Zip64 value instead, so an offset or size
// equal to this cannot be stored directly. That is why the tests below use "<" and ">=".
constexpr std::uint32_t kFull32 = 0xffffffffu;
constexpr std::uint16_t kFull16 = 0xffff;
// What a record needs to read a Zip64 field: version 4.5.
constexpr std::uint16_t kZip64Version = 45;
// Made on Unix, to version 4.5, as the Zip64 end record says.
constexpr std::uint16_t kZip64MadeBy = (3 << 8) | kZip64Version;
// The record's own size field leaves out the 4-byte signature and the 8 bytes of that field. The
// 44 bytes left are what endRecords writes between this value and the locator.
constexpr std::uint64_t kZip64EndRecordRest = kZip64EndSize - 12;
// Traditional (bit 0) or strong (bit 6) encryption, and a data descriptor
// after the data (bit 3): none of them in what Publish writes.
constexpr std::uint16_t kForeignFlags = 0x0049;
// 2000-01-01 00:00:00 in MS-DOS form (publish.h: archiveTime).
constexpr std::uint16_t kArchiveDosDate = (20 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kArchiveDosTime = 0;
constexpr std::size_t kCompareChunk = 256 * 1024;

// The fields of a central directory record, by their offsets.
constexpr std::size_t kHostAt = 5, kVersionNeededAt = 6, kFlagsAt = 8,
                      kTimeAt = 12, kDateAt = 14, kCompressedSizeAt = 20,
                      kSizeAt = 24, kNameSizeAt = 28, kExtraSizeAt = 30,
                      kCommentSizeAt = 32, kAttributesAt = 38, kOffsetAt = 42;

// No bounds check here: the caller must know that two bytes lie at `at`.
std::uint16_t field16(const std::string& bytes, std::size_t at) {
  return decodeFixed16(bytes.data() + at);
}
std::uint32_t field32(const std::string& bytes, std::size_t at) {
  return decodeFixed32(bytes.data() + at);
}
// Overwrites in place with the same number of bytes, so the record's length and the offsets of
// later fields stay as they were.
void set16(std::string* bytes, std::size_t at, std::uint16_t value) {
  std::string encoded;
  putFixed16(&encoded, value);
  bytes->replace(at, encoded.size(), encoded);
}
void set32(std::string* bytes, std::size_t at, std::uint32_t value) {
  std::string encoded;
  putFixed32(&encoded, value);
  bytes->replace(at, encoded.size(), encoded);
}
void set64(std::string* bytes, std::size_t at, std::uint64_t value) {
  std::string encoded;
  putFixed64(&encoded, value);
  bytes->replace(at, encoded.size(), encoded);
}

// Whether the record's extra fields are only those Publish writes: Zip64
// values and the segment table.
bool onlyOwnExtraFields(const std::string& record) {
  const std::size_t start = kZipCentralSize + field16(record, kNameSizeAt);
  const std::size_t end = start + field16(record, kExtraSizeAt);
  for (std::size_t at = start; at < end;) {
    // Fewer than four bytes cannot hold a field's id and length, and reading them would run past
    // the extra fields.
    if (end - at < 4) return false;
    const std::uint16_t id = field16(record, at);
    if (id != kZip64FieldId && id != kSegmentFieldId) return false;
    // A field with 8 bytes of data moves `at` by 12. One that claims more than is there takes `at`
    // past `end`; without the test after this step the loop would just stop and accept it.
    at += 4 + field16(record, at + 2);
    if (at > end) return false;
  }
  return true;
}

// Where the extra field `id` of `record` starts (its header), or npos.
std::size_t extraFieldAt(const std::string& record, std::uint16_t id) {
  const std::size_t start = kZipCentralSize + field16(record, kNameSizeAt);
  const std::size_t end = start + field16(record, kExtraSizeAt);
  for (std::size_t at = start; at + 4 <= end; at += 4 + field16(record, at + 2))
    if (field16(record, at) == id) return at;
  return std::string::npos;
}

// The record `record` of a segmented entry with its field of version 2
// pointing at its table at `at` in the new entry of the tables.
std::string recordWithTableAt(std::string record, std::uint64_t at) {
  const std::size_t field = extraFieldAt(record, kSegmentFieldId);
  // isUnchanged took only records whose field is one of version 2.
  set64(&record, field + 4 + 1, at);
  return record;
}

// Whether the bytes fed to it, a file's, are those `table` lists: the
// segments that `layout` cuts them into, of its lengths, CRC-32s and ids.
class SegmentCheck {
 public:
  SegmentCheck(const SegmentLayout& layout, const SegmentTable& table)
      : table_(table),
        splitter_(layout, [this](const unsigned char* data, std::size_t size,
                                 bool) { return take(data, size); }) {}

  void add(const char* data, std::size_t size) {
    if (same_)
      (void)splitter_.add(reinterpret_cast<const unsigned char*>(data), size);
  }
  bool finish() {
    if (same_) (void)splitter_.finish();
    return same_ && next_ == table_.segments.size();
  }

 private:
  // A failure stops the splitter: the table is not the file's.
  Status take(const unsigned char* data, std::size_t size) {
    same_ = next_ < table_.segments.size();
    if (same_) {
      const Segment& segment = table_.segments[next_++];
      same_ = segment.length == size &&
              crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)) ==
                  segment.crc &&
              segmentId(data, size) == segment.id;
    }
    return same_ ? Status() : Status::failed("other segments");
  }

  const SegmentTable& table_;
  SegmentSplitter splitter_;
  std::size_t next_ = 0;
  bool same_ = true;
};

// Inflates raw Deflate data, releasing zlib's state on every path.
class Inflater {
 public:
  // Negative window bits tell zlib to expect raw Deflate, without the zlib header and checksum,
  // which is how ZIP entries hold it.
  Inflater() { ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  // zlib's internal state belongs to one z_stream; a copy would have inflateEnd called twice on
  // the same state.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* stream() { return &stream_; }

 private:
  // Must start zeroed: null allocator members make inflateInit2 use zlib's own allocation.
  z_stream stream_{};
  bool ok_ = false;
};

// Whether the next `size` bytes of `file` are those at `data`; fewer are
// not.
Status compareFilePart(FILE* file, const std::string& path, const char* data,
                       std::size_t size, std::string* buffer, bool* same) {
  // The buffer only grows and is reused from call to call, so it may be longer than `size`; only
  // the first `size` bytes count.
  buffer->resize(std::max(buffer->size(), size));
  // Reads on from the file's current position, so successive calls walk through the file. A short
  // read at the file's end makes *same false; only a read error is a failure. A `size` of 0 counts
  // as the same.
  const std::size_t got = fread(buffer->data(), 1, size, file);
  if (ferror(file))
    return Status::failed("Failed to read file " + path + ": " +
                          lastErrorText());
  *same = got == size && std::memcmp(buffer->data(), data, size) == 0;
  return Status();
}

// An entry's compressed bytes in the previous archive, read in chunks.
class DataReader {
 public:
  DataReader(const PreviousArchive& previous, std::uint64_t offset,
             std::uint64_t size)
      : previous_(previous), offset_(offset), left_(size) {}
  bool done() const { return left_ == 0; }
  // The next chunk into *chunk.
  Status next(std::string* chunk) {
    // The last chunk takes what is left: 600 KiB come as 256, 256 and 88 KiB.
    chunk->resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(left_, kCompareChunk)));
    Status status = readExactly(previous_.file.get(), offset_, chunk->data(),
                                chunk->size());
    if (!status.ok())
      return status.within("Failed to read archive " + previous_.path);
    offset_ += chunk->size();
    left_ -= chunk->size();
    return Status();
  }

 private:
  // Held by reference, so the PreviousArchive must outlive the reader and keep its file open.
  const PreviousArchive& previous_;
  std::uint64_t offset_, left_;
};

// Whether a stored entry's data holds exactly the next bytes of `file`.
Status sameStored(DataReader* data, FILE* file, const std::string& path,
                  bool* same) {
  std::string chunk, theirs;
  *same = true;
  // For an empty entry the loop does not run and *same stays true; sameData then checks that the
  // file is empty too.
  while (*same && !data->done()) {
    Status status = data->next(&chunk);
    if (status.ok())
      status = compareFilePart(file, path, chunk.data(), chunk.size(), &theirs,
                               same);
    if (!status.ok()) return status;
  }
  return Status();
}

// Whether a Deflate entry's data inflates to exactly `size` bytes, the next
// ones of `file`, using all of the data, and, with `check`, that check
// holds for them. Data that does not inflate is not the same.
Status sameInflated(DataReader* data, std::uint64_t size, FILE* file,
                    const std::string& path, SegmentCheck* check, bool* same) {
  *same = false;
  Inflater inflater;
  if (!inflater.ok())
    return Status::failed("Failed to compare " + path + ": zlib has no memory");
  z_stream* stream = inflater.stream();
  std::string chunk, out(kCompareChunk, '\0'), theirs;
  std::uint64_t total = 0;
  bool part = true;
  int result = Z_OK;
  while (result != Z_STREAM_END && part) {
    if (stream->avail_in == 0) {
      if (data->done()) return Status();  // the stream stops short
      Status status = data->next(&chunk);
      if (!status.ok()) return status;
      stream->next_in = reinterpret_cast<Bytef*>(chunk.data());
      stream->avail_in = static_cast<uInt>(chunk.size());
    }
    stream->next_out = reinterpret_cast<Bytef*>(out.data());
    stream->avail_out = static_cast<uInt>(out.size());
    result = inflate(stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) return Status();
    const std::size_t produced = out.size() - stream->avail_out;
    total += produced;
    if (total > size) return Status();
    Status status =
        compareFilePart(file, path, out.data(), produced, &theirs, &part);
    if (!status.ok()) return status;
    if (check && part) check->add(out.data(), produced);
  }
  *same = part && data->done() && stream->avail_in == 0 && total == size &&
          (!check || check->finish());
  return Status();
}

// Whether the entry's data, at `offset` in the previous archive, holds
// exactly the bytes of `file`, to its end, and `check` (when given) holds
// for them.
Status sameData(const PreviousArchive& previous, std::uint64_t offset,
                const ArchiveEntry& entry, FILE* file, const std::string& path,
                SegmentCheck* check, bool* same) {
  *same = false;
  if (entry.method == ZIP_CM_STORE &&
      (entry.compressedSize != entry.size || check))
    return Status();
  DataReader data(previous, offset, entry.compressedSize);
  Status status =
      entry.method == ZIP_CM_STORE
          ? sameStored(&data, file, path, same)
          : sameInflated(&data, entry.size, file, path, check, same);
  if (!status.ok() || !*same) return status;
  *same = fgetc(file) == EOF;
  if (ferror(file))
    return Status::failed("Failed to read file " + path + ": " +
                          lastErrorText());
  return Status();
}

}  // namespace

// Steps from record to record by the three lengths in each one's fixed part: a name of 10 bytes,
// 12 of extra fields and no comment make a record of kZipCentralSize + 22. When it returns false,
// *starts may hold the records found so far.
bool recordStarts(const std::string& directory, std::size_t entries,
                  std::vector<std::size_t>* starts) {
  starts->clear();
  std::size_t at = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    // `at` never passes the directory's size, so this subtraction cannot wrap. The fixed part must
    // be there before its length fields are read, and the whole record before `at` moves on.
    if (directory.size() - at < kZipCentralSize) return false;
    starts->push_back(at);
    const std::size_t length = kZipCentralSize +
                               field16(directory, at + kNameSizeAt) +
                               field16(directory, at + kExtraSizeAt) +
                               field16(directory, at + kCommentSizeAt);
    if (directory.size() - at < length) return false;
    at += length;
  }
  return at == directory.size();
}

std::string recordAt(const std::string& directory,
                     const std::vector<std::size_t>& records,
                     std::size_t entry) {
  const std::size_t start = records[entry];
  // A record runs to the start of the next one, the last to the directory's end, so `entry` must
  // be below records.size().
  const std::size_t end =
      entry + 1 < records.size() ? records[entry + 1] : directory.size();
  return directory.substr(start, end - start);
}

bool readPreviousArchive(const std::string& path, const PublicKey& key,
                         const std::string& top, PreviousArchive* previous) {
  previous->path = path;
  FileInfo info;
  if (!fileInfo(path, &info).ok() || info.kind != FileKind::kFile ||
      !readArchiveIndex(path, &previous->file, &previous->size,
                        &previous->index)
           .ok() ||
      !checkEntriesBeforeDirectory(previous->index).ok())
    return false;
  const ArchiveIndex& index = previous->index;
  const std::string launchers = std::string(kLauncherFolderName) + "/";
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const std::string name = index.name(index.entries[i]);
    if ((name.compare(0, top.size(), top) != 0 &&
         name.compare(0, launchers.size(), launchers) != 0) ||
        !previous->byName.emplace(name, i).second)
      return false;
  }
  std::uint64_t length = 0;
  Sha512Digest treeDigest;
  std::string comment;
  SignatureComment fields;
  std::uint64_t release = 0;
  if (!digestArchiveFile(previous->file.get(), &length, &treeDigest, &comment)
           .ok() ||
      !parseSignatureComment(comment, &fields).ok() ||
      !verifyRelease(comment, fields.version, length, treeDigest, {key},
                     &release)
           .ok())
    return false;
  // Tables that cannot be read are none: the entries are written anew.
  (void)readSegmentTables(previous->file.get(), previous->size,
                          &previous->index);
  // The record is the one readArchiveIndex read, so it cannot be longer
  // than the directory it bounded.
  previous->directory.assign(static_cast<std::size_t>(index.end.directorySize),
                             '\0');
  return readExactly(previous->file.get(), index.end.directoryOffset,
                     previous->directory.data(), previous->directory.size())
             .ok() &&
         recordStarts(previous->directory, index.entries.size(),
                      &previous->records);
}

// The data's start is looked up rather than worked out from the record, since a local header's
// extra field can differ in length from the record's. A header at 1000, data at 1050 and 200
// compressed bytes give 250.
Status entryLength(FILE* file, std::uint64_t fileSize,
                   const ArchiveEntry& entry, std::uint64_t* length) {
  std::uint64_t dataOffset = 0;
  Status status = entryDataOffset(file, fileSize, entry, &dataOffset);
  if (!status.ok()) return status;
  *length = dataOffset - entry.headerOffset + entry.compressedSize;
  return Status();
}

Status isUnchanged(const PreviousArchive& previous, std::size_t at,
                   const WantedEntry& wanted, const SegmentLayout& layout,
                   bool* unchanged) {
  *unchanged = false;
  const ArchiveEntry& entry = previous.index.entries[at];
  const std::string record = recordAt(previous.directory, previous.records, at);
  if (previous.index.name(entry) != wanted.name ||
      entry.storedNameSize != wanted.name.size() ||
      static_cast<std::uint8_t>(record[kHostAt]) != 3 ||
      field32(record, kAttributesAt) != wanted.attributes ||
      (field16(record, kFlagsAt) & kForeignFlags) != 0 || entry.encrypted ||
      field16(record, kTimeAt) != kArchiveDosTime ||
      field16(record, kDateAt) != kArchiveDosDate ||
      field16(record, kCommentSizeAt) != 0 || !onlyOwnExtraFields(record) ||
      entry.size != wanted.size)
    return Status();
  if (wanted.isFolder) {
    *unchanged = entry.compressedSize == 0 && !entry.hasSegmentField;
    return Status();
  }
  SegmentTable table;
  if (wanted.segmented ? !entrySegmentTable(previous.index, entry, &table) ||
                             table.version != kSegmentTablesVersion
                       : entry.hasSegmentField)
    return Status();
  if (entry.method != ZIP_CM_DEFLATE && entry.method != ZIP_CM_STORE)
    return Status();
  // The local header must name the entry as its record does, or the bytes
  // kept would not be the entry that the new directory lists.
  FILE* archive = previous.file.get();
  std::uint64_t dataOffset = 0;
  if (!entryDataOffset(archive, previous.size, entry, &dataOffset).ok())
    return Status();
  std::string header(kZipLocalSize + entry.storedNameSize, '\0');
  if (!readExactly(archive, entry.headerOffset, header.data(), header.size())
           .ok() ||
      header.compare(kZipLocalSize, std::string::npos,
                     record.substr(kZipCentralSize, entry.storedNameSize)) != 0)
    return Status();
  FileHandle file;
  Status status = openFile(wanted.path, "rb", &file);
  if (!status.ok()) return status.within("Failed to read file " + wanted.path);
  if (!wanted.segmented)
    return sameData(previous, dataOffset, entry, file.get(), wanted.path,
                    nullptr, unchanged);
  if (sodium_init() < 0)
    return Status::failed("Failed to compare " + wanted.path +
                          ": libsodium could not be initialized");
  SegmentCheck check(layout, table);
  return sameData(previous, dataOffset, entry, file.get(), wanted.path, &check,
                  unchanged);
}

std::string recordWithOffset(std::string record, std::uint64_t offset) {
  const std::size_t extraAt = kZipCentralSize + field16(record, kNameSizeAt);
  const std::size_t extraSize = field16(record, kExtraSizeAt);
  // The Zip64 field holds, in this order, the values whose fields are all
  // ones: the size, the compressed size, the offset.
  std::size_t zip64 = std::string::npos;
  // Needs four bytes for a field's id and length before it reads them; the first Zip64 field found
  // is used.
  for (std::size_t at = extraAt; at + 4 <= extraAt + extraSize;
       at += 4 + field16(record, at + 2))
    if (field16(record, at) == kZip64FieldId) {
      zip64 = at;
      break;
    }
  // Where the 8-byte offset stands, or would go, in the Zip64 field: after its 4-byte head and the
  // sizes it holds. With both sizes there it is zip64 + 20, with neither zip64 + 4.
  std::size_t offsetSlot = 0;
  if (zip64 != std::string::npos) {
    offsetSlot = zip64 + 4;
    if (field32(record, kSizeAt) == kFull32) offsetSlot += 8;
    if (field32(record, kCompressedSizeAt) == kFull32) offsetSlot += 8;
  }
  // All ones here means the offset is already in the Zip64 field, so it is overwritten there and
  // the record keeps its length, even if the new offset would fit 32 bits.
  if (field32(record, kOffsetAt) == kFull32) {
    set64(&record, offsetSlot, offset);
  } else if (offset < kFull32) {
    set32(&record, kOffsetAt, static_cast<std::uint32_t>(offset));
  } else {
    std::string value;
    putFixed64(&value, offset);
    // A new field takes 12 bytes: id, length and the 8-byte offset. It goes before the other extra
    // fields, and the record's extra size grows to match.
    if (zip64 == std::string::npos) {
      std::string field;
      putFixed16(&field, kZip64FieldId);
      putFixed16(&field, 8);
      record.insert(extraAt, field + value);
      set16(&record, kExtraSizeAt, static_cast<std::uint16_t>(extraSize + 12));
    } else {
      // The offset must follow the sizes, in the order given above. A field with both sizes grows
      // from 16 to 24 bytes of data, and both its own length and the record's extra size rise by
      // 8.
      record.insert(offsetSlot, value);
      set16(&record, zip64 + 2,
            static_cast<std::uint16_t>(field16(record, zip64 + 2) + 8));
      set16(&record, kExtraSizeAt, static_cast<std::uint16_t>(extraSize + 8));
    }
    // The marker that sends readers to the Zip64 value. The fixed part lies before the insertion,
    // so kOffsetAt still holds.
    set32(&record, kOffsetAt, kFull32);
    // Raises the version needed to the one for Zip64, but never lowers a higher one.
    set16(&record, kVersionNeededAt,
          std::max(field16(record, kVersionNeededAt), kZip64Version));
  }
  return record;
}

std::string endRecords(std::uint64_t entries, std::uint64_t directoryOffset,
                       std::uint64_t directorySize, std::uint16_t commentSize) {
  std::string bytes;
  // A value equal to the marker needs Zip64 as well: 65535 entries would fit 16 bits but read as
  // "see the Zip64 record".
  const bool zip64 = entries >= kFull16 || directoryOffset >= kFull32 ||
                     directorySize >= kFull32;
  if (zip64) {
    // The Zip64 end record is taken to start right where the directory ends, so the caller must
    // write these bytes straight after it.
    const std::uint64_t recordOffset = directoryOffset + directorySize;
    putFixed32(&bytes, kZip64EndSignature);
    putFixed64(&bytes, kZip64EndRecordRest);
    putFixed16(&bytes, kZip64MadeBy);
    putFixed16(&bytes, kZip64Version);
    putFixed32(&bytes, 0);  // this disk
    putFixed32(&bytes, 0);  // the directory's disk
    putFixed64(&bytes, entries);
    putFixed64(&bytes, entries);
    putFixed64(&bytes, directorySize);
    putFixed64(&bytes, directoryOffset);
    putFixed32(&bytes, kZip64LocatorSignature);
    putFixed32(&bytes, 0);
    putFixed64(&bytes, recordOffset);
    putFixed32(&bytes, 1);  // disks
  }
  // Capped, not cut: 70000 entries become 65535, the marker, where a plain cast would give 4464.
  const auto entries16 =
      static_cast<std::uint16_t>(std::min<std::uint64_t>(entries, kFull16));
  putFixed32(&bytes, kZipEndSignature);
  putFixed16(&bytes, 0);
  putFixed16(&bytes, 0);
  putFixed16(&bytes, entries16);
  putFixed16(&bytes, entries16);
  // Each value is capped by itself, so one that fits is still given in full beside others that do
  // not.
  putFixed32(&bytes, static_cast<std::uint32_t>(
                         std::min<std::uint64_t>(directorySize, kFull32)));
  putFixed32(&bytes, static_cast<std::uint32_t>(
                         std::min<std::uint64_t>(directoryOffset, kFull32)));
  // Only the length is written. The caller must add exactly that many bytes of comment, as
  // AppendWriter::compose does with blanks that signing later fills.
  putFixed16(&bytes, commentSize);
  return bytes;
}

AppendWriter::AppendWriter(const Release& release, PreviousArchive* previous,
                           std::string path, const SecretKey* key,
                           std::uint64_t number, const SegmentLayout& layout,
                           std::ostream& progress)
    : release_(release),
      previous_(previous),
      path_(std::move(path)),
      failed_("Failed to write archive " + path_ + ": "),
      key_(key),
      number_(number),
      layout_(layout),
      progressOut_(progress) {}

AppendWriter::~AppendWriter() = default;

Status AppendWriter::prepare() {
  Status status = sortEntries();
  if (!status.ok()) return status;
  ArchiveIndex scratch;
  // The unchanged entries' tables need a new entry of the tables too.
  if (!changed_.empty() || !reusedRows_.empty() || !release_.mirrors.empty()) {
    // Under the archive's own name: its temporary files are those of a
    // killed run, removed by the next.
    scratch_ =
        std::make_unique<ReleaseWriter>(release_, changed_, path_, nullptr, 0,
                                        layout_, progressOut_, reusedRows_);
    status = scratch_->write();
    if (status.ok()) status = readScratch(&scratch);
    if (!status.ok()) return status;
  }
  return compose(scratch);
}

// Which entries of the previous archive stand for the entries now.
Status AppendWriter::sortEntries() {
  for (const Item* item : everyEntry(release_)) {
    WantedEntry wanted;
    wanted.name = item->name;
    wanted.path = item->path;
    wanted.isFolder = item->isFolder;
    wanted.size = item->size;
    wanted.attributes =
        recordedAttributes(item->name, item->isFolder, item->mode);
    wanted.segmented = !item->isFolder && item->size > layout_.above;
    bool unchanged = false;
    const auto found = previous_->byName.find(item->name);
    if (found != previous_->byName.end()) {
      Status status =
          isUnchanged(*previous_, found->second, wanted, layout_, &unchanged);
      if (!status.ok()) return status;
    }
    reused_.push_back(unchanged ? found->second : kNotReused);
    reusedTableAt_.push_back(0);
    if (!unchanged) {
      changed_.push_back(item);
    } else if (wanted.segmented) {
      // Its table, as isUnchanged read it, moves to the new entry of the
      // tables.
      SegmentTable table;
      (void)entrySegmentTable(previous_->index,
                              previous_->index.entries[found->second], &table);
      reusedTableAt_.back() = kSegmentTablesHeaderSize + reusedRows_.size();
      appendSegmentRows(table, &reusedRows_);
    }
  }
  return Status();
}

// The scratch archive's index and directory, checked to list the changed
// entries in their order.
Status AppendWriter::readScratch(ArchiveIndex* index) {
  Status status = readArchiveIndex(scratch_->writtenPath(), &scratchFile_,
                                   &scratchSize_, index);
  std::vector<std::string> names;
  for (const Item* item : changed_) names.push_back(item->name);
  if (scratch_->wroteMirrorList()) names.push_back(kMirrorsEntryName);
  if (scratch_->wroteSegmentTables()) names.push_back(kSegmentTablesName);
  if (status.ok() && index->entries.size() != names.size())
    status = Status::failed("it does not list the entries written");
  for (std::size_t i = 0; status.ok() && i < index->entries.size(); ++i) {
    const std::string written = index->name(index->entries[i]);
    const std::string& wanted = names[i];
    if (written != wanted)
      status = Status::failed("it lists " + written + " for " + wanted);
  }
  if (!status.ok())
    return Status::failed(failed_ + "the scratch archive " +
                          scratch_->writtenPath() +
                          " is damaged: " + status.text());
  scratchBytes_ = index->end.directoryOffset;
  return Status();
}

// The new directory, in archive order, and the end records after it, with
// the bytes every entry uses.
Status AppendWriter::compose(const ArchiveIndex& scratch) {
  std::string scratchDirectory;
  std::vector<std::size_t> scratchRecords;
  if (scratch_) {
    scratchDirectory.assign(static_cast<std::size_t>(scratch.end.directorySize),
                            '\0');
    Status status =
        readExactly(scratchFile_.get(), scratch.end.directoryOffset,
                    scratchDirectory.data(), scratchDirectory.size());
    if (!status.ok() || !recordStarts(scratchDirectory, scratch.entries.size(),
                                      &scratchRecords))
      return Status::failed(failed_ + "the scratch archive " +
                            scratch_->writtenPath() + " cannot be read back");
  }
  std::uint64_t used = 0;
  std::size_t next = 0;  // in the scratch archive
  // Its entries, the entry of the mirrors and that of the tables last.
  const auto addWritten = [&](std::uint64_t* length) {
    const ArchiveEntry& entry = scratch.entries[next];
    tail_ += recordWithOffset(recordAt(scratchDirectory, scratchRecords, next),
                              previous_->size + entry.headerOffset);
    return entryLength(scratchFile_.get(), scratchSize_, entry, length);
  };
  for (std::size_t k = 0; k < reused_.size(); ++k) {
    const std::size_t reused = reused_[k];
    std::uint64_t length = 0;
    Status status;
    if (reused != kNotReused) {
      std::string record =
          recordAt(previous_->directory, previous_->records, reused);
      if (reusedTableAt_[k] != 0)
        record = recordWithTableAt(std::move(record), reusedTableAt_[k]);
      tail_ += record;
      status = entryLength(previous_->file.get(), previous_->size,
                           previous_->index.entries[reused], &length);
    } else {
      status = addWritten(&length);
      ++next;
    }
    if (!status.ok()) return Status::failed(failed_ + status.text());
    used += length;
  }
  std::uint64_t entries = reused_.size();
  for (bool wrote : {scratch_ && scratch_->wroteMirrorList(),
                     scratch_ && scratch_->wroteSegmentTables()}) {
    if (!wrote) continue;
    std::uint64_t length = 0;
    Status status = addWritten(&length);
    if (!status.ok()) return Status::failed(failed_ + status.text());
    used += length;
    ++entries;
    ++next;
  }
  const std::uint64_t directorySize = tail_.size();
  const std::size_t commentSize =
      signatureCommentLength(release_.version, number_);
  tail_ += endRecords(entries, previous_->size + scratchBytes_, directorySize,
                      static_cast<std::uint16_t>(commentSize));
  const std::uint64_t ends = tail_.size() - directorySize;
  tail_ += std::string(commentSize, ' ');
  size_ = previous_->size + scratchBytes_ + tail_.size();
  referenced_ = used + directorySize + ends + commentSize;
  return Status();
}

Status AppendWriter::write() {
  Status status = file_.create(path_);
  if (status.ok())
    status =
        copyFileBytes(previous_->file.get(), 0, file_.file(), previous_->size);
  if (status.ok() && scratchBytes_ > 0)
    status = copyFileBytes(scratchFile_.get(), 0, file_.file(), scratchBytes_);
  if (status.ok() &&
      fwrite(tail_.data(), 1, tail_.size(), file_.file()) != tail_.size())
    status = Status::failed(lastErrorText());
  if (status.ok()) status = file_.finish(Durability::kSyncLater);
  if (status.ok())
    status = signAndSyncFile(file_.path(), key_, release_.version, number_);
  // Windows renames nothing over a file that is open.
  previous_->file.reset();
  scratchFile_.reset();
  scratch_.reset();
  if (!status.ok()) return Status::failed(failed_ + status.text());
  return Status();
}

}  // namespace launcher
