#include "publish.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "files.h"
#include "platform.h"
#include "progress.h"
#include "release.h"

namespace launcher {
namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

constexpr char kTopFolderName[] = "client/";
// zlib's own default. libzip's, the best compression, takes about four times
// as long for about 1% less.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string refused(const std::string& why) { return "Cannot publish: " + why; }

// `name` with the ASCII letters a to z in upper case, as Windows compares
// names (it folds more letters than these; releases seldom hold them).
std::string asciiUpperCase(std::string name) {
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// `path` without the separators at its end, for joining names to it.
std::string withoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What a folder the operator names is: a link to a folder counts as one.
Status folderInfo(const std::string& path, FileInfo* info) {
  Status status = fileInfo(path, info);
  if (!status.ok()) return status.within("Failed to read " + path);
  std::vector<DirectoryEntry> ignored;
  if (info->kind == FileKind::kOther && listDirectory(path, &ignored).ok()) {
    info->kind = FileKind::kFolder;
    info->mode = 0755;  // a link's own bits say nothing of the folder
  }
  return Status();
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
Status collect(const std::string& dir, const std::string& prefix,
               std::vector<Item>* items) {
  std::vector<DirectoryEntry> entries;
  Status status = listDirectory(dir, &entries);
  if (!status.ok()) return status.within("Failed to read folder " + dir);
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> folded;  // by the name in upper case
  for (const std::string& name : names) {
    Item item;
    item.path = dir + "/" + name;
    // Exactly what the launcher would skip as unsafe.
    status = checkReleaseName(name);
    if (!status.ok())
      return Status::refused(
          refused("the name of " + item.path + " " + status.text()));
    // Windows would unpack both to one file.
    auto [other, isNew] = folded.emplace(asciiUpperCase(name), name);
    if (!isNew)
      return Status::refused(
          refused(dir + "/" + other->second + " and " + item.path +
                  " differ only in case, which Windows does not tell apart"));
    FileInfo info;
    status = fileInfo(item.path, &info);
    if (!status.ok()) return status.within("Failed to read " + item.path);
    switch (info.kind) {
      case FileKind::kFile:
        item.name = prefix + name;
        item.size = info.size;
        item.mode = info.mode;
        items->push_back(item);
        break;
      case FileKind::kFolder:
        item.name = prefix + name + "/";
        item.isFolder = true;
        item.mode = info.mode;
        items->push_back(item);
        status = collect(item.path, item.name, items);
        if (!status.ok()) return status;
        break;
      case FileKind::kOther:
        return Status::refused(
            refused(item.path + " is a link or a special file"));
      case FileKind::kMissing:
        return Status::failed("Failed to read " + item.path +
                              ": it was removed");
    }
  }
  return Status();
}

// A figure with its unit, its thousands grouped: "1 file", "12,345 bytes".
std::string count(std::uint64_t n, const std::string& unit) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + " " + unit + (n == 1 ? "" : "s");
}

// "\rCompressing: N%" on `out`, redrawn as the files are read, when they
// are large enough to take a while.
class Progress {
 public:
  Progress(std::ostream& out, std::uint64_t total)
      : line_(out, "Compressing"), total_(total) {}

  void add(std::uint64_t bytes) {
    done_ += bytes;
    if (total_ > kProgressMinBytes) line_.showShare(done_, total_);
  }
  void finish() { line_.finish(); }

 private:
  ProgressLine line_;
  const std::uint64_t total_;
  std::uint64_t done_ = 0;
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
  // Already deflated to the file at `path`: libzip copies the bytes and
  // records `entrySize` and `crc`.
  FileSource(const std::string& path, std::uint64_t compressedSize,
             std::uint64_t entrySize, std::uint32_t crc, std::string* failure)
      : path(path),
        size(compressedSize),
        progress(nullptr),
        failure(failure),
        precompressed(true),
        entrySize(entrySize),
        crc(crc) {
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
  const bool precompressed = false;
  const std::uint64_t entrySize = 0;
  const std::uint32_t crc = 0;
  FileHandle file;
  std::uint64_t offset = 0;
  zip_error_t error;
};

zip_int64_t readFileSource(void* state, void* data, zip_uint64_t length,
                           zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: {
      Status status = openFile(source->path, "rb", &source->file);
      if (!status.ok()) return source->fail(status.text(), errno);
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
      if (source->progress) source->progress->add(n);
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
      if (source->precompressed) {
        stat->size = source->entrySize;
        stat->comp_size = source->size;
        stat->crc = source->crc;
        stat->comp_method = ZIP_CM_DEFLATE;
        stat->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
      }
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

// Deflates the file of `item` in segments (segments.h) into a new temporary
// file beside `scratchTarget`, kept in *scratch until the archive is
// written, and gives libzip its source.
Status segmentItem(const Item& item, const SegmentLayout& layout,
                   const std::string& scratchTarget, Progress* progress,
                   std::vector<std::unique_ptr<TempFile>>* scratch,
                   std::string* readFailure, FileSource** source,
                   std::string* field) {
  FileHandle in;
  Status status = openFile(item.path, "rb", &in);
  if (!status.ok()) return status.within("Failed to read file " + item.path);
  scratch->push_back(std::make_unique<TempFile>());
  TempFile& out = *scratch->back();
  status = out.create(scratchTarget);
  SegmentTable table;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  if (status.ok())
    status = deflateSegmented(
        in.get(), item.size, out.file(), layout.size,
        static_cast<int>(kDeflateLevel), &table, &crc, &compressedSize,
        [progress](std::uint64_t n) { progress->add(n); });
  if (status.ok()) status = out.finish(Durability::kSyncLater);
  if (!status.ok()) return status.within("Failed to read file " + item.path);
  *source =
      new FileSource(out.path(), compressedSize, item.size, crc, readFailure);
  *field = segmentFieldData(table);
  return Status();
}

// Adds `item` to the archive with the time, the attributes and the
// compression that every entry gets; files are read only in zip_close,
// except those segmented, which are deflated here.
Status addItem(zip_t* archive, const Item& item, std::time_t time,
               Progress* progress, std::string* readFailure,
               const SegmentLayout& layout, const std::string& scratchTarget,
               std::vector<std::unique_ptr<TempFile>>* scratch) {
  zip_int64_t index;
  std::string field;
  if (item.isFolder) {
    index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    FileSource* state = nullptr;
    if (item.size > layout.above) {
      Status status = segmentItem(item, layout, scratchTarget, progress,
                                  scratch, readFailure, &state, &field);
      if (!status.ok()) return status;
    } else {
      state = new FileSource(item.path, item.size, progress, readFailure);
    }
    zip_source_t* source = zip_source_function(archive, readFileSource, state);
    if (!source) delete state;
    index = source ? zip_file_add(archive, item.name.c_str(), source,
                                  ZIP_FL_ENC_UTF_8)
                   : -1;
    if (source && index < 0) zip_source_free(source);
  }
  bool ok = index >= 0;
  if (ok && !item.isFolder)
    ok = zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                  ZIP_CM_DEFLATE, kDeflateLevel) == 0;
  if (ok)
    ok = zip_file_set_external_attributes(
             archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
             recordedAttributes(item.name, item.isFolder, item.mode)) == 0;
  if (ok)
    ok = zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), time,
                            0) == 0;
  if (ok && !field.empty())
    ok = zip_file_extra_field_set(
             archive, static_cast<zip_uint64_t>(index), kSegmentFieldId,
             ZIP_EXTRA_FIELD_NEW,
             reinterpret_cast<const zip_uint8_t*>(field.data()),
             static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL) == 0;
  if (!ok)
    return Status::failed("Failed to add " + item.path +
                          " to the archive: " + zip_strerror(archive));
  return Status();
}

// Signs the archive that libzip wrote to `path` (with room kept for the
// signature in its comment) when there is a key, and puts it on stable
// storage: libzip does not itself.
Status finishWrittenFile(const std::string& path, const SecretKey* key,
                         const std::string& version) {
  FileHandle file;
  Status status = openFile(path, "r+b", &file);
  if (status.ok() && key) status = signArchiveFile(file.get(), *key, version);
  if (status.ok()) status = syncFile(file.get());
  if (status.ok() && fclose(file.release()) != 0)
    status = Status::failed(lastErrorText());
  return status;
}

// Writes the top folder and `items` into a new archive at the
// temporary file `temp`, complete and on disk. *archiveSize is its size.
Status writeArchive(const Item& topItem, const std::vector<Item>& items,
                    std::uint64_t bytes, const std::string& archivePath,
                    const std::string& temp, const std::string& version,
                    const SecretKey* key, std::ostream& progressOut,
                    const SegmentLayout& layout, std::uint64_t* archiveSize) {
  const std::string failed = "Failed to write archive " + archivePath + ": ";
  // libzip turns the time into DOS time with the local time zone: a fixed
  // local time comes out the same wherever the archive is made.
  const std::time_t time = archiveTime();
  if (time == static_cast<std::time_t>(-1))
    return Status::failed(failed +
                          "the local time zone has no 2000-01-01 00:00:00");
  // Declared before the archive, whose sources point to them.
  Progress progress(progressOut, bytes);
  std::string readFailure;
  std::vector<std::unique_ptr<TempFile>> scratch;  // segmented files
  int code = 0;
  Archive archive(zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code),
                  &zip_discard);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Status status = Status::failed(failed + zip_error_strerror(&error));
    zip_error_fini(&error);
    return status;
  }
  Status status = addItem(archive.get(), topItem, time, &progress, &readFailure,
                          layout, temp, &scratch);
  for (size_t i = 0; status.ok() && i < items.size(); ++i)
    status = addItem(archive.get(), items[i], time, &progress, &readFailure,
                     layout, temp, &scratch);
  if (!status.ok()) return status;
  // The signature covers every byte before the comment, the comment's
  // length included: its place is kept with blanks of its final length.
  const std::string placeholder(key ? signatureCommentLength(version) : 0, ' ');
  if (key && zip_set_archive_comment(
                 archive.get(), placeholder.data(),
                 static_cast<zip_uint16_t>(placeholder.size())) != 0)
    return Status::failed(failed + zip_strerror(archive.get()));

