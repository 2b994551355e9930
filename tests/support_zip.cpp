// The archives the tests build with libzip, and the changes to them that
// libzip would not make.
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include <zlib.h>

#include "coding.h"
#include "segments.h"
#include "support_common.h"
#include "zipreader.h"

namespace testing_support {
namespace {

// The time of every entry: the same entries give the same archive, byte for
// byte, in every run.
constexpr std::time_t kEntryTime = 1700000000;

// An entry's bytes made as libzip reads them, by `bytes`; with `tellsSize`
// false libzip is not told how many there are, so that it must allow for an
// entry of 4 GB or more.
struct StreamSource {
  // The error has to be initialised because ZIP_SOURCE_ERROR passes it to zip_error_to_data, which
  // reads it.
  StreamSource() { zip_error_init(&error); }
  ~StreamSource() { zip_error_fini(&error); }
  std::uint64_t size = 0;
  bool tellsSize = true;
  // Called with a start and a length that lie within `size`. It must return at least that many
  // bytes, since readStream copies that many out of the result.
  std::function<std::string(std::uint64_t offset, std::size_t size)> bytes;
  // The next byte to read: ZIP_SOURCE_OPEN sets it to 0 and each read moves it on, never beyond
  // `size`.
  std::uint64_t offset = 0;
  zip_error_t error;  // stays clear: made bytes cannot fail to be read
};

// libzip sends only the commands that ZIP_SOURCE_SUPPORTS names, and none of
// them can fail here: all but reading, the size and the error answer 0.
zip_int64_t readStream(void* userData, void* data, zip_uint64_t length,
                       zip_source_cmd_t command) {
  auto* source = static_cast<StreamSource*>(userData);
  if (command == ZIP_SOURCE_READ) {
    // Cut to what is left, so that a read at the end returns 0, which libzip takes as the end of
    // the data. With a size of 10000 and reads of 8192 bytes the answers are 8192, 1808 and 0.
    size_t n = static_cast<size_t>(
        std::min<zip_uint64_t>(length, source->size - source->offset));
    std::string bytes = source->bytes(source->offset, n);
    memcpy(data, bytes.data(), n);
    source->offset += n;
    return static_cast<zip_int64_t>(n);
  }
  if (command == ZIP_SOURCE_STAT) {
    auto* stat = static_cast<zip_stat_t*>(data);
    // This clears `valid`, so without the ZIP_STAT_SIZE bit set below libzip takes the size as
    // unknown, whatever the field holds.
    zip_stat_init(stat);
    if (source->tellsSize) {
      stat->size = source->size;
      stat->valid |= ZIP_STAT_SIZE;
    }
    return sizeof *stat;
  }
  if (command == ZIP_SOURCE_ERROR)
    return zip_error_to_data(&source->error, data, length);
  // The list ends at -1. Seeking is not in it, so libzip reads the source from front to back, and
  // readStream needs no command to move the offset.
  if (command == ZIP_SOURCE_SUPPORTS)
    return zip_source_make_command_bitmap(
        ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
        ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
  // Back to the first byte, so that a source opened a second time gives the same bytes again.
  if (command == ZIP_SOURCE_OPEN) source->offset = 0;
  // The last command for a source. It ends the ownership that entrySource handed to libzip, and
  // nothing below may touch `source` after it.
  if (command == ZIP_SOURCE_FREE) delete source;
  return 0;
}

// The source of a file entry: its bytes as they are, or made as they are
// read when the entry is generated or libzip must not know its size.
zip_source_t* entrySource(zip_t* archive, const ZipEntry& entry, bool unsized) {
  // The final 0 tells libzip not to free the buffer, which it does not copy either. It is read as
  // late as zip_close, so the caller's entries must stay alive and unchanged until then.
  if (!entry.generatedSize && !unsized)
    return zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
  auto state = std::make_unique<StreamSource>();
  state->tellsSize = !unsized;
  if (entry.generatedSize) {
    state->size = entry.generatedSize;
    state->bytes = generatedBytes;
  } else {
    state->size = entry.data.size();
    // The lambda holds its own copy of the data, so this kind of source does not depend on the
    // caller's entry staying alive.
    state->bytes = [data = entry.data](std::uint64_t offset, std::size_t size) {
      return data.substr(static_cast<size_t>(offset), size);
    };
  }
  // When this returns null, libzip has not taken the state, and the unique_ptr still deletes it.
  zip_source_t* source = zip_source_function(archive, readStream, state.get());
  if (source) state.release();  // libzip frees it with ZIP_SOURCE_FREE
  return source;
}

// writeZip and writeZip64: with `unsized`, libzip is not told how large the
// entries are.
void writeArchive(const std::string& path, const std::vector<ZipEntry>& entries,
                  bool store, bool unsized) {
  int code = 0;
  // With ZIP_TRUNCATE whatever the file held before is ignored. The calls below merely queue
  // entries; the file itself is written by zip_close.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) fixtureFailed("zip_open " + path);
  // The reason is copied before zip_discard, because the text belongs to the archive that
  // zip_discard frees. fixtureFailed does not return, so code after a check can count on its
  // condition.
  auto check = [&](bool ok, const std::string& what) {
    if (ok) return;
    std::string reason = zip_strerror(archive);
    zip_discard(archive);
    fixtureFailed(what + ": " + reason);
  };
  for (const ZipEntry& entry : entries) {
    zip_int64_t added;
    // A folder's `data`, `generatedSize` and `store` are not looked at; its time and mode are
    // still set below.
    if (!entry.name.empty() && entry.name.back() == '/') {
      added = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      check(added >= 0, "zip_dir_add " + entry.name);
    } else {
      zip_source_t* source = entrySource(archive, entry, unsized);
      check(source != nullptr, "zip_source " + entry.name);
      // Names are added whole: a test may put "..", back slashes or a
      // second copy of a name into the archive on purpose.
      added =
          zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // libzip takes the source over when the entry was added, and not otherwise. It must be freed
      // here, since the check that follows leaves the function.
      if (added < 0) zip_source_free(source);
      check(added >= 0, "zip_file_add " + entry.name);
      // The fastest level for generated entries: they compress well anyway.
      check(zip_set_file_compression(
                archive, static_cast<zip_uint64_t>(added),
                store || entry.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                entry.generatedSize ? 1 : 0) == 0,
            "zip_set_file_compression " + entry.name);
    }
    const auto index = static_cast<zip_uint64_t>(added);
    // Without this libzip would record a time of its own choosing, and two runs would give
    // different bytes.
    check(zip_file_set_mtime(archive, index, kEntryTime, 0) == 0,
          "zip_file_set_mtime " + entry.name);
    // Unix keeps the mode in the upper 16 bits of the external attributes, with 0100000 marking a
    // regular file: 0755 becomes 0100755, which is 0x81ED, and is stored as 0x81ED0000.
    if (entry.mode)
      check(
          zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                           (0100000u | entry.mode) << 16) == 0,
          "zip_file_set_external_attributes " + entry.name);
  }
  // Here the sources are read, compressed and written. After a failure the archive is still open,
  // so it has to be discarded as well.
  if (zip_close(archive) != 0) {
    std::string reason = zip_strerror(archive);
    zip_discard(archive);
    fixtureFailed("zip_close " + path + ": " + reason);
  }
}

}  // namespace

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries,
              bool store) {
  writeArchive(path, entries, store, false);
}

}  // namespace testing_support

