// The record of the installed files: for each file below the client folder
// that the launcher wrote or checked, the size and CRC-32 it was written or
// verified with, and what the file system said of it then (its size,
// modification time and, on POSIX, inode and device). Staging takes a file
// whose entry and stamp are still those recorded to hold the entry without
// reading it. Kept in kFileRecordName beside the record, replaced by the
// commit of an update with the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "change.h"
#include "files.h"
#include "platform.h"
#include "status.h"
#include "workingfolder.h"

namespace launcher {

// A file modified within this time before its stamp was taken could be
// modified again within the same tick of the file system's clock, unseen:
// its stamp is not trusted. The ticks are shorter: ext4 takes its times
// from a clock that moves every 1 to 10 ms, NTFS from the system time,
// which moves every 15.6 ms at the most. One whose time is whole seconds
// lies on a file system that keeps no finer times (FAT keeps two): then
// the coarse window instead.
constexpr std::int64_t kUntrustedWithin = 20 * 1000 * 1000;            // ns
constexpr std::int64_t kUntrustedWithinCoarse = 2000ll * 1000 * 1000;  // ns

// What the file system says of a file, to tell that it did not change.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // FileInfo::modified
  std::uint64_t inode = 0, device = 0;
  bool operator==(const FileStamp& other) const {
    return size == other.size && modified == other.modified &&
           inode == other.inode && device == other.device;
  }
};
FileStamp stampOf(const FileInfo& info);

// The stamp of the file at `path` as it is now, and whether it may be
// trusted: a clock reading taken before it lies kUntrustedWithin (or
// kUntrustedWithinCoarse) or more after the file's modification time.
// False, with nothing set, when the path is no regular file or cannot be
// looked at.
bool takeStamp(const std::string& path, FileStamp* stamp, bool* trusted);
// The rule that takeStamp applies, on its two readings.
bool trustedStamp(std::int64_t modified, std::int64_t clockBefore);

// The record itself: compact, its names in one block, sorted by name.
class FileRecord {
 public:
  struct File {
    std::uint32_t nameAt = 0, nameSize = 0;  // in the block of names
    std::uint32_t crc = 0;
    FileStamp stamp;
    bool trusted = false;
  };

  // Adds a file by its name below the client folder ("data/a.txt"). Once
  // all are added, sort() must be called before anything is looked up or
  // encoded.
  void add(std::string_view name, std::uint32_t crc, const FileStamp& stamp,
           bool trusted);
  // Room for that many files and bytes of names, added next.
  void reserve(std::size_t files, std::size_t nameBytes);
  // Sorts the files by name; of two of one name, the one added last stays.
  void sort();

  // The file of that name, or null.
  const File* find(std::string_view name) const;
  // The file of that name when the record lists it, trusted, as holding
  // `size` bytes of `crc`: it holds them as long as its stamp is the one
  // recorded. Null otherwise.
  const File* vouchedFile(std::string_view name, std::uint64_t size,
                          std::uint32_t crc) const;

  std::string_view name(const File& file) const {
    return std::string_view(names_).substr(file.nameAt, file.nameSize);
  }
  const std::vector<File>& files() const { return files_; }
  bool empty() const { return files_.empty(); }

 private:
  std::string names_;
  std::vector<File> files_;
};

// The record's bytes: the line "launcher-files-v1", the number of files
// (8 bytes), then per file, in name order, its name's length (4 bytes) and
// name, its size (8), CRC-32 (4), modification time (8), inode (8), device
// (8) and whether it is trusted (1 byte, 0 or 1), and last the CRC-32 of
// all that came before (4). Integers are little-endian (coding.h).
std::string encodeFileRecord(const FileRecord& record);
// Reads what encodeFileRecord wrote, strictly: false for anything else (a
// damaged, truncated or unknown file), leaving *record unchanged.
bool decodeFileRecord(std::string_view bytes, FileRecord* record);

// The record at `path`. False when it is missing, cannot be read or is
// damaged: then every file is read, as without a record, and the update's
// commit writes it anew.
bool readFileRecord(const std::string& path, FileRecord* record);

// Writes a record, as encodeFileRecord encodes it, under a temporary name
// beside its path, a file at a time, without holding it in memory (the
// record of 20,000 files takes a megabyte or so). staged() hands it on to
// be replaced with the rest of an update.
class FileRecordWriter {
 public:
  // Begins the record of `files` files beside `path`.
  Status create(const std::string& path, std::uint64_t files);
  // Adds the next file; names must come in strictly ascending order.
  void add(std::string_view name, std::uint32_t crc, const FileStamp& stamp,
           bool trusted);
  // Ends the file (to be synced with the staged files) and adds to `staged`
  // the change that moves it into place, so that it changes exactly when
  // the record of the version does. Fails with the operation, path and
  // reason, when a write failed too.
  Status staged(StagedRelease* staged);

 private:
  void flush();

  std::string path_;
  TempFile file_;
  std::string buffer_;
  std::uint32_t crc_ = 0;
  std::uint64_t left_ = 0;  // files still to add
  Status status_;
};

// The same for a record made in memory.
Status stageFileRecord(const FileRecord& record, const std::string& path,
                       StagedRelease* staged);

}  // namespace launcher