  // libzip writes to a name of its own beside `temp` and renames it to
  // `temp` when complete; on failure it removes it.
  const bool closed = zip_close(archive.get()) == 0;
  progress.finish();
  if (!closed)
    return Status::failed(!readFailure.empty()
                              ? readFailure
                              : failed + zip_strerror(archive.get()));
  archive.release();  // zip_close freed it
  FileInfo info;
  status = finishWrittenFile(temp, key, version);
  if (status.ok()) status = fileInfo(temp, &info);
  if (!status.ok()) return Status::failed(failed + status.text());
  *archiveSize = info.size;
  return Status();
}

// Removes what an earlier Publish that was killed left in `output`: its
// temporary files and those libzip named after them.
void removeLeftovers(const std::string& output) {
  std::vector<DirectoryEntry> entries;
  if (!listDirectory(output, &entries).ok()) return;
  for (const DirectoryEntry& entry : entries)
    if (!entry.isFolder && isOwnFileName(entry.name, "tmp", true))
      (void)removeFile(output + "/" + entry.name);
}

}  // namespace

std::time_t archiveTime() {
  std::tm local = {};
  local.tm_year = 2000 - 1900;
  local.tm_mday = 1;
  local.tm_isdst = -1;  // whatever the zone says for that day
  return std::mktime(&local);
}

