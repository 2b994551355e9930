#include "commit.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "build.h"
#include "files.h"
#include "platform.h"
#include "release.h"
#include "signature.h"

namespace launcher {
namespace {

constexpr std::string_view kReleaseStateHeader = "launcher-release-v1";
// More than any state file holds: its header, 20 digits and a version.
constexpr std::size_t kMaxReleaseStateBytes = 64 + kMaxVersionTextBytes;

// The next line of `text` (without its line feed), taken off it. False
// when no line feed ends it.
bool takeLine(std::string_view* text, std::string_view* line) {
  const std::size_t end = text->find('\n');
  if (end == std::string_view::npos) return false;
  *line = text->substr(0, end);
  text->remove_prefix(end + 1);
  return true;
}

FileKind kindAt(const std::string& path) {
  FileInfo info;
  return fileInfo(path, &info).ok() ? info.kind : FileKind::kOther;
}

std::string shown(const std::string& path) { return printable(path); }

// The calls of a commit and of a recovery that change the disk, each made
// through here, so that a test can cut the run off after any of them
// (CutOff). From the cut on, every call does nothing and succeeds: the disk
// stays as the cut left it, as after a kill.
class Disk {
 public:
  explicit Disk(const CutOff& cut) : cut_(cut) {}

  Status replaceFileContents(const std::string& path,
                             const std::string& bytes) {
    return step([&] { return launcher::replaceFileContents(path, bytes); });
  }
  Status keepAside(const std::string& path, const std::string& spare) {
    return step([&] { return launcher::keepAside(path, spare); });
  }
  Status replaceFile(const std::string& from, const std::string& to) {
    return step([&] { return launcher::replaceFile(from, to); });
  }
  Status removeFile(const std::string& path) {
    return step([&] { return launcher::removeFile(path); });
  }
  Status createDirectory(const std::string& path) {
    return step([&] { return launcher::createDirectory(path); });
  }
  Status removeEmptyDirectory(const std::string& path) {
    return step([&] { return launcher::removeEmptyDirectory(path); });
  }
  Status setPermissions(const std::string& path, unsigned mode) {
    return step([&] { return launcher::setPermissions(path, mode); });
  }
  Status truncateFile(const std::string& path, std::uint64_t length) {
    return step([&] { return launcher::truncateFile(path, length); });
  }
  // Not a step: a kill loses nothing that a sync would have written (a
  // power cut is another matter, which the order of the steps sees to).
  // Not made after the cut either.
  Status syncNames(const std::string& folder) {
    return cutOff_ ? Status() : launcher::syncNames(folder);
  }

  // What the run returns: `status`, unless it was cut off.
  Status result(const Status& status) const {
    return cutOff_ ? Status::failed(kCutOffText) : status;
  }

 private:
  template <typename Call>
  Status step(const Call& call) {
    if (cutOff_) return Status();
    Status status = call();
    if (++steps_ == cut_.afterSteps) {
      cutOff_ = true;
      if (cut_.atCut) cut_.atCut();
    }
    return status;
  }

