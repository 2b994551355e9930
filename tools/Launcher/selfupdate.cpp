#include "selfupdate.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include "files.h"
#include "platform.h"
#include "release.h"
#include "selftest.h"
#include "zipreader.h"

namespace launcher {
namespace {

constexpr char kRecordHeader[] = "launcher-self-v1";
// A program's first bytes tell its format (release.h: launcherPlatform).
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kCopyBytes = 1 << 16;
// The longest path of an old launcher that the record keeps.
constexpr std::size_t kMaxRecordedPath = 4096;

// The running launcher's file, as the record knows it.
struct Running {
  std::string path;
  FileInfo info;
};

// The record: the release, the running launcher's size and time, and the
// old launcher moved aside (Windows) that is to go once it no longer runs,
// "" for none.
std::string recordText(const std::string& version, const Running& running,
                       const std::string& aside) {
  std::ostringstream text;
  text << kRecordHeader << "\n"
       << version << "\n"
       << running.info.size << "\n"
       << running.info.modified << "\n"
       << aside << "\n";
  return text.str();
}

// Whether the question was settled for this release and this very file;
// *aside is then what the record says of an old launcher moved aside.
bool settled(const std::string& version, const Running& running,
             std::string* aside) {
  const std::string wanted = recordText(version, running, "");
  FileHandle file;
  if (!openFile(kSelfUpdateRecordName, "rb", &file).ok()) return false;
  std::string text(wanted.size() + kMaxRecordedPath, '\0');
  const std::size_t n = fread(&text[0], 1, text.size(), file.get());
  text.resize(n);
  const std::size_t known = wanted.size() - 1;  // before the aside's line
  if (ferror(file.get()) || text.size() <= known ||
      text.compare(0, known, wanted, 0, known) != 0 || text.back() != '\n')
    return false;
  *aside = text.substr(known, text.size() - known - 1);
  return aside->find('\n') == std::string::npos;
}

// Settled, so that the next starts of this release do nothing but remove
// `aside` when there is one; what cannot be written means only that the
// next start asks again.
void settle(const std::string& version, const std::string& path,
            const std::string& aside = "") {
  Running running{path, {}};
  if (fileInfo(path, &running.info).ok())
    (void)replaceFileContents(kSelfUpdateRecordName,
                              recordText(version, running, aside));
}

// Whether what kept the launcher from being updated may pass by the next
// start: a file that another program (a virus scanner, an indexer) held for
// longer than the platform layer waits for it. Such a skip is not settled,
// so that the next start tries again; any other is, once per release.
bool mayPass(const Status& why) { return why.kind() == Status::Kind::kBusy; }

// The platform of the running launcher, told by its own file's format.
Status platformOf(const std::string& path, std::string* platform) {
  FileHandle file;
  Status status = openFile(path, "rb", &file);
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  if (status.ok()) status = readAt(file.get(), 0, &head[0], head.size(), &got);
  if (!status.ok()) return status.within("Failed to read " + printable(path));
  head.resize(got);
  return launcherPlatform(head, platform);
}

// The entry of `index` that holds the launcher for `platform`, or null.
const ArchiveEntry* launcherEntry(const ArchiveIndex& index,
                                  const std::string& platform) {
  const std::string folder =
      std::string(kLauncherFolderName) + "/" + platform + "/";
  for (const ArchiveEntry& entry : index.entries) {
    const std::string name = index.name(entry);
    if (name.size() > folder.size() &&
        name.compare(0, folder.size(), folder) == 0 &&
        name.find('/', folder.size()) == std::string::npos)
      return &entry;
  }
  return nullptr;
}

// The key that signs the archive, from its comment.
Status signingKey(FILE* file, const ArchiveIndex& index, std::string* keyId) {
  std::string comment(static_cast<std::size_t>(index.end.commentSize), '\0');
  Status status = comment.empty() ? Status::refused("the release is not signed")
                                  : readExactly(file, index.end.commentOffset,
                                                &comment[0], comment.size());
  SignatureComment fields;
  if (status.ok()) status = parseSignatureComment(comment, &fields);
  if (status.ok()) *keyId = fields.keyId;
  return status;
}

// The installed archive's signature checked again, when this run did not
// install it: the launcher that did may have trusted other keys, or none.
Status checkInstalled(FILE* file, const std::string& version,
                      const std::vector<PublicKey>& trustedKeys) {
  std::uint64_t length = 0, release = 0;
  Sha512Digest treeDigest;
  std::string comment;
  Status status = digestArchiveFile(file, &length, &treeDigest, &comment);
  if (status.ok())
    status = verifyRelease(comment, version, length, treeDigest, trustedKeys,
                           &release);
  return status.within("the installed release is not vouched for");
}

// Writes entry `name` of the archive at `archivePath` into `to`; libzip
// checks its CRC-32 as it reads.
Status extractEntry(const std::string& archivePath, const std::string& name,
                    TempFile* to) {
  int error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(archivePath.c_str(), ZIP_RDONLY, &error), &zip_discard);
  const std::string failedRead = "Failed to read " + printable(archivePath);
  if (!archive) return Status::failed(zipErrorText(error)).within(failedRead);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
      zip_fopen(archive.get(), name.c_str(), 0), &zip_fclose);
  if (!entry)
    return Status::failed(zip_strerror(archive.get())).within(failedRead);
  std::string buffer(kCopyBytes, '\0');
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), &buffer[0], buffer.size());
    if (n < 0)
      return Status::failed(zip_file_strerror(entry.get())).within(failedRead);
    if (n == 0) break;
    if (fwrite(buffer.data(), 1, static_cast<std::size_t>(n), to->file()) !=
        static_cast<std::size_t>(n))
      return Status::failed(lastErrorText())
          .within("Failed to write file " + printable(to->path()));
  }
  return to->finish(Durability::kSyncNow)
      .within("Failed to write file " + printable(to->path()));
}

