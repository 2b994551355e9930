#include "extract.h"

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "files.h"
#include "platform.h"
#include "progress.h"
#include "release.h"

namespace launcher {
namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Entry = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

constexpr std::uint64_t kWritebackChunk = 256 * 1024;

// Bits for the name a replaced or removed file is kept under until the
// update has committed.
std::uint64_t spareBits() {
  thread_local std::mt19937_64 bits{std::random_device{}()};
  return bits();
}

// What the installed release's archive lists below its top folder: its
// files with their size and CRC-32, and its folders (named with a final
// "/", whether the archive has an entry for them or not).
struct KeptEntry {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool hasCrc = false;
  bool inNew = false;  // the new release has something of that name
};
using KeptListing = std::map<std::string, KeptEntry>;
// Folders, with a final "/", and whether the new release has them too.
using KeptFolders = std::map<std::string, bool>;

// Every folder on the way to `rest` (a path below the top folder), each
// with a final "/", and `rest` itself when it is a folder.
template <typename Visit>
void forFoldersOf(const std::string& rest, Visit visit) {
  for (size_t slash = rest.find('/'); slash != std::string::npos;
       slash = rest.find('/', slash + 1))
    if (slash > 0) visit(rest.substr(0, slash + 1));
}

void listKeptArchive(const std::string& path, KeptListing* files,
                     KeptFolders* folders) {
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!archive) return;  // none, or nothing that can be relied on
  TopFolder top;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) !=
            0 ||
        !(stat.valid & ZIP_STAT_NAME))
      continue;
    std::string rest;
    if (top.place(stat.name, &rest) != TopFolder::Place::kInside ||
        rest.empty())
      continue;
    forFoldersOf(rest, [folders](const std::string& folder) {
      folders->emplace(folder, false);
    });
    if (rest.back() == '/') continue;
    KeptEntry& entry = (*files)[rest];
    entry.size = stat.valid & ZIP_STAT_SIZE ? stat.size : 0;
    entry.hasCrc = (stat.valid & ZIP_STAT_CRC) && (stat.valid & ZIP_STAT_SIZE);
    entry.crc = stat.crc;
  }
}

}  // namespace

std::string tempPath(const Change& change) {
  if (!change.tempName.empty()) return change.tempName;
  return folderOf(change.path) + ownFileName(change.tempBits, "tmp");
}

std::string sparePath(const Change& change) {
  return (change.spareFolder.empty() ? folderOf(change.path)
                                     : change.spareFolder) +
         ownFileName(change.spareBits, "old");
}

StagedRelease::~StagedRelease() {
  if (kept_) return;
  // Temporary files first, then the folders made for them, deepest first.
  for (const Change& change : changes)
    if (change.kind == Change::Kind::kReplace)
      (void)removeFile(tempPath(change));
  for (auto change = changes.rbegin(); change != changes.rend(); ++change)
    if (change->kind == Change::Kind::kMakeFolder)
      (void)removeEmptyDirectory(change->path);
}

namespace {

Change replacementOf(TempFile* file) {
  Change change{Change::Kind::kReplace, file->target(), file->bits(),
                spareBits()};
  file->release();
  return change;
}

}  // namespace

void StagedRelease::addReplacement(TempFile* file) {
  changes.push_back(replacementOf(file));
}

void StagedRelease::addReplacement(const std::string& temp,
                                   const std::string& target) {
  Change change{Change::Kind::kReplace, target, 0, spareBits()};
  change.tempName = temp;
  changes.push_back(change);
}

std::vector<std::string> StagedRelease::tempPaths() const {
  std::vector<std::string> paths;
  for (const Change& change : changes)
    if (change.kind == Change::Kind::kReplace)
      paths.push_back(tempPath(change));
  return paths;
}

void StagedRelease::keep() { kept_ = true; }

class Extraction {
 public:
  Extraction(zip_t* archive, const std::string& clientDir, std::ostream& out,
             StagedRelease* staged)
      : archive_(archive),
        clientDir_(clientDir),
        out_(out),
        staged_(staged),
        progress_(out, "Extracting files"),
        buffer_(kCopyBufferSize) {}

  Status run(const std::string& keptArchivePath);

 private:
  Status extractEntry(zip_uint64_t index, const zip_stat_t& stat);
  Status makeFolders(const std::string& path);
  bool holdsEntry(const zip_stat_t& stat, const std::string& rest,
                  const std::string& path);
  bool recordedMode(zip_uint64_t index, unsigned* mode);
  Status writeFile(zip_uint64_t index, const zip_stat_t& stat,
                   const std::string& rest, const std::string& path);
  void removeDropped();
  void markInNew(const std::string& rest);