namespace testing_support {
namespace {

constexpr char kEndRecord[] = "PK\5\6";  // kZipEndSignature's bytes

// The `width` bytes at `at`; a fixture failure where the archive is shorter.
std::uint32_t fixedAt(const std::string& bytes, size_t at, int width) {
  // The first test keeps the subtraction in the second from wrapping round when `at` lies beyond
  // the end.
  if (at > bytes.size() || bytes.size() - at < static_cast<size_t>(width))
    fixtureFailed("an archive cut short");
  return static_cast<std::uint32_t>(
      launcher::decodeFixed(bytes.data() + at, width));
}

// Overwrites as many bytes as the encoded value has, so the archive keeps its length and every
// offset in it stays true.
void putFixedAt(std::string* bytes, size_t at, int width, std::uint32_t value) {
  std::string field;
  launcher::putFixed(&field, value, width);
  bytes->replace(at, field.size(), field);
}

}  // namespace

ZipEntryPlace findZipEntry(const std::string& bytes, const std::string& name) {
  // Searched from the back, since the same four bytes may occur earlier: in an entry's data, or in
  // the old end record that appendedZip leaves in the middle.
  size_t end = bytes.rfind(kEndRecord);
  if (end == std::string::npos) fixtureFailed("no end record");
  // The end record has the count of all entries at 10 and the offset of the central directory at
  // 16.
  std::uint32_t count = fixedAt(bytes, end + 10, 2);
  size_t central = fixedAt(bytes, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (fixedAt(bytes, central, 4) != launcher::kZipCentralSignature)
      fixtureFailed("no central directory record at " +
                    std::to_string(central));
    size_t nameSize = fixedAt(bytes, central + 28, 2);
    if (bytes.compare(central + 46, nameSize, name) == 0 &&
        nameSize == name.size()) {
      ZipEntryPlace place;
      place.central = central;
      place.local = fixedAt(bytes, central + 42, 4);
      if (fixedAt(bytes, place.local, 4) != launcher::kZipLocalSignature)
        fixtureFailed("no local header for " + name);
      // The lengths come from the local header, because its extra field may differ from the
      // central one. A header at 0 with a name of 5 bytes and no extra field puts the data at 35;
      // an extra field of 20 bytes puts it at 55.
      place.data = place.local + 30 + fixedAt(bytes, place.local + 26, 2) +
                   fixedAt(bytes, place.local + 28, 2);
      return place;
    }
    // A record is 46 fixed bytes, then name, extra field and comment. With a name of 5 bytes and
    // neither of the others, the next record starts 51 bytes on.
    central += 46 + nameSize + fixedAt(bytes, central + 30, 2) +
               fixedAt(bytes, central + 32, 2);
  }
  fixtureFailed("no entry " + name);
}

namespace {

// One central directory record of an archive's bytes.
struct Record {
  // The whole record, extra field and comment included, so that appendedZip can copy it into a new
  // directory as it is.
  std::string bytes;
  std::string name;
  // Counted from the start of the archive the record was read from; it means nothing in another
  // one until it is rewritten.
  std::uint64_t local = 0;
};

// The central directory records of an archive without Zip64 end records,
// in order, and where its directory begins.
std::vector<Record> recordsOf(const std::string& bytes, size_t* directory) {
  const size_t end = bytes.rfind(kEndRecord);
  if (end == std::string::npos) fixtureFailed("no end record");
  const std::uint32_t count = fixedAt(bytes, end + 10, 2);
  size_t at = *directory = fixedAt(bytes, end + 16, 4);
  std::vector<Record> records;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (fixedAt(bytes, at, 4) != launcher::kZipCentralSignature)
      fixtureFailed("no central directory record at " + std::to_string(at));
    const size_t nameSize = fixedAt(bytes, at + 28, 2);
    const size_t size =
        46 + nameSize + fixedAt(bytes, at + 30, 2) + fixedAt(bytes, at + 32, 2);
    Record record;
    record.bytes = bytes.substr(at, size);
    record.name = bytes.substr(at + 46, nameSize);
    record.local = fixedAt(bytes, at + 42, 4);
    records.push_back(record);
    at += size;
  }
  return records;
}

// Alike: the same name, method, CRC-32 and sizes.
bool alike(const Record& a, const Record& b) {
  // The method is at 10, and the CRC-32 and both sizes are the 12 bytes from 16. The time between
  // them, the flags and the extra fields are not compared, so entries that differ in those alone
  // still count as alike.
  return a.name == b.name && a.bytes.compare(10, 2, b.bytes, 10, 2) == 0 &&
         a.bytes.compare(16, 12, b.bytes, 16, 12) == 0;
}

}  // namespace

