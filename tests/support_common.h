// The portable part of the test support, for the Linux and the Windows test
// programs alike: real folders, real files and real archives. Paths are
// UTF-8 strings on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A folder's files, or the files a test expects there: relative path (with
// "/" between folders) -> content.
using Tree = std::map<std::string, std::string>;

// Fixtures that cannot do their work throw: the test then fails at once,
// with the reason, instead of going on against a broken setup.
[[noreturn]] void fixtureFailed(const std::string& what);

// A new folder below the system's temporary folder, removed with all it holds
// when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes `dir` the working folder until the object goes.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir);
  ~ScopedWorkingDir();

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> listDir(const std::string& dir);
// Every regular file below `dir`; empty when there is no `dir`.
Tree readTree(const std::string& dir);
// The names whose files differ between two trees, as "unexpected NAME" (in
// `actual` alone), "different NAME" and "missing NAME" (in `expected`
// alone), by name with the missing ones last: empty when the trees are
// equal. A short message where the trees themselves hold megabytes.
std::vector<std::string> differences(const Tree& actual, const Tree& expected);
// The NUL-terminated fields of `bytes`, such as the record the sample client
// writes; what follows the last NUL is left out.
std::vector<std::string> nulFields(const std::string& bytes);

// One entry of an archive that a test builds. A name ending in "/" is a
// folder. `mode` is the Unix permission bits to record, 0 for none.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0;
  // When not 0, the entry holds this many bytes of generatedBytes() instead
  // of `data`, made as libzip asks for them: entries of any size.
  std::uint64_t generatedSize = 0;
  // Kept uncompressed, whatever the archive's other entries are.
  bool store = false;
};

// Bytes [offset, offset + size) of an endless text that compresses very
// well but is different in every 4 KiB block.
std::string generatedBytes(std::uint64_t offset, std::size_t size);
// Whether the file at `path` holds exactly the first `size` bytes of that
// text; read in pieces, never whole.
bool holdsGeneratedBytes(const std::string& path, std::uint64_t size);
// Writes a ZIP archive with libzip; entries keep their order, and all bear
// one fixed time, so that the same entries give the same bytes. `store`
// keeps the data uncompressed, so a test can find and damage it.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries,
              bool store = false);
// Like writeZip, but libzip is not told how large the entries are, so it
// gives every local header a Zip64 extra field, in case one is 4 GB or more.
void writeZip64(const std::string& path, const std::vector<ZipEntry>& entries);
// Appends a Zip64 end record for one disk (`count` entries, the central
// directory of `directorySize` bytes at `directoryOffset`) and its locator
// to the archive's bytes in *out, where the end record is to follow.
void appendZip64End(std::string* out, std::uint64_t count,
                    std::uint64_t directorySize, std::uint64_t directoryOffset);
// Where the first entry called `name` lies in the bytes of an archive
// without Zip64 end records: the offsets of its central directory record, of
// its local header and of its data. Fails the fixture when there is no such
// entry or a header is missing or cut short.
struct ZipEntryPlace {
  std::size_t central = 0;
  std::size_t local = 0;
  std::size_t data = 0;
};
ZipEntryPlace findZipEntry(const std::string& bytes, const std::string& name);
// The release `fresh` (an archive without Zip64 end records) appended to
// the archive `previous`, as Publish appends: the bytes of `previous`
// unchanged, then the local headers and data of the entries of `fresh`
// that `previous` lacks alike (the same name, method, CRC-32 and sizes),
// then a central directory in `fresh`'s order whose records of the entries
// alike are those of `previous`, pointing into its bytes, then the end
// record.
std::string appendedZip(const std::string& previous, const std::string& fresh);
// Flips one byte of the first occurrence of `needle` in the file.
void corruptFile(const std::string& path, const std::string& needle);

// Archives that libzip would not write, made by rewriting what writeZip
// wrote: a field of one entry, changed alike in its local header and in its
// central directory record. Sizes only for entries without Zip64 fields.
enum class ZipField { kFlags, kMethod, kCrc, kCompressedSize, kSize };
void patchZipEntry(const std::string& path, const std::string& name,
                   ZipField field, std::uint32_t value);
// Gives the first entry called `name` the name `newName`, of the same length,
// in both its headers: a NUL byte inside a name, or a second entry of a name.
void renameZipEntry(const std::string& path, const std::string& name,
                    const std::string& newName);
// Encrypts the entry `name` of an archive with `method` (a ZIP_EM_ value).
void encryptZipEntry(const std::string& path, const std::string& name,
                     std::uint16_t method, const std::string& password);

// The segment tables of a release (segments.h) as a test changes them:
// `edit` changes the bytes of the archive at `path`, told where the data of
// its entry of the tables starts; that entry's CRC-32 is then made to match
// again in both its headers, so that the tables check and the launcher goes
// by what they say.
void editSegmentTables(
    const std::string& path,
    const std::function<void(std::string* bytes, std::size_t tables)>& edit);
// Where the field of the segment table of the entry `name` lies in the
// archive's bytes: its data, after the field's header.
std::size_t segmentFieldAt(const std::string& bytes, const std::string& name);
// Rewrites the release at `path`, whose segmented entries all have segments
// of one size but their last (Publish's, with a layout whose min, average
// and max are one), as the first version of the format had it: each entry's
// table of offsets and CRC-32s in the field of its record, no entry of the
// tables.
void toFixedSegments(const std::string& path);

// Deterministic bytes that do not compress much.
std::string noise(std::size_t size, std::uint32_t seed = 1);

}  // namespace testing_support
