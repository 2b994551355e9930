#include "filerecord.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>

#include "coding.h"
#include "commit.h"
#include "files.h"
#include "release.h"

namespace launcher {
namespace {

constexpr std::string_view kHeader = "launcher-files-v1\n";
// A file's fixed fields after its name: size, CRC-32, modification time,
// inode, device, trusted.
constexpr std::size_t kFileFixedBytes = 8 + 4 + 8 + 8 + 8 + 1;
constexpr std::size_t kCountBytes = 8, kNameSizeBytes = 4, kCrcBytes = 4;
// No release has a record larger than this (a million files with long
// names take less); a larger file is damaged.
constexpr std::uint64_t kLargestRecord = 256ull << 20;
constexpr std::int64_t kNanoseconds = 1000 * 1000 * 1000;

std::uint32_t crcOf(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      libdeflate_crc32(crc, bytes.data(), bytes.size()));
}

// What the writer holds before it writes.
constexpr std::size_t kWriteBuffer = 64 << 10;

void putFile(std::string* out, std::string_view name, std::uint32_t crc,
             const FileStamp& stamp, bool trusted) {
  putFixed32(out, static_cast<std::uint32_t>(name.size()));
  out->append(name);
  putFixed64(out, stamp.size);
  putFixed32(out, crc);
  putFixed64(out, static_cast<std::uint64_t>(stamp.modified));
  putFixed64(out, stamp.inode);
  putFixed64(out, stamp.device);
  out->push_back(trusted ? 1 : 0);
}

}  // namespace

FileStamp stampOf(const FileInfo& info) {
  return FileStamp{info.size, info.modified, info.inode, info.device};
}

bool trustedStamp(std::int64_t modified, std::int64_t clockBefore) {
  const std::int64_t window =
      modified % kNanoseconds == 0 ? kUntrustedWithinCoarse : kUntrustedWithin;
  // A time in the future (a clock set back) is never trusted either.
  return modified <= clockBefore && clockBefore - modified >= window;
}

bool takeStamp(const std::string& path, FileStamp* stamp, bool* trusted) {
  // The clock first: the stat then comes at least as late, so a file that
  // is old enough by this reading was so when the stat was taken.
  const std::int64_t clockBefore = fileClockNow();
  FileInfo info;
  if (!fileInfo(path, &info).ok() || info.kind != FileKind::kFile) return false;
  *stamp = stampOf(info);
  *trusted = trustedStamp(info.modified, clockBefore);
  return true;
}

void FileRecord::reserve(std::size_t files, std::size_t nameBytes) {
  files_.reserve(files);
  names_.reserve(nameBytes);
}

void FileRecord::add(std::string_view name, std::uint32_t crc,
                     const FileStamp& stamp, bool trusted) {
  File file;
  file.nameAt = static_cast<std::uint32_t>(names_.size());
  file.nameSize = static_cast<std::uint32_t>(name.size());
  file.crc = crc;
  file.stamp = stamp;
  file.trusted = trusted;
  names_.append(name);
  files_.push_back(file);
}