std::string appendedZip(const std::string& previous, const std::string& fresh) {
  size_t previousDirectory = 0, freshDirectory = 0;
  const std::vector<Record> old = recordsOf(previous, &previousDirectory);
  const std::vector<Record> next = recordsOf(fresh, &freshDirectory);
  // Where each entry of `fresh` ends: at the next local header, or the
  // directory.
  std::vector<std::uint64_t> starts;
  for (const Record& record : next) starts.push_back(record.local);
  // Sorted because the directory's order need not be the order in which the entries lie in the
  // file.
  std::sort(starts.begin(), starts.end());
  // All of `previous` stays in front, its old directory and end record included, which is why the
  // offsets in its records still hold.
  std::string out = previous, directory;
  for (const Record& record : next) {
    auto same = std::find_if(old.begin(), old.end(), [&](const Record& was) {
      return alike(was, record);
    });
    if (same != old.end()) {
      directory += same->bytes;
      continue;
    }
    // The first start beyond this entry's own. With starts 0, 100 and 250 and the directory at
    // 400, the entry at 100 ends at 250 and the one at 250 ends at 400.
    auto after = std::upper_bound(starts.begin(), starts.end(), record.local);
    const std::uint64_t end = after == starts.end() ? freshDirectory : *after;
    Record moved = record;
    // The new offset is the length of `out` before the entry is added, so this has to come before
    // the append.
    putFixedAt(&moved.bytes, 42, 4, static_cast<std::uint32_t>(out.size()));
    out += fresh.substr(record.local, end - record.local);
    directory += moved.bytes;
  }
  std::string endRecord = kEndRecord;
  launcher::putFixed(&endRecord, 0, 2);
  launcher::putFixed(&endRecord, 0, 2);
  launcher::putFixed(&endRecord, next.size(), 2);
  launcher::putFixed(&endRecord, next.size(), 2);
  launcher::putFixed(&endRecord, directory.size(), 4);
  // The directory is put right behind `out`, so its offset is the length of `out`. The 0 that
  // follows is the length of the archive comment.
  launcher::putFixed(&endRecord, out.size(), 4);
  launcher::putFixed(&endRecord, 0, 2);
  return out + directory + endRecord;
}

