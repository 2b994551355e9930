#include "publish.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "files.h"
#include "platform.h"

namespace launcher {
namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

constexpr char kArchiveName[] = "client.zip";
constexpr char kVersionName[] = "version.txt";
constexpr char kClientProgram[] = "client.exe";
constexpr char kTopFolderPrefix[] = "client-";
// The white space that the launcher strips from a version text.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// File types in the upper half of Unix external attributes (S_IFMT).
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kUnixRegularFile = 0100000;
constexpr unsigned kReadBits = 0444;
// zlib's own default. libzip's, the best compression, takes about four times
// as long for about 1% less.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string refused(const std::string& why) { return "Cannot publish: " + why; }

bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    std::uint32_t code, least;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points beyond Unicode.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Windows has no execute bit to read, so a program published there would
// arrive unrunnable: files named *.exe are recorded runnable by whoever may
// read them, on every system, and the archive means the same wherever it is
// made.
unsigned recordedMode(const std::string& name, unsigned mode) {
  std::string suffix = name.size() >= 4 ? name.substr(name.size() - 4) : "";
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  });
  if (suffix == ".exe") mode |= (mode & kReadBits) >> 2;
  return mode;
}

// `path` without the separators at its end, for joining names to it.
std::string withoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What a folder the operator names is: a link to a folder counts as one.
bool folderInfo(const std::string& path, FileInfo* info, std::string* err) {
  std::string why;
  if (!fileInfo(path, info, &why)) {
    *err = "Failed to read " + path + ": " + why;
    return false;
  }
  std::vector<DirectoryEntry> ignored;
  if (info->kind == FileKind::kOther && listDirectory(path, &ignored, &why)) {
    info->kind = FileKind::kFolder;
    info->mode = 0755;  // a link's own bits say nothing of the folder
  }
  return true;
}

// One folder or file of the release.
struct Item {
  std::string name;  // in the archive; a folder's ends in "/"
  std::string path;  // on disk
  bool isFolder = false;
  std::uint64_t size = 0;
  unsigned mode = 0;
};

// The release's content below the folder `dir`, whose archive name is
// `prefix`, appended to *items in archive order: the names of each folder in
// byte order, whatever order the file system lists them in, and a folder's
// entry right before its content. Refuses anything the launcher would not
// unpack as it is.
bool collect(const std::string& dir, const std::string& prefix,
             std::vector<Item>* items, std::string* err) {
  std::vector<DirectoryEntry> entries;
  std::string why;
  if (!listDirectory(dir, &entries, &why)) {
    *err = "Failed to read folder " + dir + ": " + why;
    return false;
  }
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Item item;
    item.path = dir + "/" + name;
    if (!isUtf8(name)) {
      *err = refused("the name of " + item.path + " is not UTF-8");
      return false;
    }
    // The launcher skips such names as unsafe: a back slash separates
    // folders on Windows, a colon names a drive or a stream.
    if (name.find_first_of("\\:") != std::string::npos) {
      *err = refused("the name of " + item.path +
                     " holds \"\\\" or \":\", which the launcher skips");
      return false;
    }
    FileInfo info;
    if (!fileInfo(item.path, &info, &why)) {
      *err = "Failed to read " + item.path + ": " + why;
      return false;
    }
    switch (info.kind) {
      case FileKind::kFile:
        item.name = prefix + name;
        item.size = info.size;
        item.mode = recordedMode(name, info.mode);
        items->push_back(item);
        break;
      case FileKind::kFolder:
        item.name = prefix + name + "/";
        item.isFolder = true;
        item.mode = info.mode;
        items->push_back(item);
        if (!collect(item.path, item.name, items, err)) return false;
        break;
      case FileKind::kOther:
        *err = refused(item.path + " is a link or a special file");
        return false;
      case FileKind::kMissing:
        *err = "Failed to read " + item.path + ": it was removed";
        return false;
    }
  }
  return true;
}

