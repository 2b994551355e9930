#include "files.h"

#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "release.h"

namespace launcher {

TempFile::~TempFile() {
  file_.reset();
  if (!path_.empty()) (void)removeFile(path_);
}

// They only need to differ from names already there, as a file is created
// exclusively and another name is tried on a clash; seeding a generator for
// each of thousands of files costs more than writing them.
std::uint64_t ownNameBits() {
  thread_local std::uint64_t state = [] {
    std::random_device seed;
    return (std::uint64_t{seed()} << 32) ^ seed();
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);  // splitmix64
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

Status TempFile::create(const std::string& target, unsigned mode) {
  target_ = target;
  const std::string folder = folderOf(target);
  Status status;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t bits = ownNameBits();
    const std::string name = folder + ownFileName(bits, "tmp");
    status = createNewFile(name, mode, &file_);
    if (status.ok()) {
      path_ = name;
      bits_ = bits;
      finished_ = false;
      return status;
    }
    if (status.kind() != Status::Kind::kExists) break;
  }
  return status;
}

Status TempFile::finish(Durability durability) {
  if (finished_) return finishStatus_;
  finished_ = true;
  FILE* file = file_.release();
  Status status;
  if (fflush(file) != 0)
    status = Status::failed(lastErrorText());
  else if (durability == Durability::kSyncNow)
    status = syncFile(file);
  if (fclose(file) != 0 && status.ok())
    status = Status::failed(lastErrorText());
  finishStatus_ = status;
  return status;
}

Status TempFile::commit() {
  // The data must be on disk before the rename makes it visible under the
  // target's name; otherwise a crash can leave the target empty. A file
  // finished for syncing later has been synced by the caller.
  Status status = finish(Durability::kSyncNow);
  if (status.ok()) status = replaceFile(path_, target_);
  if (status.ok()) path_.clear();  // it is the target now
  return status;
}

void removeOwnFiles(const std::string& folder, const char* kind, bool recursive,
                    std::vector<std::string>* failed) {
  std::vector<DirectoryEntry> entries;
  Status status = listDirectory(folder, &entries);
  if (!status.ok()) {
    failed->push_back(folder + ": " + status.text());
    return;
  }
  // A folder named with its final "/" (a root, or as folderOf gives it) is
  // not given another.
  std::string prefix = folder == "." ? "" : folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (const DirectoryEntry& entry : entries) {
    const std::string path = prefix + entry.name;
    if (entry.isFolder) {
      if (recursive) removeOwnFiles(path, kind, true, failed);
    } else if (isOwnFileName(entry.name, kind)) {
      status = removeFile(path);
      if (!status.ok()) failed->push_back(path + ": " + status.text());
    }
  }
}

Status replaceFileContents(const std::string& path, const std::string& bytes) {
  TempFile temp;
  Status status = temp.create(path);
  if (!status.ok()) return status;
  if (fwrite(bytes.data(), 1, bytes.size(), temp.file()) != bytes.size())
    return Status::failed(lastErrorText());
  return temp.commit();
}

namespace {

// Names tried for a probe before giving up on a clash.
constexpr int kProbeNameAttempts = 100;
// How much of a file is read at once for its CRC-32.
constexpr std::size_t kCrcChunkBytes = 1 << 20;

}  // namespace

Status folderWritable(const std::string& folder) {
  const std::string prefix =
      folder.empty() || folder.back() == '/' ? folder : folder + "/";
  Status status;
  for (int attempt = 0; attempt < kProbeNameAttempts; ++attempt) {
    const std::string probe = prefix + ownFileName(ownNameBits(), "tmp");
    FileHandle file;
    status = createNewFile(probe, 0600, &file);
    if (status.ok()) {
      file.reset();
      return removeFile(probe);
    }
    if (status.kind() != Status::Kind::kExists) break;
  }
  return status;
}

void removeAsideLaunchers(const std::string& folder) {
  std::vector<DirectoryEntry> entries;
  if (!listDirectory(folder, &entries).ok()) return;
  const std::string prefix =
      folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const DirectoryEntry& entry : entries)
    if (!entry.isFolder &&
        (isOwnFileName(entry.name, "old") || isOwnFileName(entry.name, "new")))
      (void)removeFile(prefix + entry.name);
}

Status fileSizeAndCrc(const std::string& path, std::uint64_t* size,
                      std::uint32_t* crc) {
  FileHandle file;
  Status status = openFile(path, "rb", &file);
  if (!status.ok()) return status;
  std::vector<unsigned char> buffer(kCrcChunkBytes);
  uLong sum = crc32(0, nullptr, 0);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t got = fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) break;
    sum = crc32(sum, buffer.data(), static_cast<uInt>(got));
    total += got;
  }
  if (ferror(file.get())) return Status::failed(lastErrorText());
  *size = total;
  *crc = static_cast<std::uint32_t>(sum);
  return Status();
}

}  // namespace launcher
