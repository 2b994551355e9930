#include "filerecord.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>

#include "coding.h"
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

std::uint32_t crcOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      libdeflate_crc32(0, bytes.data(), bytes.size()));
}

// Takes `size` bytes off the front of *bytes; false when fewer are left.
bool take(std::string_view* bytes, std::size_t size, std::string_view* taken) {
  if (bytes->size() < size) return false;
  *taken = bytes->substr(0, size);
  bytes->remove_prefix(size);
  return true;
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

bool FileRecord::vouches(std::string_view name, std::uint64_t size,
                         std::uint32_t crc, const FileInfo& info) const {
  const File* file = find(name);
  return file && file->trusted && file->crc == crc &&
         file->stamp.size == size && info.kind == FileKind::kFile &&
         stampOf(info) == file->stamp;
}

std::string encodeFileRecord(const FileRecord& record) {
  std::string out(kHeader);
  putFixed64(&out, record.files().size());
  for (const FileRecord::File& file : record.files()) {
    putFixed32(&out, file.nameSize);
    out.append(record.name(file));
    putFixed64(&out, file.stamp.size);
    putFixed32(&out, file.crc);
    putFixed64(&out, static_cast<std::uint64_t>(file.stamp.modified));
    putFixed64(&out, file.stamp.inode);
    putFixed64(&out, file.stamp.device);
    out.push_back(file.trusted ? 1 : 0);
  }
  putFixed32(&out, crcOf(out));
  return out;
}

bool decodeFileRecord(std::string_view bytes, FileRecord* record) {
  std::string_view header, field, name, body;
  if (bytes.size() < kHeader.size() + kCountBytes + kCrcBytes) return false;
  body = bytes.substr(0, bytes.size() - kCrcBytes);
  if (decodeFixed32(bytes.data() + body.size()) != crcOf(body)) return false;
  if (!take(&body, kHeader.size(), &header) || header != kHeader ||
      !take(&body, kCountBytes, &field))
    return false;
  const std::uint64_t count = decodeFixed64(field.data());
  // Each file takes at least its fixed fields: a count beyond that is
  // damage, and reserving for it would be a waste.
  if (count > body.size() / (kNameSizeBytes + kFileFixedBytes)) return false;
  FileRecord read;
  read.reserve(static_cast<std::size_t>(count), body.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!take(&body, kNameSizeBytes, &field)) return false;
    const std::uint32_t nameSize = decodeFixed32(field.data());
    if (nameSize == 0 || !take(&body, nameSize, &name) ||
        !take(&body, kFileFixedBytes, &field))
      return false;
    // Strictly in name order: no two of one name.
    if (!read.empty() && !(read.name(read.files().back()) < name)) return false;
    const char* p = field.data();
    FileStamp stamp;
    stamp.size = decodeFixed64(p);
    const std::uint32_t crc = decodeFixed32(p + 8);
    stamp.modified = static_cast<std::int64_t>(decodeFixed64(p + 12));
    stamp.inode = decodeFixed64(p + 20);
    stamp.device = decodeFixed64(p + 28);
    const unsigned char trusted = static_cast<unsigned char>(p[36]);
    if (trusted > 1) return false;
    read.add(name, crc, stamp, trusted == 1);
  }
  if (!body.empty()) return false;
  *record = std::move(read);
  return true;
}

bool readFileRecord(const std::string& path, FileRecord* record) {
  FileHandle file;
  std::uint64_t size = 0;
  if (!openFile(path, "rb", &file).ok() ||
      !sizeOfFile(file.get(), &size).ok() || size > kLargestRecord)
    return false;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  if (size > 0 && (!readAt(file.get(), 0, &bytes[0], bytes.size(), &got).ok() ||
                   got != bytes.size()))
    return false;
  return decodeFileRecord(bytes, record);
}

Status stageFileRecord(const FileRecord& record, const std::string& path,
                       StagedRelease* staged) {
  const std::string bytes = encodeFileRecord(record);
  TempFile file;
  Status status = file.create(path);
  if (status.ok() &&
      fwrite(bytes.data(), 1, bytes.size(), file.file()) != bytes.size())
    status = Status::failed(lastErrorText());
  // Synced with the staged files, before the journal names it.
  if (status.ok()) status = file.finish(Durability::kSyncLater);
  if (!status.ok()) return status.within("Failed to write file " + path);
  // From here the staged release removes it, unless it is committed.
  staged->changes.push_back(
      Change{Change::Kind::kReplace, path, file.bits(), ownNameBits()});
  file.release();
  return Status();
}

}  // namespace launcher
