/*
 * Turns the slice digests of an archive into a self-checking file beside the installed record, and
 * back. Staging hands the encoded bytes to stageFileContents, so they reach their final name with
 * the commit's other changes. Reading loads the file whole within a size limit, decodes it, then
 * compares the length it holds with the archive's present one. The caller's slices are assigned
 * only after every check has passed.
 */
#include "checkedslices.h"

#include <algorithm>

#include "coding.h"
#include "commit.h"
#include "files.h"
#include "platform.h"

namespace launcher {
namespace {

constexpr std::string_view kHeader = "launcher-slices-v1\n";
// 19 + 8 + 8 = 35 bytes come before the first digest.
constexpr std::size_t kFixedBytes = kHeader.size() + 8 + 8;
// Slices of 1 MiB: this many are an archive of 64 TiB.
constexpr std::uint64_t kMostDigests = 1 << 26;

Sha512Digest checksumOf(std::string_view bytes) {
  Sha512 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

}  // namespace

std::string encodeCheckedSlices(const CheckedSlices& slices) {
  std::string bytes(kHeader);
  putFixed64(&bytes, slices.archiveLength);
  putFixed64(&bytes, slices.digests.size());
  for (const Sha512Digest& digest : slices.digests)
    bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // Taken before it is appended, so it covers the header, both numbers and every digest.
  const Sha512Digest checksum = checksumOf(bytes);
  bytes.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
  return bytes;
}

bool decodeCheckedSlices(std::string_view bytes, CheckedSlices* slices) {
  // Even an empty list carries its checksum, so 35 + 64 = 99 bytes is the least; the reads at
  // fixed offsets below rely on this.
  if (bytes.size() < kFixedBytes + kDigestSize ||
      bytes.substr(0, kHeader.size()) != kHeader)
    return false;
  const std::uint64_t count = decodeFixed64(bytes.data() + kHeader.size() + 8);
  // The count is bounded first so that the product cannot wrap round to a matching size. The extra
  // one is the checksum: 2 digests need exactly 35 + 3 * 64 = 227 bytes.
  if (count > kMostDigests ||
      bytes.size() != kFixedBytes + (count + 1) * kDigestSize)
    return false;
  const std::string_view body = bytes.substr(0, bytes.size() - kDigestSize);
  const Sha512Digest checksum = checksumOf(body);
  if (bytes.substr(body.size()) !=
      std::string_view(reinterpret_cast<const char*>(checksum.data()),
                       checksum.size()))
    return false;
  CheckedSlices read;
  read.archiveLength = decodeFixed64(bytes.data() + kHeader.size());
  read.digests.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < read.digests.size(); ++i)
    std::copy_n(body.data() + kFixedBytes + i * kDigestSize, kDigestSize,
                read.digests[i].begin());
  *slices = std::move(read);
  return true;
}

bool readCheckedSlices(const std::string& recordPath,
                       const std::string& archivePath, CheckedSlices* slices) {
  FileHandle file;
  if (!openFile(folderOf(recordPath) + kSlicesFileName, "rb", &file).ok())
    return false;
  // Bounded before the buffer is allocated, by the largest size decoding would accept.
  std::uint64_t size = 0;
  if (!sizeOfFile(file.get(), &size).ok() ||
      size > kFixedBytes + (kMostDigests + 1) * kDigestSize)
    return false;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  if (!readAt(file.get(), 0, &bytes[0], bytes.size(), &got).ok() ||
      got != bytes.size())
    return false;
  CheckedSlices read;
  FileInfo archive;
  if (!decodeCheckedSlices(bytes, &read) ||
      !fileInfo(archivePath, &archive).ok() ||
      archive.kind != FileKind::kFile || archive.size != read.archiveLength)
    return false;
  *slices = std::move(read);
  return true;
}

Status stageCheckedSlices(const CheckedSlices& slices,
                          const std::string& recordPath,
                          StagedRelease* staged) {
  return stageFileContents(folderOf(recordPath) + kSlicesFileName,
                           encodeCheckedSlices(slices), staged);
}

}  // namespace launcher
