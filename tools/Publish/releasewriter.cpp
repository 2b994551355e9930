#include "releasewriter.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform.h"
#include "progress.h"
#include "publish.h"
#include "release.h"

namespace launcher {
namespace {

// zlib's own default. libzip's, the best compression, takes about four times
// as long for about 1% less.
constexpr zip_uint32_t kDeflateLevel = 6;

std::uint64_t bytesOf(const std::vector<const Item*>& entries) {
  std::uint64_t sum = 0;
  for (const Item* item : entries) sum += item->size;
  return sum;
}

}  // namespace

// "\rCompressing: N%" on `out`, redrawn as the files are read, when they
// are large enough to take a while.
class ReleaseWriter::Progress {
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
struct ReleaseWriter::FileSource {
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

zip_int64_t ReleaseWriter::readFileSource(void* state, void* data,
                                          zip_uint64_t length,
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

// Signs the finished archive at `path` as `number` of `version` with `key`
// (when there is one) in the comment reserved for it, and puts it on stable
// storage.
Status signAndSyncFile(const std::string& path, const SecretKey* key,
                       const std::string& version, std::uint64_t number) {
  FileHandle file;
  Status status = openFile(path, "r+b", &file);
  if (status.ok() && key)
    status = signArchiveFile(file.get(), *key, version, number);
  if (status.ok()) status = syncFile(file.get());
  if (status.ok() && fclose(file.release()) != 0)
    status = Status::failed(lastErrorText());
  return status;
}

ReleaseWriter::ReleaseWriter(const Release& release,
                             std::vector<const Item*> entries, std::string path,
                             const SecretKey* key, std::uint64_t number,
                             const SegmentLayout& layout,
                             std::ostream& progress,
                             const std::string& tablesBefore)
    : release_(release),
      entries_(std::move(entries)),
      path_(std::move(path)),
      failed_("Failed to write archive " + path_ + ": "),
      key_(key),
      number_(number),
      layout_(layout),
      progress_(std::make_unique<Progress>(progress, bytesOf(entries_))),
      tables_(std::string(kSegmentTablesHeader) + tablesBefore) {}

ReleaseWriter::~ReleaseWriter() = default;

Status ReleaseWriter::write() {
  Status status = create();
  for (size_t i = 0; status.ok() && i < entries_.size(); ++i)
    status = add(*entries_[i]);
  if (status.ok() && !release_.mirrors.empty()) status = addMirrorList();
  if (status.ok() && tables_.size() > kSegmentTablesHeaderSize)
    status = addSegmentTables();
  if (status.ok()) status = finish();
  return status;
}

// libzip writes the archive itself, in zip_close, and does not sync it:
// finish() does, so the empty file is only closed here.
Status ReleaseWriter::create() {
  Status status = file_.create(path_);
  if (status.ok()) status = file_.finish(Durability::kSyncLater);
  if (!status.ok()) return status.within("Failed to write file " + path_);
  // libzip turns the time into DOS time with the local time zone: a fixed
  // local time comes out the same wherever the archive is made.
  time_ = archiveTime();
  if (time_ == static_cast<std::time_t>(-1))
    return Status::failed(failed_ +
                          "the local time zone has no 2000-01-01 00:00:00");
  int code = 0;
  archive_.reset(
      zip_open(file_.path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive_) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    status = Status::failed(failed_ + zip_error_strerror(&error));
    zip_error_fini(&error);
  }
  return status;
}

// Every entry gets the same time, attributes and compression. Files are
// read only in zip_close, except those segmented, which are deflated here.
Status ReleaseWriter::add(const Item& item) {
  zip_int64_t index;
  std::string field;  // a segmented file's table
  if (item.isFolder) {
    index = zip_dir_add(archive_.get(), item.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    std::unique_ptr<FileSource> source;
    if (item.size > layout_.above) {
      Status status = segment(item, &source, &field);
      if (!status.ok()) return status;
    } else {
      source = std::make_unique<FileSource>(item.path, item.size,
                                            progress_.get(), &readFailure_);
    }
    index = addFile(item.name, std::move(source));
  }
  if (index < 0 || !setEntry(static_cast<zip_uint64_t>(index), item, field))
    return Status::failed("Failed to add " + item.path +
                          " to the archive: " + zip_strerror(archive_.get()));
  return Status();
}

// A stored entry of `bytes`, which must outlive the archive, named `name`.
Status ReleaseWriter::addStored(const std::string& name,
                                const std::string& bytes) {
  Item item;
  item.name = name;
  item.size = bytes.size();
  item.mode = 0644;
  zip_source_t* source =
      zip_source_buffer(archive_.get(), bytes.data(), bytes.size(), 0);
  zip_int64_t index = -1;
  if (source) {
    index = zip_file_add(archive_.get(), item.name.c_str(), source,
                         ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(source);
  }
  if (index < 0 || !setEntry(static_cast<zip_uint64_t>(index), item, "") ||
      zip_set_file_compression(archive_.get(), static_cast<zip_uint64_t>(index),
                               ZIP_CM_STORE, 0) != 0)
    return libzipFailure();
  return Status();
}

// The entry of the mirrors, stored: a line, read as it is by the launcher.
Status ReleaseWriter::addMirrorList() {
  Status status = addStored(kMirrorsEntryName, release_.mirrors);
  wroteMirrors_ = status.ok();
  return status;
}

// The entry of the segment tables, stored: it is small, and read as it is
// by the launcher's own reader.
Status ReleaseWriter::addSegmentTables() {
  Status status = addStored(kSegmentTablesName, tables_);
  wroteTables_ = status.ok();
  return status;
}

// Deflates the file of `item` in segments (segments.h) into a scratch file
// beside the archive, kept until the archive is written; *source reads it
// back as it is, and *field points at its table, appended to the tables.
Status ReleaseWriter::segment(const Item& item,
                              std::unique_ptr<FileSource>* source,
                              std::string* field) {
  FileHandle in;
  Status status = openFile(item.path, "rb", &in);
  if (!status.ok()) return status.within("Failed to read file " + item.path);
  scratch_.push_back(std::make_unique<TempFile>());
  TempFile& out = *scratch_.back();
  status = out.create(file_.path());
  SegmentTable table;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  if (status.ok())
    status = deflateSegmented(in.get(), item.size, out.file(), layout_,
                              static_cast<int>(kDeflateLevel), &table, &crc,
                              &compressedSize,
                              [this](std::uint64_t n) { progress_->add(n); });
  // Only read back before it is removed: the archive made of it is synced.
  if (status.ok()) status = out.finish(Durability::kSyncLater);
  if (!status.ok()) return status.within("Failed to read file " + item.path);
  *source = std::make_unique<FileSource>(out.path(), compressedSize, item.size,
                                         crc, &readFailure_);
  *field = segmentPointerData(
      tables_.size(), static_cast<std::uint32_t>(table.segments.size()));
  appendSegmentRows(table, &tables_);
  return Status();
}

// The entry's index, or -1 when libzip refused it.
zip_int64_t ReleaseWriter::addFile(const std::string& name,
                                   std::unique_ptr<FileSource> source) {
  zip_source_t* zipSource =
      zip_source_function(archive_.get(), readFileSource, source.get());
  if (!zipSource) return -1;
  source.release();  // deleted by the source's ZIP_SOURCE_FREE
  const zip_int64_t index =
      zip_file_add(archive_.get(), name.c_str(), zipSource, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(zipSource);
  return index;
}

bool ReleaseWriter::setEntry(zip_uint64_t index, const Item& item,
                             const std::string& field) {
  zip_t* archive = archive_.get();
  if (!item.isFolder && zip_set_file_compression(archive, index, ZIP_CM_DEFLATE,
                                                 kDeflateLevel) != 0)
    return false;
  if (zip_file_set_external_attributes(
          archive, index, 0, ZIP_OPSYS_UNIX,
          recordedAttributes(item.name, item.isFolder, item.mode)) != 0 ||
      zip_file_set_mtime(archive, index, time_, 0) != 0)
    return false;
  return field.empty() ||
         zip_file_extra_field_set(
             archive, index, kSegmentFieldId, ZIP_EXTRA_FIELD_NEW,
             reinterpret_cast<const zip_uint8_t*>(field.data()),
             static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL) == 0;
}

Status ReleaseWriter::finish() {
  // The signature covers every byte before the comment, the comment's
  // length included: its place is kept with blanks of its final length.
  if (key_) {
    const std::string blanks(signatureCommentLength(release_.version, number_),
                             ' ');
    if (zip_set_archive_comment(archive_.get(), blanks.data(),
                                static_cast<zip_uint16_t>(blanks.size())) != 0)
      return libzipFailure();
  }
  // libzip writes to a name of its own beside the temporary file and renames
  // it over that when complete; on failure it removes it.
  const bool closed = zip_close(archive_.get()) == 0;
  progress_->finish();
  if (!closed)
    return readFailure_.empty() ? libzipFailure()
                                : Status::failed(readFailure_);
  archive_.release();  // zip_close freed it
  FileInfo info;
  Status status = signAndSync();
  if (status.ok()) status = fileInfo(file_.path(), &info);
  if (!status.ok()) return Status::failed(failed_ + status.text());
  size_ = info.size;
  scratch_.clear();
  return Status();
}

// Signs the archive in the comment that finish() kept for it, and puts it
// on stable storage: libzip does not.
Status ReleaseWriter::signAndSync() {
  return signAndSyncFile(file_.path(), key_, release_.version, number_);
}

}  // namespace launcher