  const CutOff cut_;
  int steps_ = 0;
  bool cutOff_ = false;
};

// Notes in each replacement whether a file is at its path now, before the
// journal names it: what undoing it may remove depends on that.
Status lookBeforeReplacing(std::vector<Change>* changes) {
  for (Change& change : *changes) {
    if (change.kind != Change::Kind::kReplace) continue;
    FileInfo there;
    Status status = fileInfo(change.path, &there);
    if (!status.ok())
      return status.within("Failed to write file " + shown(change.path));
    change.replacesFile =
        there.kind == FileKind::kFile || there.kind == FileKind::kOther;
  }
  return Status();
}

// Makes one change; on failure what it did so far is left for undo().
Status apply(Change* change, Disk* disk) {
  switch (change->kind) {
    case Change::Kind::kMakeFolder:
    case Change::Kind::kCreate:
    case Change::Kind::kAppend:
      return Status();  // made while staging
    case Change::Kind::kReplace: {
      // The file or link that the journal says is there is kept to be put
      // back (a folder fails the rename). Where it says nothing is, nothing
      // may have come since: undoing would take it for the new file.
      Status status;
      if (change->replacesFile) {
        status = disk->keepAside(change->path, sparePath(*change));
        change->spareMade = status.ok();
      } else {
        FileInfo there;
        status = fileInfo(change->path, &there);
        if (status.ok() &&
            (there.kind == FileKind::kFile || there.kind == FileKind::kOther))
          status = Status::failed(
              "another program put a file there during the update");
      }
      if (status.ok())
        status = disk->replaceFile(tempPath(*change), change->path);
      return status.within("Failed to write file " + shown(change->path));
    }
    case Change::Kind::kRemove: {
      if (kindAt(change->path) != FileKind::kFile) return Status();
      Status status = disk->keepAside(change->path, sparePath(*change));
      change->spareMade = status.ok();
      if (status.ok()) status = disk->removeFile(change->path);
      return status.within("Failed to remove file " + shown(change->path));
    }
    case Change::Kind::kRemoveFolder:
      return disk->removeEmptyDirectory(change->path)
          .within("Failed to remove folder " + shown(change->path));
    case Change::Kind::kSetBits:
      return disk->setPermissions(change->path, change->newMode)
          .within("Failed to write file " + shown(change->path));
  }
  return Status();
}

// Undoes one change, made in full, in part or not at all, going by what is
// on disk and what the journal says was there. Safe to repeat, and to cut
// off after any step: each step leaves a state that the next try undoes
// alike, and nothing is removed that the old release may have had.
Status undo(const Change& change, Disk* disk) {
  Status status;
  switch (change.kind) {
    case Change::Kind::kMakeFolder:
      status = disk->removeEmptyDirectory(change.path);
      break;
    case Change::Kind::kReplace:
    case Change::Kind::kRemove: {
      const std::string spare = sparePath(change);
      const std::string temp = tempPath(change);
      if (change.spareMade && kindAt(spare) != FileKind::kMissing) {
        // Where the spare is a second name of the file still in place, the
        // rename does nothing and the spare is removed after it.
        status = disk->replaceFile(spare, change.path);
        if (status.ok()) status = disk->removeFile(spare);
      } else if (change.kind == Change::Kind::kReplace &&
                 !change.replacesFile && kindAt(temp) != FileKind::kFile &&
                 kindAt(change.path) == FileKind::kFile) {
        // Moved into place where the journal says no file was before.
        status = disk->removeFile(change.path);
      }
      if (status.ok() && change.kind == Change::Kind::kReplace)
        status = disk->removeFile(temp);
      break;
    }
    case Change::Kind::kRemoveFolder:
      status = disk->createDirectory(change.path);
      break;
    case Change::Kind::kSetBits:
      if (kindAt(change.path) == FileKind::kFile)
        status = disk->setPermissions(change.path, change.oldMode);
      break;
    case Change::Kind::kCreate:
      status = disk->removeFile(change.path);
      break;
    case Change::Kind::kAppend:
      if (kindAt(change.path) == FileKind::kFile)
        status = disk->truncateFile(change.path, change.oldLength);
      break;
  }
  return status.within("Failed to put back " + shown(change.path));
}

// Every change undone, the last first; the first failure is returned, but
// the rest are still tried.
Status undoAll(const std::vector<Change>& changes, Disk* disk) {
  Status first;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    Status status = undo(*change, disk);
    if (first.ok()) first = status;
  }
  return first;
}

// What a committed update kept aside goes.
void removeSpares(const std::vector<Change>& changes, Disk* disk) {
  for (const Change& change : changes)
    if (change.spareMade) (void)disk->removeFile(sparePath(change));
}

std::string journalPathFor(const std::string& recordPath) {
  return folderOf(recordPath) + kJournalFileName;
}

// The folder the record lies in, for syncNames.
std::string workingFolder(const std::string& recordPath) {
  std::string folder = folderOf(recordPath);
  return folder.empty() ? "." : folder;
}

}  // namespace

