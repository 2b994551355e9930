#include "mirrors.h"

#include <sstream>

#include "build.h"
#include "change.h"
#include "commit.h"
#include "files.h"
#include "platform.h"
#include "release.h"
#include "transfer.h"
#include "workingfolder.h"
#include "zipreader.h"

#ifndef LAUNCHER_DEFAULT_UPDATE_BASE_URL
#define LAUNCHER_DEFAULT_UPDATE_BASE_URL "http://127.0.0.1:8000/"
#endif

namespace launcher {
namespace {

constexpr char kBaseUrlVariable[] = "LAUNCHER_UPDATE_BASE_URL";
// Read by a test build only: the mirrors it takes as built in.
constexpr char kBuiltInVariable[] = "LAUNCHER_TEST_BUILT_IN_BASE_URL";
// A stored list is a line of a few addresses; anything longer is no list.
constexpr std::uint64_t kLongestStoredList = 16 << 10;

}  // namespace

std::string hostOf(const std::string& base) {
  std::size_t from = base.find("://");
  from = from == std::string::npos ? 0 : from + 3;
  const std::size_t to = base.find_first_of("/?#", from);
  std::string host =
      base.substr(from, to == std::string::npos ? to : to - from);
  // Credentials are not the host's, and are not shown.
  const std::size_t at = host.rfind('@');
  return at == std::string::npos ? host : host.substr(at + 1);
}

Mirrors::Mirrors(std::vector<std::string> bases)
    : bases_(std::move(bases)),
      left_(bases_.size(), false),
      failedInRound_(bases_.size(), false),
      verified_(bases_.size(), false),
      validators_(bases_.size()) {}

std::string Mirrors::locate(const std::string& url, std::size_t mirror) const {
  if (mirror == 0 || url.compare(0, first().size(), first()) != 0) return url;
  return bases_[mirror] + url.substr(first().size());
}

void Mirrors::newRound() { failedInRound_.assign(bases_.size(), false); }

std::size_t Mirrors::next(std::size_t from) const {
  for (std::size_t step = 1; step < bases_.size(); ++step) {
    const std::size_t mirror = (from + step) % bases_.size();
    if (!left_[mirror] && !failedInRound_[mirror]) return mirror;
  }
  return kNone;
}

std::size_t Mirrors::firstUsable() const {
  for (std::size_t mirror = 0; mirror < bases_.size(); ++mirror)
    if (!left_[mirror]) return mirror;
  return kNone;
}

void Mirrors::holdEnd(std::size_t mirror, const std::string& url,
                      std::uint64_t length, std::string bytes,
                      const std::string& validator) {
  archiveUrl_ = url;
  archiveLength_ = length;
  endBytes_ = std::move(bytes);
  endMirror_ = mirror;
  verify(mirror, validator);
}

void Mirrors::verify(std::size_t mirror, const std::string& validator) {
  verified_[mirror] = true;
  validators_[mirror] = validator;
}

std::string Mirrors::ifRangeFor(std::size_t mirror,
                                const std::string& ifRange) const {
  if (endMirror_ == kNone || mirror == endMirror_ || !verified_[mirror] ||
      ifRange != validators_[endMirror_])
    return ifRange;
  return validators_[mirror];
}

void Mirrors::translate(std::size_t mirror, Answer* answer) const {
  if (endMirror_ == kNone || mirror == endMirror_ || !verified_[mirror] ||
      validators_[mirror].empty() || answer->validator() != validators_[mirror])
    return;
  // The validator that callers compare is the ETag, or else Last-Modified.
  answer->etag = validators_[endMirror_];
}

namespace {

// The list that the archive open as `file` carries in kMirrorsEntryName,
// into *text; "" when it has none that is stored and short enough to be
// one.
Status readMirrorsEntry(FILE* file, std::uint64_t size,
                        const ArchiveIndex& index, std::string* text) {
  text->clear();
  for (const ArchiveEntry& entry : index.entries) {
    if (index.name(entry) != kMirrorsEntryName) continue;
    if (entry.method != 0 || entry.encrypted ||
        entry.compressedSize != entry.size || entry.size > kLongestStoredList)
      return Status();
    std::uint64_t offset = 0;
    Status status = entryDataOffset(file, size, entry, &offset);
    std::string bytes(static_cast<std::size_t>(entry.size), '\0');
    if (status.ok() && !bytes.empty())
      status = readExactly(file, offset, &bytes[0], bytes.size());
    if (status.ok()) *text = std::move(bytes);
    return status;
  }
  return Status();
}

// The list stored at `path`; false when there is none that can be read.
bool readStoredList(const std::string& path, std::vector<std::string>* bases) {
  FileHandle file;
  std::uint64_t size = 0;
  if (!openFile(path, "rb", &file).ok() ||
      !sizeOfFile(file.get(), &size).ok() || size == 0 ||
      size > kLongestStoredList)
    return false;
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  return readAt(file.get(), 0, &text[0], text.size(), &got).ok() &&
         got == text.size() && parseMirrors(text, bases).ok();
}

}  // namespace

Status stageMirrorList(const std::string& archivePath,
                       const std::string& recordPath, StagedRelease* staged) {
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  std::string text;
  Status status = readArchiveIndex(archivePath, &file, &size, &index);
  if (status.ok()) status = readMirrorsEntry(file.get(), size, index, &text);
  if (!status.ok())
    return status.within("Failed to read file " + printable(archivePath));
  const std::string path = folderOf(recordPath) + kMirrorsFileName;
  std::vector<std::string> bases;
  if (!text.empty() && parseMirrors(text, &bases).ok())
    return stageFileContents(path, mirrorsText(bases) + "\n", staged);
  staged->changes.push_back(
      Change{Change::Kind::kRemove, path, 0, ownNameBits()});
  return Status();
}

Status updateMirrors(const std::string& storedMirrorsPath,
                     std::vector<std::string>* bases) {
  const std::string set = environmentVariable(kBaseUrlVariable);
  if (!set.empty()) return parseMirrors(set, bases);
  if (!storedMirrorsPath.empty() && readStoredList(storedMirrorsPath, bases))
    return Status();
  const std::string builtIn =
      kTestBuild ? environmentVariable(kBuiltInVariable) : std::string();
  return parseMirrors(
      builtIn.empty() ? LAUNCHER_DEFAULT_UPDATE_BASE_URL : builtIn, bases);
}

}  // namespace launcher