// What keeps the new launcher at `program` out, said as the player reads
// it (Status::Kind::kRefused), or what kept it from being run, or ok when it
// passed. `keyId` is the key that signs the release.
Status selfTest(const std::string& program, const std::string& keyId) {
  int exitStatus = 0;
  std::string out;
  Status status =
      runSelfTest(program, kSelfTestVariable,
                  std::chrono::seconds(kSelfTestSeconds), &exitStatus, &out);
  // A file held for a moment says nothing of the new launcher.
  if (mayPass(status))
    return status.within("Failed to start " + printable(program));
  const std::string failed = "the new launcher failed its self-test (";
  if (!status.ok()) return Status::refused(failed + status.text() + ")");
  if (exitStatus != 0)
    return Status::refused(failed + "exit status " +
                           std::to_string(exitStatus) + ")");
  std::string version;
  std::vector<std::string> keyIds;
  if (!parseSelfTestLine(out, &version, &keyIds)) {
    std::string line = out.substr(0, out.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Status::refused(failed + "it printed " + printable(line) + ")");
  }
  if (std::find(keyIds.begin(), keyIds.end(), keyId) == keyIds.end())
    return Status::refused(
        "the new launcher does not trust the key that signs this release (" +
        keyId + ")");
  return Status();
}

// The key that signs the installed release (its archive `file`, `index`),
// once the release is vouched for by one of `trustedKeys`: checked again
// unless `verifiedNow`.
Status vouchedKey(FILE* file, const ArchiveIndex& index,
                  const std::string& version,
                  const std::vector<PublicKey>& trustedKeys, bool verifiedNow,
                  std::string* keyId) {
  // Code from the server runs only when its signature says who made it.
  if (trustedKeys.empty())
    return Status::refused(
        "this launcher trusts no release keys, and only a signed release "
        "may replace it");
  if (!verifiedNow) {
    Status status = checkInstalled(file, version, trustedKeys);
    if (!status.ok()) return status;
  }
  return signingKey(file, index, keyId);
}

// Writes the new launcher, entry `name` of the archive at `archivePath`,
// into `fresh`, a new file beside the running one at `runningPath`.
Status writeBeside(const std::string& archivePath, const std::string& name,
                   const std::string& runningPath, TempFile* fresh) {
  const std::string folder = folderOf(runningPath);
  Status status = folderWritable(folder.empty() ? "." : folder);
  if (!status.ok())
    return status.within("the launcher's folder " + printable(folder) +
                         " cannot be written");
  status =
      fresh->create(runningPath, 0755)
          .within("Failed to write a file beside " + printable(runningPath));
  if (status.ok()) status = extractEntry(archivePath, name, fresh);
  return status;
}

}  // namespace

