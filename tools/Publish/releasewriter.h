// Writing a release archive with libzip: its folders and files as entries
// in the order given, each with the archive's fixed time (publish.h:
// archiveTime), Unix attributes and Deflate, the large files deflated in
// segments (segments.h) with a field in the entry's record that points at
// its table, the entry of the tables last, the central directory, and, for
// a signed release, the comment reserved for the signature and then the
// signature itself (signature.h). A fresh release is one such archive; an
// appended one (append.h) takes its new entries from one.
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "content.h"
#include "files.h"
#include "segments.h"
#include "signature.h"
#include "status.h"

namespace launcher {

// Signs the finished archive at `path` as `number` of `version` with `key`
// (when there is one) in the comment reserved for it, and puts it on stable
// storage.
Status signAndSyncFile(const std::string& path, const SecretKey* key,
                       const std::string& version, std::uint64_t number);

// The archive of `entries` of one release, written to a temporary file beside
// `path` and moved over it by commit(). Its sources point into the writer,
// which therefore stays where it was made. The release must outlive it.
//
// The entry of the release's mirrors (kMirrorsEntryName, stored) comes after
// `entries` when the release lists them, and the entry of the segment
// tables (kSegmentTablesName, stored) after that whenever it holds a table: the
// tables of the entries it writes, after `tablesBefore`, the rows of tables
// that the archive's directory will point at too (an appended release's
// unchanged entries; none for a fresh one). A segmented entry's field points at
// its table's place in it.
class ReleaseWriter {
 public:
  ReleaseWriter(const Release& release, std::vector<const Item*> entries,
                std::string path, const SecretKey* key, std::uint64_t number,
                const SegmentLayout& layout, std::ostream& progress,
                const std::string& tablesBefore = std::string());
  ~ReleaseWriter();
  ReleaseWriter(const ReleaseWriter&) = delete;
  ReleaseWriter& operator=(const ReleaseWriter&) = delete;

  // Writes the entries into the temporary file, signed when there is a key,
  // complete and on stable storage. Fails with the operator's message; the
  // temporary file is removed when the writer goes.
  Status write();
  // Moves the written archive over `path`.
  Status commit() {
    return file_.commit().within("Failed to write file " + path_);
  }

  const std::string& path() const { return path_; }
  // The temporary file it was written to, until commit().
  const std::string& writtenPath() const { return file_.path(); }
  // The written archive's size in bytes.
  std::uint64_t size() const { return size_; }
  // Whether it holds the entry of the mirrors, after `entries`, and the
  // entry of the segment tables, last.
  bool wroteMirrorList() const { return wroteMirrors_; }
  bool wroteSegmentTables() const { return wroteTables_; }

 private:
  class Progress;     // the compressing line
  struct FileSource;  // a file that libzip reads, opened only then
  using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

  // libzip's source callback, over a FileSource.
  static zip_int64_t readFileSource(void* state, void* data,
                                    zip_uint64_t length,
                                    zip_source_cmd_t command);
  Status create();
  Status add(const Item& item);
  Status addSegmentTables();
  Status addStored(const std::string& name, const std::string& bytes);
  Status addMirrorList();
  Status segment(const Item& item, std::unique_ptr<FileSource>* source,
                 std::string* field);
  zip_int64_t addFile(const std::string& name,
                      std::unique_ptr<FileSource> source);
  bool setEntry(zip_uint64_t index, const Item& item, const std::string& field);
  Status finish();
  Status signAndSync();
  Status libzipFailure() const {
    return Status::failed(failed_ + zip_strerror(archive_.get()));
  }

  const Release& release_;
  const std::vector<const Item*> entries_;
  const std::string path_;
  const std::string failed_;
  const SecretKey* const key_;
  const std::uint64_t number_;
  const SegmentLayout layout_;
  std::time_t time_ = 0;
  std::uint64_t size_ = 0;
  TempFile file_;
  std::unique_ptr<Progress> progress_;
  std::string readFailure_;  // the first file that could not be read
  std::vector<std::unique_ptr<TempFile>> scratch_;  // segmented files
  // The data of the entry of the segment tables, which libzip reads in
  // zip_close.
  std::string tables_;
  bool wroteTables_ = false;
  bool wroteMirrors_ = false;
  // Last, so that it goes first: its sources point to the members above.
  Archive archive_{nullptr, &zip_discard};
};

}  // namespace launcher