Status makeReleaseKey(const std::string& keyPath, std::ostream& out) {
  const std::string publicPath = keyPath + ".pub";
  FileInfo info;
  for (const std::string& path : {keyPath, publicPath}) {
    Status status = fileInfo(path, &info);
    if (!status.ok()) return status.within("Failed to read " + path);
    if (info.kind != FileKind::kMissing)
      return Status::refused("Cannot make a key: " + path +
                             " is there already");
  }
  SecretKey key;
  Status status = SecretKey::generate(&key);
  if (!status.ok()) return status.within("Failed to make a key");
  // Created for its owner alone, exclusively: never over another key.
  FileHandle file;
  const std::string secret = key.fileText();
  status = createNewFile(keyPath, 0600, &file);
  if (status.ok() &&
      fwrite(secret.data(), 1, secret.size(), file.get()) != secret.size())
    status = Status::failed(lastErrorText());
  if (status.ok()) status = syncFile(file.get());
  if (status.ok() && fclose(file.release()) != 0)
    status = Status::failed(lastErrorText());
  if (!status.ok()) {
    file.reset();
    (void)removeFile(keyPath);
    return status.within("Failed to write file " + keyPath);
  }
  status = replaceFileContents(publicPath, publicKeyFileText(key.publicKey()));
  if (!status.ok()) return status.within("Failed to write file " + publicPath);
  out << "Wrote secret key " << keyPath << " (keep it private)\n"
      << "Wrote public key " << publicPath << "\n"
      << "Key " << key.publicKey().id()
      << "; build launchers that trust it with\n"
      << "  -DLAUNCHER_RELEASE_KEYS=" << key.publicKey().text() << std::endl;
  return Status();
}

Status readReleaseKey(const std::string& keyPath, SecretKey* key) {
  const std::string refusedKey = "Cannot sign with " + keyPath;
  FileInfo info;
  Status status = fileInfo(keyPath, &info);
  if (!status.ok()) return status.within("Failed to read " + keyPath);
  if (info.kind == FileKind::kMissing)
    return Status::refused(refusedKey + ": there is no such file");
  if (info.kind != FileKind::kFile)
    return Status::refused(refusedKey + ": it is not a file");
  if (hasUnixPermissions() && (info.mode & 0077) != 0)
    return Status::refused(refusedKey +
                           ": others than its owner may read it (chmod 600)");
  FileHandle file;
  status = openFile(keyPath, "rb", &file);
  if (!status.ok()) return status.within("Failed to read " + keyPath);
  char buffer[256];
  const size_t n = fread(buffer, 1, sizeof buffer, file.get());
  if (ferror(file.get()))
    return Status::failed(lastErrorText()).within("Failed to read " + keyPath);
  status = SecretKey::parseFile(std::string(buffer, n), key);
  sodium_memzero(buffer, sizeof buffer);
  if (!status.ok()) return Status::refused(refusedKey + ": " + status.text());
  return Status();
}