bool launcherToCheck(const std::string& version) {
  Running running;
  std::string aside;
  if (!ownExecutable(&running.path).ok() ||
      !fileInfo(running.path, &running.info).ok())
    return false;
  if (!settled(version, running, &aside)) return true;
  // The old launcher that a swap moved aside goes once it no longer runs.
  if (!aside.empty() && removeFile(aside).ok()) settle(version, running.path);
  return false;
}

void updateLauncher(const std::string& archivePath, const std::string& version,
                    const std::vector<PublicKey>& trustedKeys, bool verifiedNow,
                    std::ostream& out) {
  Running running;
  std::string recorded;
  if (!ownExecutable(&running.path).ok() ||
      !fileInfo(running.path, &running.info).ok() ||
      settled(version, running, &recorded))
    return;
  const auto skipped = [&](const Status& why) {
    out << "Launcher update skipped: " << why.text() << std::endl;
    if (!mayPass(why)) settle(version, running.path);
  };
  std::string platform;
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  // A release without a launcher for this platform leaves it alone.
  if (!platformOf(running.path, &platform).ok() ||
      !readArchiveIndex(archivePath, &file, &size, &index).ok())
    return settle(version, running.path);
  const ArchiveEntry* entry = launcherEntry(index, platform);
  std::uint64_t ownSize = 0;
  std::uint32_t ownCrc = 0;
  if (!entry) return settle(version, running.path);
  Status status = fileSizeAndCrc(running.path, &ownSize, &ownCrc);
  if (!status.ok())
    return skipped(status.within("Failed to read " + printable(running.path)));
  if (ownSize == entry->size && ownCrc == entry->crc)
    return settle(version, running.path);
  std::string keyId;
  status =
      vouchedKey(file.get(), index, version, trustedKeys, verifiedNow, &keyId);
  if (!status.ok()) return skipped(status);
  TempFile fresh;
  status = writeBeside(archivePath, index.name(*entry), running.path, &fresh);
  if (!status.ok()) return skipped(status);
  status = selfTest(fresh.path(), keyId);
  if (status.kind() == Status::Kind::kRefused) {
    out << "Launcher update refused: " << status.text() << std::endl;
    return settle(version, running.path);
  }
  if (!status.ok()) return skipped(status);
  std::string aside;
  status = replaceRunningProgram(fresh.path(), running.path, &aside);
  if (!status.ok())
    return skipped(
        status.within("Failed to replace " + printable(running.path)));
  fresh.release();  // in place now
  out << "Launcher updated; the new one runs from the next start." << std::endl;
  settle(version, running.path, aside);
}

void removeLauncherLeftovers(std::vector<std::string>* failed) {
  // Both in absolutePath's form, which gives one place one text: the system
  // names the working folder in a form of its own (Windows: with
  // backslashes).
  std::string path, folder, here;
  if (!ownExecutable(&path).ok() ||
      !absolutePath(folderOf(path), &folder).ok() ||
      !absolutePath(".", &here).ok())
    return;
  // The working folder's own files go with the update's.
  if (folder == here) return;
  removeAsideLaunchers(folder);
  removeOwnFiles(folder, "tmp", false, failed);
}

}  // namespace launcher