// A figure with its unit, its thousands grouped: "1 file", "12,345 bytes".
std::string count(std::uint64_t n, const std::string& unit) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + " " + unit + (n == 1 ? "" : "s");
}

// "\rCompressing: N%", redrawn as the files are read, when they are large
// enough to take a while.
class Progress {
 public:
  Progress(std::ostream& out, std::uint64_t total)
      : out_(out),
        total_(total),
        shown_(total > kProgressMinBytes ? -1 : kOff) {}

  void add(std::uint64_t bytes) {
    done_ += bytes;
    if (shown_ == kOff) return;
    int figure = static_cast<int>(done_ >= total_ ? 100 : done_ * 100 / total_);
    if (figure == shown_) return;
    shown_ = figure;
    out_ << "\rCompressing: " << figure << "%" << std::flush;
  }

  // Leaves the progress line, if one was drawn.
  void finish() {
    if (shown_ >= 0) out_ << std::endl;
  }

 private:
  static constexpr int kOff = -2;
  std::ostream& out_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  int shown_;
};

// A file as libzip reads it while it writes the archive. The file is opened
// only then, and closed again when libzip is done with it: libzip keeps
// every source until zip_close, and thousands of open files would run out.
struct FileSource {
  FileSource(const std::string& path, std::uint64_t size, Progress* progress,
             std::string* failure)
      : path(path), size(size), progress(progress), failure(failure) {
    zip_error_init(&error);
  }
  ~FileSource() { zip_error_fini(&error); }

  // Remembers the first failure for the operator and gives libzip its code.
  zip_int64_t fail(const std::string& why, int code) {
    if (failure->empty()) *failure = "Failed to read file " + path + ": " + why;
    zip_error_set(&error, ZIP_ER_READ, code);
    return -1;
  }

  const std::string path;
  const std::uint64_t size;
  Progress* const progress;
  std::string* const failure;
  FileHandle file;
  std::uint64_t offset = 0;
  zip_error_t error;
};

zip_int64_t readFileSource(void* state, void* data, zip_uint64_t length,
                           zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: {
      std::string why;
      source->file.reset(openFile(source->path, "rb", &why));
      if (!source->file) return source->fail(why, errno);
      source->offset = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      FILE* file = source->file.get();
      size_t want = static_cast<size_t>(
          std::min<zip_uint64_t>(length, source->size - source->offset));
      size_t n = want ? fread(data, 1, want, file) : 0;
      if (ferror(file)) return source->fail(lastErrorText(), errno);
      // The size was recorded when the folder was walked; a file that has
      // changed since would not be packed whole.
      if (n < want || (want == 0 && fgetc(file) != EOF))
        return source->fail("it changed while it was packed", 0);
      source->offset += n;
      source->progress->add(n);
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      source->file.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat =
          ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
      if (!stat) return -1;
      zip_stat_init(stat);
      stat->size = source->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof *stat;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Adds `item` to the archive with the time, the attributes and the
// compression that every entry gets; files are read only in zip_close.
bool addItem(zip_t* archive, const Item& item, std::time_t time,
             Progress* progress, std::string* readFailure, std::string* err) {
  zip_int64_t index;
  if (item.isFolder) {
    index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    auto* state = new FileSource(item.path, item.size, progress, readFailure);
    zip_source_t* source = zip_source_function(archive, readFileSource, state);
    if (!source) delete state;
    index = source ? zip_file_add(archive, item.name.c_str(), source,
                                  ZIP_FL_ENC_UTF_8)
                   : -1;
    if (source && index < 0) zip_source_free(source);
  }
  const unsigned type = item.isFolder ? kUnixFolder : kUnixRegularFile;
  bool ok = index >= 0;
  if (ok && !item.isFolder)
    ok = zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                  ZIP_CM_DEFLATE, kDeflateLevel) == 0;
  if (ok)
    ok = zip_file_set_external_attributes(
             archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
             (type | item.mode) << 16) == 0;
  if (ok)
    ok = zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), time,
                            0) == 0;
  if (!ok)
    *err = "Failed to add " + item.path +
           " to the archive: " + zip_strerror(archive);
  return ok;
}