void patchZipEntry(const std::string& path, const std::string& name,
                   ZipField field, std::uint32_t value) {
  // Offsets of the field in the central record and in the local header.
  struct Place {
    size_t central, local;
    int width;
  };
  // Indexed by ZipField, so the rows must keep the order of that enum. The local offsets are 2
  // less because the central record has one more 2-byte field, the version it was made by, in
  // front.
  static const Place kPlaces[] = {
      {8, 6, 2}, {10, 8, 2}, {16, 14, 4}, {20, 18, 4}, {24, 22, 4}};
  const Place& place = kPlaces[static_cast<int>(field)];
  std::string bytes = readFile(path);
  const ZipEntryPlace entry = findZipEntry(bytes, name);
  putFixedAt(&bytes, entry.central + place.central, place.width, value);
  putFixedAt(&bytes, entry.local + place.local, place.width, value);
  writeFile(path, bytes);
}

void renameZipEntry(const std::string& path, const std::string& name,
                    const std::string& newName) {
  // Another length would shift all that follows and make the stored offsets and name lengths
  // wrong.
  if (newName.size() != name.size())
    fixtureFailed("a new name of another length: " + newName);
  std::string bytes = readFile(path);
  const ZipEntryPlace entry = findZipEntry(bytes, name);
  // findZipEntry compares the name in the central directory alone, so the local one is checked
  // before it is overwritten.
  if (bytes.compare(entry.local + 30, name.size(), name) != 0)
    fixtureFailed("another name in the local header of " + name);
  bytes.replace(entry.central + 46, name.size(), newName);
  bytes.replace(entry.local + 30, name.size(), newName);
  writeFile(path, bytes);
}

void encryptZipEntry(const std::string& path, const std::string& name,
                     std::uint16_t method, const std::string& password) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &code);
  if (!archive) fixtureFailed("zip_open " + path);
  zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  // The first step that fails skips the rest, so the archive is still open in the block below,
  // which needs it for the reason and must discard it. The encryption itself takes place in
  // zip_close.
  if (index < 0 ||
      zip_file_set_encryption(archive, index, method, password.c_str()) != 0 ||
      zip_close(archive) != 0) {
    std::string reason = zip_strerror(archive);
    zip_discard(archive);
    fixtureFailed("encrypting " + name + ": " + reason);
  }
}

void writeZip64(const std::string& path, const std::vector<ZipEntry>& entries) {
  writeArchive(path, entries, false, true);
  // The archive is only worth its name with the field in every file's header.
  const std::string bytes = readFile(path);
  for (const ZipEntry& entry : entries) {
    if (entry.name.empty() || entry.name.back() == '/') continue;
    size_t local = findZipEntry(bytes, entry.name).local;
    // An extra field starts with a 2-byte id and a 2-byte size, hence at least 4 bytes. The id
    // 0x0001 is looked for directly after the name, so the Zip64 field has to be the first one.
    if (fixedAt(bytes, local + 28, 2) < 4 ||
        fixedAt(bytes, local + 30 + entry.name.size(), 2) != 0x0001)
      fixtureFailed("no Zip64 field in the local header of " + entry.name);
  }
}

void appendZip64End(std::string* out, std::uint64_t count,
                    std::uint64_t directorySize,
                    std::uint64_t directoryOffset) {
  using namespace launcher;
  // Taken before anything is appended: the locator at the end has to point to the start of this
  // record.
  const std::uint64_t at = out->size();
  putFixed32(out, kZip64EndSignature);
  // The 12 bytes left out are the signature and this size field. The record written here has 56
  // bytes, so the value is 44.
  putFixed64(out, kZip64EndSize - 12);  // what follows this field
  putFixed16(out, 45);                  // made by, needed: 4.5
  putFixed16(out, 45);
  putFixed32(out, 0);  // this disk, the directory's disk
  putFixed32(out, 0);
  putFixed64(out, count);  // on this disk, in all
  putFixed64(out, count);
  putFixed64(out, directorySize);
  putFixed64(out, directoryOffset);
  putFixed32(out, kZip64LocatorSignature);
  putFixed32(out, 0);  // the disk of the Zip64 end record
  putFixed64(out, at);
  putFixed32(out, 1);  // disks
}