void FileRecord::sort() {
  // Stable, so that of two of one name the one added last comes last.
  std::stable_sort(
      files_.begin(), files_.end(),
      [this](const File& a, const File& b) { return name(a) < name(b); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (i + 1 == files_.size() || name(files_[i + 1]) != name(files_[i]))
      files_[kept++] = files_[i];
  files_.resize(kept);
}

const FileRecord::File* FileRecord::find(std::string_view name) const {
  auto at = std::lower_bound(files_.begin(), files_.end(), name,
                             [this](const File& file, std::string_view key) {
                               return this->name(file) < key;
                             });
  return at != files_.end() && this->name(*at) == name ? &*at : nullptr;
}

const FileRecord::File* FileRecord::vouchedFile(std::string_view name,
                                                std::uint64_t size,
                                                std::uint32_t crc) const {
  const File* file = find(name);
  return file && file->trusted && file->crc == crc && file->stamp.size == size
             ? file
             : nullptr;
}

std::string encodeFileRecord(const FileRecord& record) {
  std::string out(kHeader);
  putFixed64(&out, record.files().size());
  for (const FileRecord::File& file : record.files())
    putFile(&out, record.name(file), file.crc, file.stamp, file.trusted);
  putFixed32(&out, crcOf(0, out));
  return out;
}

namespace {

// A record's bytes, taken in order: from memory, or from its file a piece
// at a time, so that reading a record never holds it twice.
class RecordSource {
 public:
  // From `bytes`, or, when `file` is given, from its `size` bytes.
  explicit RecordSource(std::string_view bytes)
      : file_(nullptr), size_(bytes.size()), memory_(bytes) {}
  RecordSource(FILE* file, std::uint64_t size) : file_(file), size_(size) {}

  std::uint64_t size() const { return size_; }
  // The next `size` bytes, valid until the next call; false when fewer
  // are left or a read fails.
  bool take(std::size_t size, std::string_view* bytes) {
    if (size > size_ - at_) return false;
    if (!file_) {
      *bytes = memory_.substr(static_cast<std::size_t>(at_), size);
      at_ += size;
      return true;
    }
    if (buffered_.size() - used_ < size && !refill(size)) return false;
    *bytes = std::string_view(buffered_).substr(used_, size);
    used_ += size;
    at_ += size;
    return true;
  }

 private:
  // Keeps what is left of the buffer and reads on, at least `size` bytes.
  bool refill(std::size_t size) {
    buffered_.erase(0, used_);
    used_ = 0;
    const std::uint64_t unread = size_ - at_ - buffered_.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
        unread, std::max(size, kWriteBuffer) - buffered_.size()));
    const std::size_t kept = buffered_.size();
    buffered_.resize(kept + want);
    std::size_t got = 0;
    if (!readAt(file_, at_ + kept, &buffered_[kept], want, &got).ok() ||
        got != want)
      return false;
    return buffered_.size() >= size;
  }

  FILE* file_;
  std::uint64_t size_, at_ = 0;
  std::string_view memory_;
  std::string buffered_;
  std::size_t used_ = 0;
};

bool decode(RecordSource* source, FileRecord* record) {
  std::string_view header, field;
  const std::uint64_t fixed = kHeader.size() + kCountBytes + kCrcBytes;
  if (source->size() < fixed) return false;
  // The CRC-32 of everything before its own 4 bytes.
  std::uint32_t crc = 0;
  auto taken = [&crc](std::string_view bytes) {
    crc = crcOf(crc, bytes);
    return true;
  };
  if (!source->take(kHeader.size(), &header) || !taken(header) ||
      header != kHeader || !source->take(kCountBytes, &field) || !taken(field))
    return false;
  const std::uint64_t count = decodeFixed64(field.data());
  // Each file takes at least its fixed fields: a count beyond that is
  // damage, and reserving for it would be a waste.
  const std::uint64_t perFile = kNameSizeBytes + kFileFixedBytes;
  if (count > (source->size() - fixed) / perFile) return false;
  FileRecord read;
  read.reserve(
      static_cast<std::size_t>(count),
      static_cast<std::size_t>(source->size() - fixed - count * perFile));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!source->take(kNameSizeBytes, &field) || !taken(field)) return false;
    const std::uint32_t nameSize = decodeFixed32(field.data());
    // The name and the fixed fields after it, in one piece.
    if (nameSize == 0 ||
        !source->take(std::size_t{nameSize} + kFileFixedBytes, &field) ||
        !taken(field))
      return false;
    const std::string_view name = field.substr(0, nameSize);
    // Strictly in name order: no two of one name.
    if (!read.empty() && !(read.name(read.files().back()) < name)) return false;
    const char* p = field.data() + nameSize;
    FileStamp stamp;
    stamp.size = decodeFixed64(p);
    const std::uint32_t fileCrc = decodeFixed32(p + 8);
    stamp.modified = static_cast<std::int64_t>(decodeFixed64(p + 12));
    stamp.inode = decodeFixed64(p + 20);
    stamp.device = decodeFixed64(p + 28);
    const unsigned char trusted = static_cast<unsigned char>(p[36]);
    if (trusted > 1) return false;
    read.add(name, fileCrc, stamp, trusted == 1);
  }
  if (!source->take(kCrcBytes, &field) || decodeFixed32(field.data()) != crc ||
      source->take(1, &field))
    return false;
  *record = std::move(read);
  return true;
}

}  // namespace

bool decodeFileRecord(std::string_view bytes, FileRecord* record) {
  RecordSource source(bytes);
  return decode(&source, record);
}

bool readFileRecord(const std::string& path, FileRecord* record) {
  FileHandle file;
  std::uint64_t size = 0;
  if (!openFile(path, "rb", &file).ok() ||
      !sizeOfFile(file.get(), &size).ok() || size > kLargestRecord)
    return false;
  RecordSource source(file.get(), size);
  return decode(&source, record);
}

Status FileRecordWriter::create(const std::string& path, std::uint64_t files) {
  path_ = path;
  left_ = files;
  buffer_.reserve(kWriteBuffer + kFileFixedBytes + kNameSizeBytes);
  buffer_ = kHeader;
  putFixed64(&buffer_, files);
  status_ = file_.create(path);
  return status_.within("Failed to write file " + path);
}

void FileRecordWriter::add(std::string_view name, std::uint32_t crc,
                           const FileStamp& stamp, bool trusted) {
  putFile(&buffer_, name, crc, stamp, trusted);
  if (left_ > 0) --left_;
  if (buffer_.size() >= kWriteBuffer) flush();
}

void FileRecordWriter::flush() {
  crc_ = crcOf(crc_, buffer_);
  if (status_.ok() &&
      fwrite(buffer_.data(), 1, buffer_.size(), file_.file()) != buffer_.size())
    status_ = Status::failed(lastErrorText());
  buffer_.clear();
}

Status FileRecordWriter::staged(StagedRelease* staged) {
  if (status_.ok() && left_ != 0)
    status_ = Status::failed("fewer files than announced");
  flush();
  putFixed32(&buffer_, crc_);
  if (status_.ok() &&
      fwrite(buffer_.data(), 1, buffer_.size(), file_.file()) != buffer_.size())
    status_ = Status::failed(lastErrorText());
  if (!status_.ok()) return status_.within("Failed to write file " + path_);
  return stageWrittenFile(&file_, path_, staged);
}

Status stageFileRecord(const FileRecord& record, const std::string& path,
                       StagedRelease* staged) {
  FileRecordWriter writer;
  Status status = writer.create(path, record.files().size());
  if (!status.ok()) return status;
  for (const FileRecord::File& file : record.files())
    writer.add(record.name(file), file.crc, file.stamp, file.trusted);
  return writer.staged(staged);
}

}  // namespace launcher