// Puts what libzip wrote to `path` on stable storage: it does not itself.
bool syncWrittenFile(const std::string& path, std::string* err) {
  FileHandle file(openFile(path, "r+b", err));
  if (!file || !syncFile(file.get(), err)) return false;
  if (fclose(file.release()) != 0) {
    *err = lastErrorText();
    return false;
  }
  return true;
}

// Writes the top folder and `items` into a new archive at the
// temporary file `temp`, complete and on disk. *archiveSize is its size.
bool writeArchive(const Item& topItem, const std::vector<Item>& items,
                  std::uint64_t bytes, const std::string& archivePath,
                  const std::string& temp, std::ostream& progressOut,
                  std::uint64_t* archiveSize, std::string* err) {
  const std::string failed = "Failed to write archive " + archivePath + ": ";
  // libzip turns the time into DOS time with the local time zone: a fixed
  // local time comes out the same wherever the archive is made.
  const std::time_t time = archiveTime();
  if (time == static_cast<std::time_t>(-1)) {
    *err = failed + "the local time zone has no 2000-01-01 00:00:00";
    return false;
  }
  // Declared before the archive, whose sources point to them.
  Progress progress(progressOut, bytes);
  std::string readFailure;
  int code = 0;
  Archive archive(zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code),
                  &zip_discard);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    *err = failed + zip_error_strerror(&error);
    zip_error_fini(&error);
    return false;
  }
  if (!addItem(archive.get(), topItem, time, &progress, &readFailure, err))
    return false;
  for (const Item& item : items)
    if (!addItem(archive.get(), item, time, &progress, &readFailure, err))
      return false;

  // libzip writes to a name of its own beside `temp` and renames it to
  // `temp` when complete; on failure it removes it.
  const bool closed = zip_close(archive.get()) == 0;
  progress.finish();
  if (!closed) {
    *err = !readFailure.empty() ? readFailure
                                : failed + zip_strerror(archive.get());
    return false;
  }
  archive.release();  // zip_close freed it
  std::string why;
  FileInfo info;
  if (!syncWrittenFile(temp, &why) || !fileInfo(temp, &info, &why)) {
    *err = failed + why;
    return false;
  }
  *archiveSize = info.size;
  return true;
}

}  // namespace

bool checkReleaseVersion(const std::string& version, std::string* err) {
  const char* problem = nullptr;
  if (version.empty()) {
    problem = "the version is empty";
  } else if (version.size() > kMaxReleaseVersionBytes) {
    problem = "the version is longer than 128 bytes";
  } else {
    for (char c : version) {
      unsigned char byte = static_cast<unsigned char>(c);
      if (kWhiteSpace.find(c) != std::string_view::npos) {
        problem = "the version holds white space";
      } else if (byte < 0x20 || byte == 0x7F) {
        problem = "the version holds a control character";
      } else if (c == '/' || c == '\\') {
        problem = "the version holds \"/\" or \"\\\"";
      }
      if (problem) break;
    }
    if (!problem && !isUtf8(version)) problem = "the version is not UTF-8";
  }
  if (problem) *err = refused(problem);
  return !problem;
}

std::time_t archiveTime() {
  std::tm local = {};
  local.tm_year = 2000 - 1900;
  local.tm_mday = 1;
  local.tm_isdst = -1;  // whatever the zone says for that day
  return std::mktime(&local);
}