std::string encodeInstalledRelease(const InstalledRelease& installed) {
  return std::string(kReleaseStateHeader) + "\n" +
         std::to_string(installed.number) + "\n" + installed.version + "\n";
}

bool decodeInstalledRelease(std::string_view text,
                            InstalledRelease* installed) {
  std::string_view header, number, version;
  InstalledRelease read;
  if (!takeLine(&text, &header) || header != kReleaseStateHeader ||
      !takeLine(&text, &number) || !parseReleaseNumber(number, &read.number) ||
      !takeLine(&text, &version) || !text.empty())
    return false;
  read.version = std::string(version);
  if (!checkVersion(read.version).ok()) return false;
  *installed = std::move(read);
  return true;
}

bool readInstalledRelease(const std::string& recordPath,
                          InstalledRelease* installed) {
  FileHandle file;
  if (!openFile(folderOf(recordPath) + kReleaseStateFileName, "rb", &file).ok())
    return false;
  char buffer[kMaxReleaseStateBytes + 1];
  const size_t n = fread(buffer, 1, sizeof buffer, file.get());
  if (ferror(file.get()) || n > kMaxReleaseStateBytes) return false;
  return decodeInstalledRelease(std::string_view(buffer, n), installed);
}

Status checkReleaseOrder(const InstalledRelease& installed,
                         std::uint64_t release, const std::string& version) {
  if (release < installed.number)
    return Status::refused(
        "the release is older than the installed one (release " +
        std::to_string(release) + ", installed " +
        std::to_string(installed.number) + ")");
  if (release == installed.number && version != installed.version)
    return Status::refused("release " + std::to_string(release) +
                           " is already installed as version " +
                           printable(installed.version));
  return Status();
}

Status stageWrittenFile(TempFile* file, const std::string& path,
                        StagedRelease* staged) {
  // Synced with the staged files, before the journal names it.
  Status status = file->finish(Durability::kSyncLater);
  if (!status.ok()) return status.within("Failed to write file " + path);
  // From here the staged release removes it, unless it is committed.
  staged->changes.push_back(
      Change{Change::Kind::kReplace, path, file->bits(), ownNameBits()});
  file->release();
  return Status();
}

Status stageFileContents(const std::string& path, const std::string& bytes,
                         StagedRelease* staged) {
  TempFile file;
  Status status = file.create(path);
  if (status.ok() &&
      fwrite(bytes.data(), 1, bytes.size(), file.file()) != bytes.size())
    status = Status::failed(lastErrorText());
  if (!status.ok()) return status.within("Failed to write file " + path);
  return stageWrittenFile(&file, path, staged);
}

Status stageInstalledRelease(const InstalledRelease& installed,
                             const std::string& recordPath,
                             StagedRelease* staged) {
  return stageFileContents(folderOf(recordPath) + kReleaseStateFileName,
                           encodeInstalledRelease(installed), staged);
}

Status commitRelease(StagedRelease* staged, const std::string& version,
                     const std::string& recordPath,
                     const std::string& recordText, const CutOff& cut) {
  const std::string journal = journalPathFor(recordPath);
  const std::string folder = workingFolder(recordPath);
  std::vector<Change>& changes = staged->changes;
  Status status = lookBeforeReplacing(&changes);
  if (!status.ok()) return status;
  Disk disk(cut);
  status = disk.replaceFileContents(journal, encodeJournal(version, changes));
  if (status.ok()) status = disk.syncNames(folder);
  if (!status.ok())
    return disk.result(status.within("Failed to write file " + journal));
  // From here on the journal names every file: nothing is removed behind
  // its back, whatever happens.
  staged->keep();
  for (Change& change : changes) {
    status = apply(&change, &disk);
    if (!status.ok()) break;
  }
  if (status.ok()) {
    status = disk.syncNames(folder).within("Failed to write files below " +
                                           workingFolder(recordPath));
  }
  if (status.ok())
    status = disk.replaceFileContents(recordPath, recordText)
                 .within("Failed to write file " + recordPath);
  if (status.ok()) {
    // The record names the new release: the update has happened, whatever
    // follows. The journal goes only once that is on stable storage; after
    // a power cut before then, the next start finishes the update or, were
    // the record's rename lost, undoes it.
    status =
        disk.syncNames(folder).within("Failed to write file " + recordPath);
    if (status.ok()) {
      removeSpares(changes, &disk);
      (void)disk.removeFile(journal);
    }
    return disk.result(status);
  }
  // The old tree back on stable storage before the journal goes.
  Status undone = undoAll(changes, &disk);
  if (undone.ok()) undone = disk.syncNames(folder);
  if (undone.ok()) undone = disk.removeFile(journal);
  if (!undone.ok())
    return disk.result(status.followedBy(
        undone.text() + "; it will be put back at the next start"));
  return disk.result(status);
}

