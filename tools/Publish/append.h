// Appending a release to the one before it: the previous archive's bytes
// kept as they are, the entries that are new or changed after them, then a
// central directory that points at the unchanged entries where they already
// lie, and the end records. Any ZIP reader takes the last end record, so the
// archive reads as the new release; a launcher that keeps the previous
// archive finds it is the new one's first bytes.
//
// This file holds the appending: reading and checking the previous release,
// telling whether one of its entries is what Publish writes now, the
// records of the appended archive, and AppendWriter, which writes it.
// publish.cpp decides when to append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "content.h"
#include "files.h"
#include "platform.h"
#include "segments.h"
#include "signature.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

class ReleaseWriter;

// The signed release already in the output folder.
struct PreviousArchive {
  std::string path;
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  std::string directory;             // its central directory's bytes
  std::vector<std::size_t> records;  // where each entry's record starts there
  std::map<std::string, std::size_t> byName;  // entry indexes
};

// Reads the archive at `path` into *previous when it is a release whose
// signature (v2) verifies with `key` and all of whose entries lie below the
// folder `top` ("client/") or the reserved folder of launchers
// ("launcher/", release.h), its entries apart and before its directory
// (checkEntriesBeforeDirectory), with its segment tables (none when they
// cannot be read: its segmented entries are then written anew). False when
// there is none or it is not such a release: Publish then writes a fresh
// archive, as it would without one.
bool readPreviousArchive(const std::string& path, const PublicKey& key,
                         const std::string& top, PreviousArchive* previous);

// What Publish records for one folder or file now.
struct WantedEntry {
  std::string name;  // in the archive; a folder's ends in "/"
  std::string path;  // on disk
  bool isFolder = false;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;  // the external attributes (Unix)
  bool segmented = false;        // a file Publish writes in segments
};

// Whether the previous archive's entry `entry` can stand for `wanted` in the
// new release as it is, its local header and data where they lie: its record
// says what Publish records for `wanted` (the name, the Unix attributes, the
// archive's fixed time, the size, a segment table of version 2 or none, no
// other extra field but Zip64, no comment, no encryption or data
// descriptor), its local header carries the same name, and its data
// decompresses to exactly the bytes of the file now; for a segmented one,
// its table holds the segments that `layout` cuts the file into, with their
// CRC-32s and ids. Fails with the path and the OS's text when a file cannot
// be read.
Status isUnchanged(const PreviousArchive& previous, std::size_t entry,
                   const WantedEntry& wanted, const SegmentLayout& layout,
                   bool* unchanged);

// The length of entry `entry`'s local header and data in `archive`, open as
// `file` of `fileSize` bytes: the bytes of the archive it uses.
Status entryLength(FILE* file, std::uint64_t fileSize,
                   const ArchiveEntry& entry, std::uint64_t* length);

// The central directory record `record` (one, whole, as read from a
// directory) pointing at a local header at `offset`: its offset field, or
// its Zip64 field's, made to hold it, the Zip64 field added or extended
// when the offset needs one.
std::string recordWithOffset(std::string record, std::uint64_t offset);

// The bytes of a record of entry `entry` in `directory`, whose records
// start at `records`.
std::string recordAt(const std::string& directory,
                     const std::vector<std::size_t>& records,
                     std::size_t entry);

// Where each record of a central directory starts; false when the records
// do not fill it exactly.
bool recordStarts(const std::string& directory, std::size_t entries,
                  std::vector<std::size_t>* starts);

// The end records after a central directory of `entries` records and
// `directorySize` bytes at `directoryOffset`, up to the comment, whose
// length they give as `commentSize`: the end record, with a Zip64 end
// record and its locator before it when a value does not fit it.
std::string endRecords(std::uint64_t entries, std::uint64_t directoryOffset,
                       std::uint64_t directorySize, std::uint16_t commentSize);

// The release appended to the previous signed archive, in a temporary file
// beside it: the entries that are new or changed are written by a
// ReleaseWriter to a scratch archive of their own, with a new entry of the
// segment tables after them (the unchanged entries' tables first, then the
// new ones), whose local headers and data then follow the previous
// archive's bytes, with a directory of every entry after them: the
// unchanged entries' records pointing at their tables in the new entry of
// the tables, its own record last. The release and *previous must outlive
// it.
class AppendWriter {
 public:
  AppendWriter(const Release& release, PreviousArchive* previous,
               std::string path, const SecretKey* key, std::uint64_t number,
               const SegmentLayout& layout, std::ostream& progress);
  ~AppendWriter();
  AppendWriter(const AppendWriter&) = delete;
  AppendWriter& operator=(const AppendWriter&) = delete;

  // Tells the unchanged entries from the others, writes those to the scratch
  // archive and works out the appended archive's directory and end, so that
  // size() and unreferenced() are known before it is written.
  Status prepare();
  // Writes the appended archive, signed, complete and on stable storage,
  // and closes the previous one (Windows renames nothing over an open file).
  Status write();
  // Moves the written archive over `path`.
  Status commit() {
    return file_.commit().within("Failed to write file " + path_);
  }

  const std::string& path() const { return path_; }
  // The temporary file it was written to, until commit().
  const std::string& writtenPath() const { return file_.path(); }
  // The appended archive's size, and the bytes of it that no entry of its
  // directory, the directory or its end records use.
  std::uint64_t size() const { return size_; }
  std::uint64_t unreferenced() const { return size_ - referenced_; }
  // The entries written anew, and the bytes after the previous archive.
  std::uint64_t written() const { return changed_.size(); }
  std::uint64_t added() const { return size_ - previous_->size; }

 private:
  Status sortEntries();
  Status readScratch(ArchiveIndex* index);
  Status compose(const ArchiveIndex& scratch);

  const Release& release_;
  PreviousArchive* const previous_;
  const std::string path_;
  const std::string failed_;
  const SecretKey* const key_;
  const std::uint64_t number_;
  const SegmentLayout layout_;
  std::ostream& progressOut_;
  // For each entry in archive order, the previous entry it reuses, or
  // kNotReused; and for a segmented one, where its table lies in the new
  // entry of the tables.
  static constexpr std::size_t kNotReused = static_cast<std::size_t>(-1);
  std::vector<std::size_t> reused_;
  std::vector<std::uint64_t> reusedTableAt_;
  std::string reusedRows_;            // their tables, in archive order
  std::vector<const Item*> changed_;  // in archive order
  std::unique_ptr<ReleaseWriter> scratch_;
  FileHandle scratchFile_;
  std::uint64_t scratchSize_ = 0;
  std::uint64_t scratchBytes_ = 0;  // its local headers and data
  std::string tail_;  // the directory, the end records, the comment's place
  std::uint64_t size_ = 0, referenced_ = 0;
  TempFile file_;
};

}  // namespace launcher