bool publishRelease(const std::string& clientDir, const std::string& version,
                    const std::string& outputDir, std::ostream& out,
                    std::ostream& progress, std::string* err) {
  if (!checkReleaseVersion(version, err)) return false;

  // Everything that can be refused is, before anything is written.
  FileInfo info;
  if (!folderInfo(clientDir, &info, err)) return false;
  if (info.kind == FileKind::kMissing) {
    *err = refused("no folder " + clientDir);
    return false;
  }
  if (info.kind != FileKind::kFolder) {
    *err = refused(clientDir + " is not a folder");
    return false;
  }
  Item top;
  top.name = kTopFolderPrefix + version + "/";
  top.path = withoutFinalSlashes(clientDir);
  top.isFolder = true;
  top.mode = info.mode;
  std::vector<Item> items;
  if (!collect(top.path, top.name, &items, err)) return false;
  const bool hasProgram =
      std::any_of(items.begin(), items.end(), [&top](const Item& item) {
        return !item.isFolder && item.name == top.name + kClientProgram;
      });
  if (!hasProgram) {
    *err = refused(clientDir + " holds no file " + kClientProgram);
    return false;
  }

  std::string clientPath, outputPath, why;
  if (!absolutePath(clientDir, &clientPath, &why)) {
    *err = "Failed to resolve " + clientDir + ": " + why;
    return false;
  }
  if (!absolutePath(outputDir, &outputPath, &why)) {
    *err = "Failed to resolve " + outputDir + ": " + why;
    return false;
  }
  const std::string inside =
      clientPath.back() == '/' ? clientPath : clientPath + "/";
  if (outputPath == clientPath) {
    *err = refused("the output folder " + outputDir + " is the client folder");
    return false;
  }
  if (outputPath.compare(0, inside.size(), inside) == 0) {
    *err = refused("the output folder " + outputDir +
                   " is inside the client folder " + clientDir);
    return false;
  }
  FileInfo outputInfo;
  if (!folderInfo(outputDir, &outputInfo, err)) return false;
  if (outputInfo.kind != FileKind::kMissing &&
      outputInfo.kind != FileKind::kFolder) {
    *err = refused(outputDir + " is not a folder");
    return false;
  }

  if (outputInfo.kind == FileKind::kMissing &&
      !createDirectory(outputDir, &why)) {
    *err = "Failed to create folder " + outputDir + ": " + why;
    return false;
  }
  const std::string output = withoutFinalSlashes(outputDir);
  const std::string archivePath = output + "/" + kArchiveName;
  const std::string versionPath = output + "/" + kVersionName;
  std::uint64_t files = 0, bytes = 0;
  for (const Item& item : items) {
    files += item.isFolder ? 0 : 1;
    bytes += item.size;
  }

  // Both files are complete and on disk under temporary names before either
  // is renamed; the archive is renamed first, so that a server serving the
  // folder meanwhile never offers the new version with the old archive.
  TempFile archiveFile;
  std::uint64_t archiveSize = 0;
  if (!archiveFile.create(archivePath, &why) ||
      !archiveFile.finish(false, &why)) {
    *err = "Failed to write file " + archivePath + ": " + why;
    return false;
  }
  if (!writeArchive(top, items, bytes, archivePath, archiveFile.path(),
                    progress, &archiveSize, err))
    return false;
  TempFile versionFile;
  const std::string text = version + "\n";
  bool written = versionFile.create(versionPath, &why);
  if (written &&
      fwrite(text.data(), 1, text.size(), versionFile.file()) != text.size()) {
    why = lastErrorText();
    written = false;
  }
  if (!written || !versionFile.finish(true, &why)) {
    *err = "Failed to write file " + versionPath + ": " + why;
    return false;
  }
  if (!archiveFile.commit(&why)) {
    *err = "Failed to write file " + archivePath + ": " + why;
    return false;
  }
  if (!versionFile.commit(&why)) {
    *err = "Failed to write file " + versionPath + ": " + why + "; " +
           archivePath + " is already the new one";
    return false;
  }

  out << "Release " << version << ": " << count(files, "file") << " and "
      << count(items.size() - files, "folder") << ", " << count(bytes, "byte")
      << ", compressed to " << count(archiveSize, "byte") << "\n"
      << "Wrote " << archivePath << "\n"
      << "Wrote " << versionPath << std::endl;
  return true;
}

}  // namespace launcher