bool readRecord(const std::string& recordPath, std::string* version) {
  FileHandle file;
  if (!openFile(recordPath, "rb", &file).ok()) return false;
  char buffer[kMaxVersionTextBytes + 1];
  size_t n = fread(buffer, 1, sizeof buffer, file.get());
  if (ferror(file.get())) return false;
  *version = versionFromText(std::string(buffer, n));
  return true;
}

Status writeJournal(const std::string& recordPath, const std::string& version,
                    const std::vector<Change>& changes) {
  const std::string journal = journalPathFor(recordPath);
  Status status = replaceFileContents(journal, encodeJournal(version, changes));
  if (status.ok()) status = syncNames(workingFolder(recordPath));
  return status.within("Failed to write file " + journal);
}

Status removeJournal(const std::string& recordPath) {
  const std::string journal = journalPathFor(recordPath);
  return removeFile(journal).within("Failed to remove file " + journal);
}

bool hasJournal(const std::string& recordPath) {
  return kindAt(journalPathFor(recordPath)) == FileKind::kFile;
}

CutOff cutOffFromEnvironment(const char* variable) {
  CutOff cut;
  if (!kTestBuild) return cut;
  cut.afterSteps = std::atoi(environmentVariable(variable).c_str());
  cut.atCut = [] { endProcessAbruptly(kCutOffExitStatus); };
  return cut;
}

namespace {

// The journal beside the record: its version and changes.
Status readJournal(const std::string& recordPath, std::string* version,
                   std::vector<Change>* changes) {
  const std::string journal = journalPathFor(recordPath);
  FileHandle file;
  Status status = openFile(journal, "rb", &file);
  std::string text;
  if (status.ok()) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0)
      text.append(buffer, n);
    if (ferror(file.get())) status = Status::failed(lastErrorText());
  }
  file.reset();
  if (status.ok()) status = decodeJournal(text, version, changes);
  return status.within("Failed to read file " + journal);
}

}  // namespace

bool hasReadableJournal(const std::string& recordPath) {
  std::string version;
  std::vector<Change> changes;
  return hasJournal(recordPath) &&
         readJournal(recordPath, &version, &changes).ok();
}

Status recoverInterruptedUpdate(const std::string& recordPath,
                                const CutOff& cut) {
  const std::string journal = journalPathFor(recordPath);
  if (!hasJournal(recordPath)) return Status();
  std::string version;
  std::vector<Change> changes;
  Status status = readJournal(recordPath, &version, &changes);
  if (!status.ok()) return status;
  // Whatever an earlier recovery did before it was cut off, this one
  // finishes or undoes alike: no step changes the record.
  Disk disk(cut);
  std::string recorded;
  if (readRecord(recordPath, &recorded) && recorded == version) {
    removeSpares(changes, &disk);
  } else {
    status = undoAll(changes, &disk);
    if (status.ok()) status = disk.syncNames(workingFolder(recordPath));
    if (!status.ok()) return disk.result(status);
  }
  return disk.result(
      disk.removeFile(journal).within("Failed to remove file " + journal));
}

}  // namespace launcher