Status publishRelease(const std::string& clientDir, const std::string& version,
                      const std::string& outputDir, const SecretKey* key,
                      std::ostream& out, std::ostream& progress,
                      const SegmentLayout& layout) {
  Status status = checkReleaseVersion(version);
  if (!status.ok()) return Status::refused(refused(status.text()));

  // Everything that can be refused is, before anything is written.
  FileInfo info;
  status = folderInfo(clientDir, &info);
  if (!status.ok()) return status;
  if (info.kind == FileKind::kMissing)
    return Status::refused(refused("no folder " + clientDir));
  if (info.kind != FileKind::kFolder)
    return Status::refused(refused(clientDir + " is not a folder"));
  Item top;
  top.name = kTopFolderName;
  top.path = withoutFinalSlashes(clientDir);
  top.isFolder = true;
  top.mode = info.mode;
  std::vector<Item> items;
  status = collect(top.path, top.name, &items);
  if (!status.ok()) return status;
  const bool hasProgram =
      std::any_of(items.begin(), items.end(), [&top](const Item& item) {
        return !item.isFolder && item.name == top.name + kClientProgramName;
      });
  if (!hasProgram)
    return Status::refused(
        refused(clientDir + " holds no file " + kClientProgramName));

  std::string clientPath, outputPath;
  status = absolutePath(clientDir, &clientPath);
  if (!status.ok()) return status.within("Failed to resolve " + clientDir);
  status = absolutePath(outputDir, &outputPath);
  if (!status.ok()) return status.within("Failed to resolve " + outputDir);
  const std::string inside =
      clientPath.back() == '/' ? clientPath : clientPath + "/";
  if (outputPath == clientPath)
    return Status::refused(
        refused("the output folder " + outputDir + " is the client folder"));
  if (outputPath.compare(0, inside.size(), inside) == 0)
    return Status::refused(refused("the output folder " + outputDir +
                                   " is inside the client folder " +
                                   clientDir));
  FileInfo outputInfo;
  status = folderInfo(outputDir, &outputInfo);
  if (!status.ok()) return status;
  if (outputInfo.kind != FileKind::kMissing &&
      outputInfo.kind != FileKind::kFolder)
    return Status::refused(refused(outputDir + " is not a folder"));

  if (outputInfo.kind == FileKind::kMissing) {
    status = createDirectory(outputDir);
    if (!status.ok())
      return status.within("Failed to create folder " + outputDir);
  }
  const std::string output = withoutFinalSlashes(outputDir);
  removeLeftovers(output);
  const std::string archivePath = output + "/" + kArchiveFileName;
  const std::string versionPath = output + "/" + kVersionFileName;
  const std::string archiveFailed = "Failed to write file " + archivePath;
  const std::string versionFailed = "Failed to write file " + versionPath;
  std::uint64_t files = 0, bytes = 0;
  for (const Item& item : items) {
    files += item.isFolder ? 0 : 1;
    bytes += item.size;
  }

  // Both files are complete and on disk under temporary names before either
  // is renamed; the archive is renamed first, so that a server serving the
  // folder meanwhile never offers the new version with the old archive.
  // libzip writes the archive itself; writeArchive syncs it.
  TempFile archiveFile;
  std::uint64_t archiveSize = 0;
  status = archiveFile.create(archivePath);
  if (status.ok()) status = archiveFile.finish(Durability::kSyncLater);
  if (!status.ok()) return status.within(archiveFailed);
  status = writeArchive(top, items, bytes, archivePath, archiveFile.path(),
                        version, key, progress, layout, &archiveSize);
  if (!status.ok()) return status;
  TempFile versionFile;
  const std::string text = version + "\n";
  status = versionFile.create(versionPath);
  if (status.ok() &&
      fwrite(text.data(), 1, text.size(), versionFile.file()) != text.size())
    status = Status::failed(lastErrorText());
  if (status.ok()) status = versionFile.finish(Durability::kSyncNow);
  if (!status.ok()) return status.within(versionFailed);
  status = archiveFile.commit();
  if (!status.ok()) return status.within(archiveFailed);
  status = versionFile.commit();
  if (!status.ok())
    return Status::failed(versionFailed + ": " + status.text() + "; " +
                          archivePath + " is already the new one");

  out << "Release " << version << ": " << count(files, "file") << " and "
      << count(items.size() - files, "folder") << ", " << count(bytes, "byte")
      << ", compressed to " << count(archiveSize, "byte") << "\n";
  if (key) out << "Signed with key " << key->publicKey().id() << "\n";
  out << "Wrote " << archivePath << "\n"
      << "Wrote " << versionPath << std::endl;
  return Status();
}

}  // namespace launcher
