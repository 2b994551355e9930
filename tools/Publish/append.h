// Appending a release to the one before it: the previous archive's bytes
// kept as they are, the entries that are new or changed after them, then a
// central directory that points at the unchanged entries where they already
// lie, and the end records. Any ZIP reader takes the last end record, so the
// archive reads as the new release; a launcher that keeps the previous
// archive finds it is the new one's first bytes.
//
// This file holds the byte-level work: reading and checking the previous
// release, telling whether one of its entries is what Publish writes now,
// and the records of the appended archive. publish.cpp decides when to
// append and writes the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform.h"
#include "signature.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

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
// (checkEntriesBeforeDirectory). False when there is none or it is not such
// a release: Publish then writes a fresh archive, as it would without one.
bool readPreviousArchive(const std::string& path, const PublicKey& key,
                         const std::string& top, PreviousArchive* previous);

// What Publish records for one folder or file now.
struct WantedEntry {
  std::string name;  // in the archive; a folder's ends in "/"
  std::string path;  // on disk
  bool isFolder = false;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;  // the external attributes (Unix)
  // For a file Publish writes in segments, their size; 0 for none.
  std::uint32_t segmentSize = 0;
};

// Whether the previous archive's entry `entry` can stand for `wanted` in the
// new release as it is, its local header and data where they lie: its record
// says what Publish records for `wanted` (the name, the Unix attributes, the
// archive's fixed time, the size, segments of the same size or none, no
// other extra field but Zip64, no comment, no encryption or data
// descriptor), its local header carries the same name, and its data
// decompresses to exactly the bytes of the file now. Fails with the path
// and the OS's text when a file cannot be read.
Status isUnchanged(const PreviousArchive& previous, std::size_t entry,
                   const WantedEntry& wanted, bool* unchanged);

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

}  // namespace launcher
