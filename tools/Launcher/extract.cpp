#include "extract.h"

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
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

// Creates every folder on the way to `path` that is not there yet: all its
// components when it ends in "/", all but the last otherwise. `made` remembers
// the folders seen in this extraction, so each is created once.
Status makeFolders(const std::string& path, std::set<std::string>* made) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash == 0 || path[slash - 1] == '/') continue;  // "//" or root
    std::string dir = path.substr(0, slash);
    if (made->count(dir)) continue;
    Status status = createDirectory(dir);
    if (!status.ok())
      return status.within("Failed to create directory " + printable(dir) +
                           "/");
    made->insert(dir);
  }
  return Status();
}

class Extraction {
 public:
  Extraction(zip_t* archive, const std::string& clientDir, std::ostream& out,
             std::vector<std::string>* written)
      : archive_(archive),
        clientDir_(clientDir),
        out_(out),
        written_(written),
        progress_(out, "Extracting files"),
        buffer_(kCopyBufferSize) {}

  Status run();

 private:
  Status extractEntry(zip_uint64_t index, const zip_stat_t& stat);
  bool holdsEntry(const zip_stat_t& stat, const std::string& path);
  bool recordedMode(zip_uint64_t index, unsigned* mode);
  Status writeFile(zip_uint64_t index, const zip_stat_t& stat,
                   const std::string& path);

  zip_t* archive_;
  const std::string& clientDir_;
  std::ostream& out_;
  std::vector<std::string>* written_;
  ProgressLine progress_;
  std::vector<char> buffer_;
  std::set<std::string> madeFolders_;
  TopFolder top_;
};

Status Extraction::run() {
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
    progress_.show(
        std::to_string(static_cast<int>(100.0 * i / count + 0.5)) + "%");
    Status status = extractEntry(index, stat);
    if (!status.ok()) {
      progress_.finish();
      return status.followedBy("Aborting extraction.");
    }
  }
  if (count > 0) progress_.finish("100%");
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
  Status status = makeFolders(path, &madeFolders_);
  if (!status.ok()) return status;
  if (path.back() == '/') return Status();
  return writeFile(index, stat, path);
}

// Whether the regular file at `path` already holds the entry's bytes: the
// same size and the same CRC-32, read through the copy buffer. Anything that
// keeps us from telling means no.
bool Extraction::holdsEntry(const zip_stat_t& stat, const std::string& path) {
  FileInfo info;
  if (!(stat.valid & ZIP_STAT_CRC) || !fileInfo(path, &info).ok() ||
      info.kind != FileKind::kFile || info.size != stat.size)
    return false;
  FileHandle file;
  if (!openFile(path, "rb", &file).ok()) return false;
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
                             const std::string& path) {
  const std::string shown = printable(path);
  const std::string writeFailed = "Failed to write file " + shown;
  unsigned mode = 0;
  const bool hasMode = recordedMode(index, &mode);
  if (holdsEntry(stat, path)) {
    // Left as it is: nothing to inflate or write, and a file that another
    // program holds open does not stop the update. Only its bits may need
    // setting; where that fails, it is written anew like any other.
    FileInfo info;
    if (!hasMode || (fileInfo(path, &info).ok() && info.mode == mode) ||
        setPermissions(path, mode).ok())
      return Status();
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
      return Status::failed(zip_file_strerror(entry.get())).within(inflateFailed);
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
      status = startWriteback(output.file(), sum, static_cast<std::uint64_t>(n));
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
  if (status.ok()) status = output.commit();
  if (!status.ok()) return status.within(writeFailed);
  written_->push_back(path);
  return Status();
}

}  // namespace

Status extractArchive(const std::string& archivePath,
                      const std::string& clientDir, std::ostream& out,
                      std::vector<std::string>* written) {
  int code = 0;
  Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code),
                  &zip_discard);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Status status =
        Status::failed(std::string("Failed to open archive: ") +
                       zip_error_strerror(&error));
    zip_error_fini(&error);
    return status;
  }
  return Extraction(archive.get(), clientDir, out, written).run();
}

}  // namespace launcher
