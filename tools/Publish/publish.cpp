#include "publish.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "append.h"
#include "coding.h"
#include "content.h"
#include "files.h"
#include "launchers.h"
#include "platform.h"
#include "release.h"
#include "releasewriter.h"
#include "updatesize.h"
#include "zipreader.h"

namespace launcher {
namespace {

constexpr char kTopFolderName[] = "client/";
// The lock a Publish holds on its output folder while it writes there.
constexpr char kLockFileName[] = "publish.lock";

// `name` with the ASCII letters a to z in upper case, as Windows compares
// names (it folds more letters than these; releases seldom hold them).
std::string asciiUpperCase(std::string name) {
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// `path` without the separators at its end, for joining names to it.
std::string withoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What a folder the operator names is: a link to a folder counts as one.
Status folderInfo(const std::string& path, FileInfo* info) {
  Status status = fileInfo(path, info);
  if (!status.ok()) return status.within("Failed to read " + path);
  std::vector<DirectoryEntry> ignored;
  if (info->kind == FileKind::kOther && listDirectory(path, &ignored).ok()) {
    info->kind = FileKind::kFolder;
    info->mode = 0755;  // a link's own bits say nothing of the folder
  }
  return Status();
}

// The names of one folder so far, by their upper case.
using FoldedNames = std::map<std::string, std::string>;

// Refused when the launcher would skip `name` in the folder `dir` as unsafe,
// or when Windows would unpack it and one in *folded to one file.
Status checkName(const std::string& dir, const std::string& name,
                 FoldedNames* folded) {
  const std::string path = dir + "/" + name;
  Status status = checkReleaseName(name);
  if (!status.ok())
    return Status::refused(
        cannotPublish("the name of " + path + " " + status.text()));
  auto [other, isNew] = folded->emplace(asciiUpperCase(name), name);
  if (!isNew)
    return Status::refused(cannotPublish(
        dir + "/" + other->second + " and " + path +
        " differ only in case, which Windows does not tell apart"));
  return Status();
}

// The release's content below the folder `dir`, whose archive name is
// `prefix`, appended to *items in archive order: the names of each folder in
// byte order, whatever order the file system lists them in, and a folder's
// entry right before its content. Refuses anything the launcher would not
// unpack as it is.
Status collect(const std::string& dir, const std::string& prefix,
               std::vector<Item>* items) {
  std::vector<DirectoryEntry> entries;
  Status status = listDirectory(dir, &entries);
  if (!status.ok()) return status.within("Failed to read folder " + dir);
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  FoldedNames folded;
  for (const std::string& name : names) {
    Item item;
    item.path = dir + "/" + name;
    status = checkName(dir, name, &folded);
    if (!status.ok()) return status;
    FileInfo info;
    status = fileInfo(item.path, &info);
    if (!status.ok()) return status.within("Failed to read " + item.path);
    switch (info.kind) {
      case FileKind::kFile:
        item.name = prefix + name;
        item.size = info.size;
        item.mode = info.mode;
        items->push_back(item);
        break;
      case FileKind::kFolder:
        item.name = prefix + name + "/";
        item.isFolder = true;
        item.mode = info.mode;
        items->push_back(item);
        status = collect(item.path, item.name, items);
        if (!status.ok()) return status;
        break;
      case FileKind::kOther:
        return Status::refused(
            cannotPublish(item.path + " is a link or a special file"));
      case FileKind::kMissing:
        return Status::failed("Failed to read " + item.path +
                              ": it was removed");
    }
  }
  return Status();
}

// A figure with its unit, its thousands grouped: "1 file", "12,345 bytes".
std::string count(std::uint64_t n, const std::string& unit) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + " " + unit + (n == 1 ? "" : "s");
}

// Removes what an earlier Publish that was killed left in `output`: its
// temporary files and those libzip named after them.
void removeLeftovers(const std::string& output) {
  std::vector<DirectoryEntry> entries;
  if (!listDirectory(output, &entries).ok()) return;
  for (const DirectoryEntry& entry : entries)
    if (!entry.isFolder && isOwnFileName(entry.name, "tmp", true))
      (void)removeFile(output + "/" + entry.name);
}

// The version and the client folder, the release's top folder, into
// *release. Refused when either cannot make a release.
Status checkClientFolder(const std::string& clientDir,
                         const std::string& version, Release* release) {
  Status status = checkReleaseVersion(version);
  if (!status.ok()) return Status::refused(cannotPublish(status.text()));
  FileInfo info;
  status = folderInfo(clientDir, &info);
  if (!status.ok()) return status;
  if (info.kind == FileKind::kMissing)
    return Status::refused(cannotPublish("no folder " + clientDir));
  if (info.kind != FileKind::kFolder)
    return Status::refused(cannotPublish(clientDir + " is not a folder"));
  release->version = version;
  release->top.name = kTopFolderName;
  release->top.path = withoutFinalSlashes(clientDir);
  release->top.isFolder = true;
  release->top.mode = info.mode;
  return Status();
}

// Everything below the top folder, into release->items. Refused as
// collect() refuses, and when the top folder holds no client program.
Status collectItems(const std::string& clientDir, Release* release) {
  const Item& top = release->top;
  Status status = collect(top.path, top.name, &release->items);
  if (!status.ok()) return status;
  const std::vector<Item>& items = release->items;
  const bool hasProgram =
      std::any_of(items.begin(), items.end(), [&top](const Item& item) {
        return !item.isFolder && item.name == top.name + kClientProgramName;
      });
  if (!hasProgram)
    return Status::refused(
        cannotPublish(clientDir + " holds no file " + kClientProgramName));
  return Status();
}

// Refused when the output folder is the client folder or inside it, or is
// there but not a folder. *missing says whether it is still to be made.
Status checkOutputFolder(const std::string& clientDir,
                         const std::string& outputDir, bool* missing) {
  std::string clientPath, outputPath;
  Status status = absolutePath(clientDir, &clientPath);
  if (!status.ok()) return status.within("Failed to resolve " + clientDir);
  status = absolutePath(outputDir, &outputPath);
  if (!status.ok()) return status.within("Failed to resolve " + outputDir);
  const std::string inside =
      clientPath.back() == '/' ? clientPath : clientPath + "/";
  if (outputPath == clientPath)
    return Status::refused(cannotPublish("the output folder " + outputDir +
                                         " is the client folder"));
  if (outputPath.compare(0, inside.size(), inside) == 0)
    return Status::refused(cannotPublish("the output folder " + outputDir +
                                         " is inside the client folder " +
                                         clientDir));
  FileInfo info;
  status = folderInfo(outputDir, &info);
  if (!status.ok()) return status;
  if (info.kind != FileKind::kMissing && info.kind != FileKind::kFolder)
    return Status::refused(cannotPublish(outputDir + " is not a folder"));
  *missing = info.kind == FileKind::kMissing;
  return Status();
}

// Makes the output folder when `missing`, takes its lock in *lock and then
// clears it of leftovers, which only a Publish that was killed can have left
// while none holds the lock; *output is the path to join names to. Refused
// at once when another Publish holds the lock.
Status prepareOutputFolder(const std::string& outputDir, bool missing,
                           FileLock* lock, std::string* output) {
  if (missing) {
    Status status = createDirectory(outputDir);
    if (!status.ok())
      return status.within("Failed to create folder " + outputDir);
  }
  *output = withoutFinalSlashes(outputDir);
  const std::string lockPath = *output + "/" + kLockFileName;
  Status status = lock->acquire(lockPath, false);
  if (status.kind() == Status::Kind::kBusy)
    return Status::refused(cannotPublish("another Publish is writing to " +
                                         outputDir + " (it holds " + lockPath +
                                         ")"));
  if (!status.ok()) return status.within("Failed to lock " + lockPath);
  removeLeftovers(*output);
  return Status();
}

// The number of the signed release in the archive at `path`, into *number.
// False when there is none, or it is not a signed archive that can be read.
bool signedReleaseAt(const std::string& path, std::uint64_t* number) {
  FileHandle file;
  FileInfo info;
  if (!fileInfo(path, &info).ok() || info.kind != FileKind::kFile ||
      !openFile(path, "rb", &file).ok())
    return false;
  const std::uint64_t size = std::min<std::uint64_t>(info.size, kZipEndWindow);
  std::string tail(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  if (!readAt(file.get(), info.size - size, &tail[0], tail.size(), &got).ok() ||
      got != tail.size())
    return false;
  // The comment of the end record that reaches to the end, as the launcher
  // finds it.
  const std::size_t at = findEndRecord(tail);
  if (at == std::string::npos ||
      decodeFixed16(tail.data() + at + kZipEndCommentSizeAt) !=
          tail.size() - at - kZipEndSize)
    return false;
  SignatureComment fields;
  if (!parseSignatureComment(std::string_view(tail).substr(at + kZipEndSize),
                             &fields)
           .ok())
    return false;
  *number = fields.release;
  return true;
}

// The number to sign the release as: `requested` when given, else the one
// after the signed release in the output folder, whichever key signed it (a
// new key continues the series), so that the same inputs give the same
// archive. Refused when the folder holds none: counting from nothing would
// start the series again, and every launcher that installed a release of
// the old one would refuse the new releases for good. Refused too when the
// next number would pass 2^64 - 1.
Status releaseNumber(const std::string& output,
                     std::optional<std::uint64_t> requested,
                     std::uint64_t* number) {
  if (requested) {
    *number = *requested;
    return Status();
  }
  std::uint64_t previous = 0;
  if (!signedReleaseAt(output + "/" + kArchiveFileName, &previous))
    return Status::refused(cannotPublish(
        "the output folder holds no earlier signed release to number "
        "this one from; give --release-number (1 for a first "
        "release)"));
  if (previous == UINT64_MAX)
    return Status::refused(
        cannotPublish(output + "/" + kArchiveFileName + " is release " +
                      std::to_string(previous) +
                      ", the highest number; give one with --release-number"));
  *number = previous + 1;
  return Status();
}

// "version.txt" for `version` in a temporary file beside `path`, on stable
// storage.
Status writeVersionFile(const std::string& path, const std::string& version,
                        TempFile* file) {
  const std::string text = version + "\n";
  Status status = file->create(path);
  if (status.ok() &&
      fwrite(text.data(), 1, text.size(), file->file()) != text.size())
    status = Status::failed(lastErrorText());
  if (status.ok()) status = file->finish(Durability::kSyncNow);
  return status.within("Failed to write file " + path);
}

// The archive first, so that a server serving the folder meanwhile never
// offers the new version with the old archive.
template <typename Archive>
Status renameIntoPlace(Archive* archive, TempFile* versionFile,
                       const std::string& versionPath) {
  Status status = archive->commit();
  if (!status.ok()) return status;
  status = versionFile->commit();
  if (!status.ok())
    return Status::failed("Failed to write file " + versionPath + ": " +
                          status.text() + "; " + archive->path() +
                          " is already the new one");
  return Status();
}

// `bytes` in millions, to one decimal: "11.6".
std::string megabytes(std::uint64_t bytes) {
  const std::uint64_t tenths = (bytes + 50000) / 100000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// `part` of `whole` in percent, rounded to a whole number.
std::uint64_t percent(std::uint64_t part, std::uint64_t whole) {
  // Archives stay far below 2^64 / 200 bytes (92 petabytes).
  return whole == 0 ? 0 : (part * 200 + whole) / (2 * whole);
}

// What was written, for the operator.
struct Written {
  std::string archivePath;
  std::uint64_t archiveSize = 0;
  const SecretKey* key = nullptr;
  std::uint64_t number = 0;
  const AppendWriter* appended = nullptr;  // when it was appended
  std::string update;  // what players on the previous release fetch, or ""
};

void report(const Release& release, const Written& archive,
            const std::string& versionPath, std::ostream& out) {
  const std::uint64_t files = release.files();
  out << "Release " << release.version << ": " << count(files, "file")
      << " and " << count(release.items.size() - files, "folder") << ", "
      << count(release.bytes(), "byte") << ", compressed to "
      << count(archive.archiveSize, "byte") << "\n";
  for (const Item& launcher : release.launchers)
    out << "Launcher " << launcher.name << ": " << count(launcher.size, "byte")
        << "\n";
  if (!release.mirrors.empty())
    out << "Mirrors " << kMirrorsEntryName << ": "
        << versionFromText(release.mirrors) << "\n";
  if (const AppendWriter* appended = archive.appended)
    out << "Appended " << count(appended->written(), "file") << " ("
        << megabytes(appended->added()) << " MB) to the previous archive ("
        << percent(appended->unreferenced(), appended->size())
        << " % unreferenced)\n";
  if (archive.key)
    out << "Signed with key " << archive.key->publicKey().id() << " as release "
        << archive.number << "\n";
  out << "Wrote " << archive.archivePath << "\n"
      << "Wrote " << versionPath << "\n";
  if (!archive.update.empty()) out << archive.update << "\n";
  out << std::flush;
}

// How the report names the release in the output folder that players have
// now: "release <n>" when it is signed, else "version <v>" from the
// version text beside it. False when there is none to name.
bool releaseBeforeName(const std::string& archivePath,
                       const std::string& versionPath, std::string* name) {
  std::uint64_t number = 0;
  if (signedReleaseAt(archivePath, &number)) {
    *name = "release " + std::to_string(number);
    return true;
  }
  FileHandle file;
  if (!openFile(versionPath, "rb", &file).ok()) return false;
  std::string text(kMaxVersionTextBytes + 1, '\0');
  text.resize(fread(&text[0], 1, text.size(), file.get()));
  const std::string version = versionFromText(text);
  if (ferror(file.get()) || text.size() > kMaxVersionTextBytes ||
      !checkVersion(version).ok())
    return false;
  *name = "version " + version;
  return true;
}

// Into *appended, the release appended to the signed release at
// `archivePath`, prepared, when it may be appended to it (readPreviousArchive)
// and would not leave more than policy.compactAbove percent of the archive
// unused; none (and *previous closed) for a fresh archive.
Status prepareAppending(const Release& release, const std::string& archivePath,
                        const SecretKey& key, std::uint64_t number,
                        const SegmentLayout& layout, const AppendPolicy& policy,
                        std::ostream& progress, PreviousArchive* previous,
                        std::unique_ptr<AppendWriter>* appended) {
  if (readPreviousArchive(archivePath, key.publicKey(), kTopFolderName,
                          previous)) {
    *appended = std::make_unique<AppendWriter>(release, previous, archivePath,
                                               &key, number, layout, progress);
    Status status = (*appended)->prepare();
    if (!status.ok()) return status;
    if ((*appended)->unreferenced() * 100 >
        policy.compactAbove * (*appended)->size())
      appended->reset();
  }
  // Windows renames nothing over a file that is open.
  if (!*appended) previous->file.reset();
  return Status();
}

}  // namespace

std::time_t archiveTime() {
  std::tm local = {};
  local.tm_year = 2000 - 1900;
  local.tm_mday = 1;
  local.tm_isdst = -1;  // whatever the zone says for that day
  return std::mktime(&local);
}

Status makeReleaseKey(const std::string& keyPath, std::ostream& out) {
  const std::string publicPath = keyPath + ".pub";
  FileInfo info;
  for (const std::string& path : {keyPath, publicPath}) {
    Status status = fileInfo(path, &info);
    if (!status.ok()) return status.within("Failed to read " + path);
    if (info.kind != FileKind::kMissing)
      return Status::refused("Cannot make a key: " + path +
                             " is there already");
  }
  SecretKey key;
  Status status = SecretKey::generate(&key);
  if (!status.ok()) return status.within("Failed to make a key");
  // Created for its owner alone, exclusively: never over another key.
  FileHandle file;
  const std::string secret = key.fileText();
  status = createNewFile(keyPath, 0600, &file);
  if (status.ok() &&
      fwrite(secret.data(), 1, secret.size(), file.get()) != secret.size())
    status = Status::failed(lastErrorText());
  if (status.ok()) status = syncFile(file.get());
  if (status.ok() && fclose(file.release()) != 0)
    status = Status::failed(lastErrorText());
  if (!status.ok()) {
    file.reset();
    (void)removeFile(keyPath);
    return status.within("Failed to write file " + keyPath);
  }
  status = replaceFileContents(publicPath, publicKeyFileText(key.publicKey()));
  if (!status.ok()) return status.within("Failed to write file " + publicPath);
  out << "Wrote secret key " << keyPath << " (keep it private)\n"
      << "Wrote public key " << publicPath << "\n"
      << "Key " << key.publicKey().id()
      << "; build launchers that trust it with\n"
      << "  -DLAUNCHER_RELEASE_KEYS=" << key.publicKey().text() << std::endl;
  return Status();
}

Status readReleaseKey(const std::string& keyPath, SecretKey* key) {
  const std::string refusedKey = "Cannot sign with " + keyPath;
  FileInfo info;
  Status status = fileInfo(keyPath, &info);
  if (!status.ok()) return status.within("Failed to read " + keyPath);
  if (info.kind == FileKind::kMissing)
    return Status::refused(refusedKey + ": there is no such file");
  if (info.kind != FileKind::kFile)
    return Status::refused(refusedKey + ": it is not a file");
  if (hasUnixPermissions() && (info.mode & 0077) != 0)
    return Status::refused(refusedKey +
                           ": others than its owner may read it (chmod 600)");
  FileHandle file;
  status = openFile(keyPath, "rb", &file);
  if (!status.ok()) return status.within("Failed to read " + keyPath);
  char buffer[256];
  const size_t n = fread(buffer, 1, sizeof buffer, file.get());
  if (ferror(file.get()))
    return Status::failed(lastErrorText()).within("Failed to read " + keyPath);
  status = SecretKey::parseFile(std::string(buffer, n), key);
  sodium_memzero(buffer, sizeof buffer);
  if (!status.ok()) return Status::refused(refusedKey + ": " + status.text());
  return Status();
}

Status publishRelease(const std::string& clientDir, const std::string& version,
                      const std::string& outputDir, const SecretKey* key,
                      std::ostream& out, std::ostream& progress,
                      const SegmentLayout& layout,
                      std::optional<std::uint64_t> requestedNumber,
                      const AppendPolicy& policy,
                      const std::vector<std::string>& launchers,
                      const std::vector<std::string>& mirrors) {
  // Everything that can be refused is, before anything is written.
  Release release;
  bool outputMissing = false;
  Status status = checkClientFolder(clientDir, version, &release);
  // Only a signature vouches for a list, and launchers take it from a
  // signed release alone.
  if (status.ok() && !mirrors.empty() && !key)
    status = Status::refused(cannotPublish(
        "a list of mirrors is taken from a signed release only: give --key"));
  if (status.ok() && !mirrors.empty())
    release.mirrors = mirrorsText(mirrors) + "\n";
  if (status.ok()) status = collectItems(clientDir, &release);
  if (status.ok()) status = collectLaunchers(launchers, &release);
  if (status.ok())
    status = checkOutputFolder(clientDir, outputDir, &outputMissing);
  std::uint64_t number = 0;
  if (status.ok() && key)
    status =
        releaseNumber(withoutFinalSlashes(outputDir), requestedNumber, &number);
  // Held until the files are in place; the number is read again under it,
  // in case another Publish ended meanwhile.
  FileLock lock;
  std::string output;
  if (status.ok())
    status = prepareOutputFolder(outputDir, outputMissing, &lock, &output);
  if (status.ok() && key)
    status = releaseNumber(output, requestedNumber, &number);
  if (!status.ok()) return status;

  const std::string archivePath = output + "/" + kArchiveFileName;
  PreviousArchive previous;
  std::unique_ptr<AppendWriter> appended;
  if (key && !policy.full)
    status = prepareAppending(release, archivePath, *key, number, layout,
                              policy, progress, &previous, &appended);
  if (!status.ok()) return status;
  ReleaseWriter fresh(release, everyEntry(release), archivePath, key, number,
                      layout, progress);
  const std::string versionPath = output + "/" + kVersionFileName;
  // What players on the release there now will fetch: told when it reads.
  std::string before;
  ReleaseBefore installed;
  const bool hasBefore = releaseBeforeName(archivePath, versionPath, &before) &&
                         readReleaseBefore(archivePath, &installed);
  TempFile versionFile;
  // Both files are complete and on disk under temporary names before either
  // is renamed.
  status = appended ? appended->write() : fresh.write();
  UpdateSize update;
  if (status.ok() && hasBefore)
    status = measureUpdate(
        installed, appended ? appended->writtenPath() : fresh.writtenPath(),
        appended != nullptr, &update);
  installed = ReleaseBefore();
  if (status.ok())
    status = writeVersionFile(versionPath, version, &versionFile);
  if (status.ok())
    status = appended
                 ? renameIntoPlace(appended.get(), &versionFile, versionPath)
                 : renameIntoPlace(&fresh, &versionFile, versionPath);
  if (!status.ok()) return status;
  Written written;
  written.archivePath = archivePath;
  written.archiveSize = appended ? appended->size() : fresh.size();
  written.key = key;
  written.number = number;
  written.appended = appended.get();
  if (hasBefore) written.update = updateLine(before, update);
  report(release, written, versionPath, out);
  return Status();
}

}  // namespace launcher