  zip_t* archive_;
  const std::string& clientDir_;
  std::ostream& out_;
  StagedRelease* staged_;
  ProgressLine progress_;
  std::vector<char> buffer_;
  std::set<std::string> madeFolders_;
  TopFolder top_;
  KeptListing keptFiles_;
  KeptFolders keptFolders_;
  std::vector<Change> replacements_;  // after the removals, in entry order
};

// Creates every folder on the way to `path` that is not there yet: all its
// components when it ends in "/", all but the last otherwise. Each one made
// is a change, so that it goes again if the update does not complete.
Status Extraction::makeFolders(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash == 0 || path[slash - 1] == '/') continue;  // "//" or root
    std::string dir = path.substr(0, slash);
    if (madeFolders_.count(dir)) continue;
    FileInfo info;
    Status status = fileInfo(dir, &info);
    if (status.ok() && info.kind == FileKind::kMissing) {
      status = createDirectory(dir);
      if (status.ok())
        staged_->changes.push_back(Change{Change::Kind::kMakeFolder, dir});
    } else if (status.ok() && info.kind != FileKind::kFolder) {
      status = createDirectory(dir);  // fails with the OS's own reason
    }
    if (!status.ok())
      return status.within("Failed to create directory " + printable(dir) +
                           "/");
    madeFolders_.insert(dir);
  }
  return Status();
}

// Files and folders of the installed release that this one no longer has,
// removed before the new files are put in place; folders deepest first,
// after the files in them.
void Extraction::removeDropped() {
  for (const auto& [rest, entry] : keptFiles_) {
    if (entry.inNew) continue;
    Change change{Change::Kind::kRemove, clientDir_ + "/" + rest, 0,
                  spareBits()};
    // Kept in the client folder itself, not in a folder that may go too.
    change.spareFolder = clientDir_ + "/";
    staged_->changes.push_back(change);
  }
  for (auto folder = keptFolders_.rbegin(); folder != keptFolders_.rend();
       ++folder) {
    if (folder->second) continue;
    std::string path = clientDir_ + "/" + folder->first;
    path.pop_back();
    staged_->changes.push_back(Change{Change::Kind::kRemoveFolder, path});
  }
}

// Marks what the kept archive lists and the new release has too, file or
// folder alike: it stays.
void Extraction::markInNew(const std::string& rest) {
  if (keptFiles_.empty() && keptFolders_.empty()) return;
  const bool isFolder = !rest.empty() && rest.back() == '/';
  auto file =
      keptFiles_.find(isFolder ? rest.substr(0, rest.size() - 1) : rest);
  if (file != keptFiles_.end()) file->second.inNew = true;
  forFoldersOf(rest, [this](const std::string& folder) {
    auto kept = keptFolders_.find(folder);
    if (kept != keptFolders_.end()) kept->second = true;
  });
  auto folder = keptFolders_.find(rest + "/");
  if (folder != keptFolders_.end()) folder->second = true;
}

Status Extraction::run(const std::string& keptArchivePath) {
  if (!keptArchivePath.empty())
    listKeptArchive(keptArchivePath, &keptFiles_, &keptFolders_);
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0 ||
        (stat.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) !=
            (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
      const char* name = zip_get_name(archive_, index, 0);
      progress_.finish();
      return Status::failed(
                 "Failed to open file: \"" +
                 (name ? printable(name) : "#" + std::to_string(index)) + "\"")
          .followedBy("Aborting extraction.");
    }
    progress_.show(std::to_string(static_cast<int>(100.0 * i / count + 0.5)) +
                   "%");
    Status status = extractEntry(index, stat);
    if (!status.ok()) {
      progress_.finish();
      // Staged, so that they go again with the rest.
      for (Change& change : replacements_)
        staged_->changes.push_back(std::move(change));
      return status.followedBy("Aborting extraction.");
    }
  }
  if (count > 0) progress_.finish("100%");
  removeDropped();
  for (Change& change : replacements_)
    staged_->changes.push_back(std::move(change));
  return Status();
}

Status Extraction::extractEntry(zip_uint64_t index, const zip_stat_t& stat) {
  const std::string name = stat.name;
  std::string rest;
  switch (top_.place(name, &rest)) {
    case TopFolder::Place::kOutside:
      out_ << "\nSkipping entry outside the top folder " << printable(name)
           << std::endl;
      return Status();
    case TopFolder::Place::kUnsafe:
      out_ << "\nSkipping unsafe entry " << printable(clientDir_ + "/" + rest)
           << std::endl;
      return Status();
    case TopFolder::Place::kInside:
      break;
  }
  const std::string path = clientDir_ + "/" + rest;
  markInNew(rest);
  Status status = makeFolders(path);
  if (!status.ok()) return status;
  if (path.back() == '/') return Status();
  return writeFile(index, stat, rest, path);
}

