#include "extract.h"

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "files.h"
#include "platform.h"

namespace launcher {
namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Entry = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

constexpr zip_uint8_t kUnixHost = ZIP_OPSYS_UNIX;
constexpr std::uint64_t kWritebackChunk = 256 * 1024;
// The file type in the upper half of Unix external attributes (S_IFMT).
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixRegularFile = 0100000;

// Whether the part of an entry name below the top folder could reach outside
// the client folder, on any system: a ".." component (forward and back
// slashes both separate), a leading separator ("/etc/x", "\\server\x"), or
// a colon, which names a drive ("C:/x") or a stream on Windows.
bool isUnsafe(const std::string& rest) {
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) return true;
  size_t start = 0;
  for (;;) {
    size_t end = rest.find_first_of("/\\", start);
    std::string component = rest.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (component == ".." || component.find(':') != std::string::npos)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Creates every folder on the way to `path` that is not there yet: all its
// components when it ends in "/", all but the last otherwise. `made` remembers
// the folders seen in this extraction, so each is created once. On failure
// *failedDir is the folder that could not be made.
bool makeFolders(const std::string& path, std::set<std::string>* made,
                 std::string* failedDir, std::string* err) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash == 0 || path[slash - 1] == '/') continue;  // "//" or root
    std::string dir = path.substr(0, slash);
    if (made->count(dir)) continue;
    if (!createDirectory(dir, err)) {
      *failedDir = dir + "/";
      return false;
    }
    made->insert(dir);
  }
  return true;
}

class Extraction {
 public:
  Extraction(zip_t* archive, const std::string& clientDir, std::ostream& out)
      : archive_(archive),
        clientDir_(clientDir),
        out_(out),
        buffer_(kCopyBufferSize) {}

  bool run();

 private:
  enum class Outcome { kDone, kSkipped, kStop };

  Outcome extractEntry(zip_uint64_t index, const zip_stat_t& stat);
  bool holdsEntry(const zip_stat_t& stat, const std::string& path);
  bool recordedMode(zip_uint64_t index, unsigned* mode);
  Outcome writeFile(zip_uint64_t index, const zip_stat_t& stat,
                    const std::string& path);
  Outcome stop(const std::string& message);

  zip_t* archive_;
  const std::string& clientDir_;
  std::ostream& out_;
  std::vector<char> buffer_;
  std::set<std::string> madeFolders_;
  std::uint64_t filesWritten_ = 0;
};

bool Extraction::run() {
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  bool complete = true;
  int shownFigure = -1;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0 ||
        (stat.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) !=
            (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
      const char* name = zip_get_name(archive_, index, 0);
      out_ << "Failed to open file: \""
           << (name ? name : "#" + std::to_string(index)) << "\"" << std::endl;
      complete = false;
      continue;
    }
    // Redrawn when the figure changes: an archive of thousands of entries
    // would otherwise write the same line thousands of times.
    const int figure = static_cast<int>(100.0 * i / count + 0.5);
    if (figure != shownFigure) {
      std::ostringstream progress;
      progress << "\rExtracting files: " << figure << "%";
      out_ << progress.str() << std::flush;
      shownFigure = figure;
    }

    Outcome outcome = extractEntry(index, stat);
    if (outcome == Outcome::kStop) return false;
  }
  if (count > 0) out_ << "\rExtracting files: 100%" << std::endl;
  std::string err;
  if (filesWritten_ > 0 && !syncFolder(clientDir_, &err)) {
    out_ << "Failed to write files below " << clientDir_ << ": " << err
         << std::endl;
    return false;
  }
  return complete;
}

Extraction::Outcome Extraction::extractEntry(zip_uint64_t index,
                                             const zip_stat_t& stat) {
  const std::string name = stat.name;
  size_t slash = name.find('/');
  if (slash == std::string::npos) {
    out_ << "\nSkipping entry outside the top folder " << name << std::endl;
    return Outcome::kSkipped;
  }
  const std::string path = clientDir_ + name.substr(slash);
  if (isUnsafe(name.substr(slash + 1))) {
    out_ << "\nSkipping unsafe entry " << path << std::endl;
    return Outcome::kSkipped;
  }
  std::string failedDir, err;
  if (!makeFolders(path, &madeFolders_, &failedDir, &err))
    return stop("Failed to create directory " + failedDir + ": " + err);
  if (path.back() == '/') return Outcome::kDone;
  return writeFile(index, stat, path);
}