void editSegmentTables(
    const std::string& path,
    const std::function<void(std::string* bytes, std::size_t tables)>& edit) {
  std::string bytes = readFile(path);
  const ZipEntryPlace entry = findZipEntry(bytes, launcher::kSegmentTablesName);
  // `edit` has to leave the tables where they are and as long as they were: the place found above
  // is used again below, and the length comes from the central record.
  edit(&bytes, entry.data);
  const std::uint32_t size = fixedAt(bytes, entry.central + 24, 4);
  // Taken over the bytes as they lie in the archive, while a ZIP's CRC-32 covers the uncompressed
  // data; the two agree because the entry of the tables is expected to be stored, not compressed.
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0),
            reinterpret_cast<const Bytef*>(bytes.data() + entry.data), size));
  putFixedAt(&bytes, entry.central + 16, 4, crc);
  putFixedAt(&bytes, entry.local + 14, 4, crc);
  writeFile(path, bytes);
}

std::size_t segmentFieldAt(const std::string& bytes, const std::string& name) {
  const ZipEntryPlace entry = findZipEntry(bytes, name);
  const std::size_t nameSize = fixedAt(bytes, entry.central + 28, 2);
  const std::size_t extraSize = fixedAt(bytes, entry.central + 30, 2);
  const std::size_t extra = entry.central + 46 + nameSize;
  // Walks the extra fields by their 2-byte id and 2-byte size: one with 5 bytes of data is
  // followed by the next 9 bytes on. The condition makes sure that a whole field header is left.
  for (std::size_t at = extra; at + 4 <= extra + extraSize;
       at += 4 + fixedAt(bytes, at + 2, 2))
    if (fixedAt(bytes, at, 2) == launcher::kSegmentFieldId) return at + 4;
  fixtureFailed("no segment table for " + name);
}

void toFixedSegments(const std::string& path) {
  launcher::ArchiveIndex index;
  {
    launcher::FileHandle file;
    std::uint64_t size = 0;
    if (!launcher::readArchiveIndex(path, &file, &size, &index).ok() ||
        !launcher::readSegmentTables(file.get(), size, &index).ok())
      fixtureFailed("cannot read the segment tables of " + path);
  }
  int code = 0;
  // Until zip_close succeeds, each failure below throws and the deleter drops the queued changes,
  // leaving the file as it was.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), 0, &code), &zip_discard);
  if (!archive) fixtureFailed("cannot open " + path);
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const launcher::ArchiveEntry& entry = index.entries[i];
    // The index's entries are taken to be in the central directory's order, which is how libzip
    // numbers them. Deleting an entry does not renumber the others before zip_close.
    const zip_uint64_t at = static_cast<zip_uint64_t>(i);
    if (index.name(entry) == launcher::kSegmentTablesName) {
      if (zip_delete(archive.get(), at) != 0)
        fixtureFailed("cannot remove the segment tables of " + path);
      continue;
    }
    launcher::SegmentTable table;
    if (!entry.hasSegmentField) continue;
    if (!launcher::entrySegmentTable(index, entry, &table))
      fixtureFailed("no segment table for " + index.name(entry));
    // The first segment gives the size for all; an entry with a single segment passes whatever its
    // length.
    const std::uint32_t segmentSize = table.segments.front().length;
    std::string field;
    // One byte of version, 4 of segment size and 4 of count, then 12 for each segment: three
    // segments make 9 + 36 = 45 bytes.
    field.push_back(static_cast<char>(launcher::kFixedSegmentsVersion));
    launcher::putFixed32(&field, segmentSize);
    launcher::putFixed32(&field,
                         static_cast<std::uint32_t>(table.segments.size()));
    for (const launcher::Segment& segment : table.segments) {
      // The last segment is told by its address, so the loop has to go by reference; it alone may
      // have another length.
      if (segment.length != segmentSize && &segment != &table.segments.back())
        fixtureFailed("segments of more than one size in " + index.name(entry));
      launcher::putFixed64(&field, segment.offset);
      launcher::putFixed32(&field, segment.crc);
    }
    if (zip_file_extra_field_set(
            archive.get(), at, launcher::kSegmentFieldId, 0,
            reinterpret_cast<const zip_uint8_t*>(field.data()),
            static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL) != 0)
      fixtureFailed("cannot set the table of " + index.name(entry));
  }
  if (zip_close(archive.get()) != 0)
    fixtureFailed("cannot write " + path + ": " + zip_strerror(archive.get()));
  // A successful zip_close has already freed the archive, so the deleter must not run on it.
  archive.release();
}

}  // namespace testing_support