// Whether the regular file at `path` already holds the entry's bytes: the
// same size and the same CRC-32, read through the copy buffer. A file that
// cannot be read (another program holds it without sharing it) holds them
// when the installed release's archive records them for it. Anything else
// that keeps us from telling means no.
bool Extraction::holdsEntry(const zip_stat_t& stat, const std::string& rest,
                            const std::string& path) {
  FileInfo info;
  if (!(stat.valid & ZIP_STAT_CRC) || !fileInfo(path, &info).ok() ||
      info.kind != FileKind::kFile || info.size != stat.size)
    return false;
  FileHandle file;
  if (!openFile(path, "rb", &file).ok()) {
    auto kept = keptFiles_.find(rest);
    return kept != keptFiles_.end() && kept->second.hasCrc &&
           kept->second.size == stat.size && kept->second.crc == stat.crc;
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t sum = 0;
  for (;;) {
    size_t n = fread(buffer_.data(), 1, buffer_.size(), file.get());
    if (n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer_.data()),
                static_cast<uInt>(n));
    sum += n;
  }
  return !ferror(file.get()) && sum == stat.size && crc == stat.crc;
}

// The Unix permission bits recorded for a regular file entry, if any.
bool Extraction::recordedMode(zip_uint64_t index, unsigned* mode) {
  zip_uint8_t host;
  zip_uint32_t attributes;
  if (zip_file_get_external_attributes(archive_, index, 0, &host,
                                       &attributes) != 0)
    return false;
  return permissionsFromAttributes(host, attributes, mode);
}

Status Extraction::writeFile(zip_uint64_t index, const zip_stat_t& stat,
                             const std::string& rest, const std::string& path) {
  const std::string shown = printable(path);
  const std::string writeFailed = "Failed to write file " + shown;
  unsigned mode = 0;
  const bool hasMode = recordedMode(index, &mode);
  if (holdsEntry(stat, rest, path)) {
    // Left as it is: nothing to inflate or write, and a file that another
    // program holds open does not stop the update. Only its bits may need
    // setting, which is a change of its own.
    FileInfo info;
    if (!hasMode) return Status();
    Status status = fileInfo(path, &info);
    if (status.ok() && info.mode == mode) return Status();
    if (status.ok() && info.kind == FileKind::kFile) {
      replacements_.push_back(
          Change{Change::Kind::kSetBits, path, 0, 0, {}, {}, info.mode, mode});
      return Status();
    }
  }

  Entry entry(zip_fopen_index(archive_, index, 0), &zip_fclose);
  if (!entry)
    return Status::failed("Failed to open file " + shown + ": " +
                          zip_strerror(archive_));
  // The entry goes to a new file beside its target and replaces it only when
  // complete: a reader, or a launcher killed half way, sees the old file or
  // the new one, never a mix.
  TempFile output;
  Status status = output.create(path);
  if (!status.ok()) return status.within(writeFailed);

  // Read until libzip reports the end of the entry, not just stat.size bytes:
  // only then has it checked the CRC.
  const std::string inflateFailed = "Failed to inflate file " + shown;
  std::uint64_t sum = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer_.data(), buffer_.size());
    if (n < 0)
      return Status::failed(zip_file_strerror(entry.get()))
          .within(inflateFailed);
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > stat.size - sum)
      return Status::failed("more data than its recorded size")
          .within(inflateFailed);
    if (fwrite(buffer_.data(), 1, static_cast<size_t>(n), output.file()) !=
        static_cast<size_t>(n))
      return Status::failed(lastErrorText()).within(writeFailed);
    // The disk starts on each large chunk while the next is inflated, so the
    // sync at the end finds little left. Small files are left to that sync,
    // which writes them out together far more cheaply.
    if (static_cast<std::uint64_t>(n) >= kWritebackChunk) {
      status =
          startWriteback(output.file(), sum, static_cast<std::uint64_t>(n));
      if (!status.ok()) return status.within(writeFailed);
    }
    sum += static_cast<std::uint64_t>(n);
  }
  if (sum != stat.size)
    return Status::failed("less data than its recorded size")
        .within(inflateFailed);
  if (zip_fclose(entry.release()) != 0)
    return Status::failed("the entry does not close cleanly")
        .within(inflateFailed);
  if (hasMode) status = setPermissions(output.file(), mode);
  if (status.ok()) status = output.finish(Durability::kSyncWithInstall);
  if (!status.ok()) return status.within(writeFailed);
  replacements_.push_back(replacementOf(&output));
  return Status();
}

Status stageArchive(const std::string& archivePath,
                    const std::string& clientDir,
                    const std::string& keptArchivePath, std::ostream& out,
                    StagedRelease* staged) {
  int code = 0;
  Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code),
                  &zip_discard);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Status status = Status::failed(std::string("Failed to open archive: ") +
                                   zip_error_strerror(&error));
    zip_error_fini(&error);
    return status;
  }
  return Extraction(archive.get(), clientDir, out, staged).run(keptArchivePath);
}

}  // namespace launcher