// Whether the regular file at `path` already holds the entry's bytes: the
// same size and the same CRC-32, read through the copy buffer. Anything that
// keeps us from telling means no.
bool Extraction::holdsEntry(const zip_stat_t& stat, const std::string& path) {
  FileInfo info;
  std::string err;
  if (!(stat.valid & ZIP_STAT_CRC) || !fileInfo(path, &info, &err) ||
      info.kind != FileKind::kFile || info.size != stat.size)
    return false;
  FileHandle file(openFile(path, "rb", &err));
  if (!file) return false;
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
                                       &attributes) != 0 ||
      host != kUnixHost)
    return false;
  // Only a regular file's bits: a link, unpacked as a file holding its
  // text, would otherwise come out writable and runnable by everyone.
  unsigned type = (attributes >> 16) & kUnixTypeMask;
  *mode = (attributes >> 16) & 0777;
  return *mode != 0 && (type == 0 || type == kUnixRegularFile);
}

Extraction::Outcome Extraction::writeFile(zip_uint64_t index,
                                          const zip_stat_t& stat,
                                          const std::string& path) {
  const std::string writeFailed = "Failed to write file " + path + ": ";
  std::string err;
  unsigned mode = 0;
  const bool hasMode = recordedMode(index, &mode);
  if (holdsEntry(stat, path)) {
    // Left as it is: nothing to inflate or write, and a file that another
    // program holds open does not stop the update. Only its bits may need
    // setting; where that fails, it is written anew like any other.
    FileInfo info;
    if (!hasMode || (fileInfo(path, &info, &err) && info.mode == mode) ||
        setPermissions(path, mode, &err))
      return Outcome::kDone;
  }

  Entry entry(zip_fopen_index(archive_, index, 0), &zip_fclose);
  if (!entry)
    return stop("Failed to open file " + path + ": " + zip_strerror(archive_));
  // The entry goes to a new file beside its target and replaces it only when
  // complete: a reader, or a launcher killed half way, sees the old file or
  // the new one, never a mix.
  TempFile output;
  if (!output.create(path, &err)) return stop(writeFailed + err);

  // Read until libzip reports the end of the entry, not just stat.size bytes:
  // only then has it checked the CRC.
  const std::string inflateFailed = "Failed to inflate file " + path + ": ";
  std::uint64_t sum = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer_.data(), buffer_.size());
    if (n < 0) return stop(inflateFailed + zip_file_strerror(entry.get()));
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > stat.size - sum)
      return stop(inflateFailed + "more data than its recorded size");
    if (fwrite(buffer_.data(), 1, static_cast<size_t>(n), output.file()) !=
        static_cast<size_t>(n))
      return stop(writeFailed + lastErrorText());
    // The disk starts on each large chunk while the next is inflated, so the
    // sync at the end finds little left. Small files are left to that sync,
    // which writes them out together far more cheaply.
    if (static_cast<std::uint64_t>(n) >= kWritebackChunk &&
        !startWriteback(output.file(), sum, static_cast<std::uint64_t>(n),
                        &err))
      return stop(writeFailed + err);
    sum += static_cast<std::uint64_t>(n);
  }
  if (sum != stat.size)
    return stop(inflateFailed + "less data than its recorded size");
  if (zip_fclose(entry.release()) != 0)
    return stop(inflateFailed + "the entry does not close cleanly");
  if (hasMode && !setPermissions(output.file(), mode, &err))
    return stop(writeFailed + err);
  // Synced all at once when the extraction is complete.
  if (!output.finish(false, &err)) return stop(writeFailed + err);
  if (!output.commit(&err)) return stop(writeFailed + err);
  ++filesWritten_;
  return Outcome::kDone;
}

Extraction::Outcome Extraction::stop(const std::string& message) {
  out_ << "\n" << message << std::endl << "Aborting extraction." << std::endl;
  return Outcome::kStop;
}

}  // namespace

bool extractArchive(const std::string& archivePath,
                    const std::string& clientDir, std::ostream& out) {
  int code = 0;
  Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code),
                  &zip_discard);
  if (!archive) {
    out << "Failed to open archive." << std::endl;
    return false;
  }
  return Extraction(archive.get(), clientDir, out).run();
}

}  // namespace launcher
