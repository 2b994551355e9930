#include "update.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "appendedarchive.h"
#include "checkedslices.h"
#include "commit.h"
#include "digestwatcher.h"
#include "diskspace.h"
#include "extract.h"
#include "fetch.h"
#include "filerecord.h"
#include "files.h"
#include "mirrors.h"
#include "partial.h"
#include "platform.h"
#include "progress.h"
#include "release.h"
#include "releasekeys.h"
#include "selfupdate.h"
#include "signature.h"
#include "stagingbehind.h"
#include "transfer.h"
#include "zipreader.h"

namespace launcher {
namespace {

// Tells each failover on a line of its own.
std::function<void(const std::string&)> tellLines(std::ostream& out) {
  return [&out](const std::string& line) { out << line << std::endl; };
}

constexpr char kIncomplete[] =
    "Update incomplete; it will be tried again at the next start.";

// The release the server offers, as the check found it.
struct Latest {
  Mirrors* mirrors = nullptr;  // the server's, of which `base` is the first
  std::string base;            // the server's address, ending in "/"
  std::string versionText;     // its version.txt, written as the record
  std::string version;
  std::vector<PublicKey> trustedKeys;  // none: releases are not checked
};

StageOptions stageOptions() {
  // Without a record, an empty client folder has nothing to keep.
  StageOptions options;
  FileInfo record;
  options.firstInstall = fileInfo(kVersionFileName, &record).ok() &&
                         record.kind == FileKind::kMissing;
  options.fileRecordPath = folderOf(kVersionFileName) + kFileRecordName;
  return options;
}

// The progress line of the download: the share of the bytes downloaded
// when their number is known, the megabytes received when it is not.
ProgressFunction downloadProgress(ProgressLine* progress) {
  return [progress](std::uint64_t received, std::uint64_t total) {
    if (total > 0) {
      progress->showShare(received, total);
    } else if (received > 0) {
      std::ostringstream megabytes;
      megabytes.setf(std::ios::fixed);
      megabytes.precision(1);
      megabytes << received / 1e6 << " MB";
      progress->show(megabytes.str());
    }
  };
}

// What the fetch does at its turns: staging starts behind it once the
// plan is made, and nothing is written of an update that does not fit on
// the disk.
FetchHooks fetchHooks(StagingBehind* behind) {
  FetchHooks hooks;
  hooks.planned = [behind](const std::string& archivePath, ArchiveIndex* index,
                           std::optional<ArchiveIndex>* installed,
                           std::uint64_t total) {
    return behind->start(archivePath, kClientFolderName, kArchiveFileName,
                         index, installed, total, stageOptions());
  };
  hooks.beforeWriting = [](std::uint64_t archiveBytes,
                           const ArchiveIndex* index,
                           const ArchiveIndex* installed) {
    return checkDiskSpace(kClientFolderName,
                          updateBytes(archiveBytes, index, installed));
  };
  return hooks;
}

// Whether `comment` is a trusted signature of the archive for the version
// that it names: the archive is whole as the operator signed it, if for
// another version than the one asked for.
bool signedAsItIs(const std::string& comment, std::uint64_t length,
                  const Sha512Digest& treeDigest,
                  const std::vector<PublicKey>& trustedKeys) {
  SignatureComment fields;
  std::uint64_t release = 0;
  return parseSignatureComment(comment, &fields).ok() &&
         verifyRelease(comment, fields.version, length, treeDigest, trustedKeys,
                       &release)
             .ok();
}

// Nothing is staged from an archive that the operator did not sign for this
// very version. *signedRelease is the number it was signed as.
// *slices are those of the archive checked, to be kept. *asSigned tells,
// of a refusal, that the archive is as it was signed, for another version:
// it came from the server as it is.
Status verifyClient(DigestWatcher* digest, const Latest& latest,
                    std::uint64_t* signedRelease, CheckedSlices* slices,
                    bool* asSigned) {
  *asSigned = false;
  if (latest.trustedKeys.empty()) return Status();
  std::uint64_t length = 0;
  Sha512Digest treeDigest;
  std::string comment;
  Status status = digest->finish(&length, &treeDigest, &comment);
  if (status.ok()) {
    status = verifyRelease(comment, latest.version, length, treeDigest,
                           latest.trustedKeys, signedRelease);
    *asSigned = !status.ok() &&
                signedAsItIs(comment, length, treeDigest, latest.trustedKeys);
  }
  if (!status.ok())
    return Status::refused("Update refused: " + printable(status.text()));
  slices->archiveLength = length + comment.size();
  slices->digests = digest->wholeSlices();
  return status;
}

// Nor from a signed release older than the one installed. Without a state
// file (gone, or damaged) any number is taken.
Status checkNotOlder(const Latest& latest, std::uint64_t signedRelease) {
  InstalledRelease installed;
  if (latest.trustedKeys.empty() ||
      !readInstalledRelease(kVersionFileName, &installed))
    return Status();
  Status status = checkReleaseOrder(installed, signedRelease, latest.version);
  if (!status.ok()) return Status::refused("Update refused: " + status.text());
  return status;
}

// A download whose central directory came last was checked against the
// disk for the archive alone: the entries are, once it is there, before
// staging writes any. What is read here is staging's, not read again.
Status checkSpaceToStage(FetchReport* report) {
  if (report->archive) return Status();
  FileHandle file;
  std::uint64_t size = 0;
  ArchiveIndex index;
  // What cannot be read is left to staging, which tells why.
  if (!readArchiveIndex(kPartialFileName, &file, &size, &index).ok())
    return Status();
  if (!report->installed) {
    ArchiveIndex installed;
    FileHandle installedFile;
    if (readArchiveIndex(kArchiveFileName, &installedFile, &size, &installed)
            .ok())
      report->installed = std::move(installed);
  }
  Status status = checkDiskSpace(
      kClientFolderName,
      updateBytes(0, &index,
                  report->installed ? &*report->installed : nullptr));
  report->archive = std::move(index);
  return status;
}

Status stageClient(StagedRelease* staged, FetchReport* report,
                   std::ostream& out) {
  Status status = checkSpaceToStage(report);
  if (!status.ok()) return status;
  StageOptions options = stageOptions();
  // What the download read of both archives is not read again.
  if (report->archive) options.archiveIndex = &*report->archive;
  if (report->installed) options.installedIndex = &*report->installed;
  return stageArchive(
      report->appendedTo > 0 ? kArchiveFileName : kPartialFileName,
      kClientFolderName, kArchiveFileName, out, staged, options);
}

// The download becomes "client.zip" (or, appended to it, stays there), and
// a signed release's number the state file, as the last changes;
// everything staged is on stable storage before the journal names it.
Status commitClient(StagedRelease* staged, const Latest& latest,
                    std::uint64_t signedRelease, const CheckedSlices& slices,
                    AppendedArchive* appended) {
  const std::string archivePath =
      appended->active() ? kArchiveFileName : kPartialFileName;
  // The commit's journal names the append from here on, done or undone.
  if (appended->active()) {
    staged->changes.push_back(appended->handOver());
  } else {
    staged->addReplacement(kPartialFileName, kArchiveFileName);
    // The download is the staged release's now, put in place or removed
    // with it: its state goes before a journal names it, so that no commit,
    // cut off or not, leaves the state behind.
    PartialDownload(kPartialFileName, nullptr).forgetState();
  }
  // A launcher without keys trusts no number, and keeps none; nor a list
  // of mirrors, which only a signature vouches for.
  if (!latest.trustedKeys.empty()) {
    Status status = stageInstalledRelease({signedRelease, latest.version},
                                          kVersionFileName, staged);
    if (status.ok())
      status = stageCheckedSlices(slices, kVersionFileName, staged);
    if (status.ok())
      status = stageMirrorList(archivePath, kVersionFileName, staged);
    if (!status.ok()) return status;
  }
  Status status = syncFiles(staged->tempPaths());
  if (!status.ok())
    return status.within(std::string("Failed to write files below ") +
                         kClientFolderName);
  status = commitRelease(staged, latest.version, kVersionFileName,
                         latest.versionText,
                         cutOffFromEnvironment(kCutCommitVariable));
  if (status.ok()) discardPartial(kPartialFileName);
  return status;
}

// One try of an update: the download, its check, staging and committing,
// with everything they work with.
class UpdateTry {
 public:
  UpdateTry(Connection* connection, const Latest& latest, bool useRanges,
            std::ostream& out)
      : connection_(connection),
        latest_(latest),
        useRanges_(useRanges),
        out_(out),
        appended_(kVersionFileName, kArchiveFileName, latest.version),
        behind_(out) {}
  UpdateTry(const UpdateTry&) = delete;
  UpdateTry& operator=(const UpdateTry&) = delete;

  Status run();
  // After a failed run: whether the archive, which arrived put together
  // from pieces (not downloaded whole in this try), may pass when
  // downloaded whole. Not when what refused it came from the server as it
  // is, nor after a download that failed.
  bool worthWholeAgain() const {
    return useRanges_ && fetched_ && report_.assembled() && !refusedAsServed_;
  }

 private:
  Status fetch();
  Status verifyAndStage();
  Status cutBack();

  Connection* connection_;
  const Latest& latest_;
  const bool useRanges_;
  std::ostream& out_;
  // Cut back last, once nothing reads the archive any more.
  AppendedArchive appended_;
  DigestWatcher digest_;
  FetchReport report_;
  StagedRelease staged_;
  StagingBehind behind_;
  bool fetched_ = false;     // the archive arrived whole
  bool overlapped_ = false;  // staged behind the download
  std::uint64_t signedRelease_ = 0;
  CheckedSlices slices_;  // of the new archive, once checked
  bool refusedAsServed_ = false;
};

Status UpdateTry::run() {
  Status status = fetch();
  if (status.ok()) status = verifyAndStage();
  if (status.ok())
    return commitClient(overlapped_ ? behind_.staged() : &staged_, latest_,
                        signedRelease_, slices_, &appended_);
  const Status undone = cutBack();
  if (!undone.ok()) return status.followedBy(undone.text());
  // A download that ended early is kept for the next try; an archive that
  // arrived and was refused goes.
  if (fetched_) discardPartial(kPartialFileName);
  return status;
}

// Fetches the release's archive into kPartialFileName, or onto the end of
// kArchiveFileName when it is that one with bytes added, with a progress
// line that follows the bytes downloaded. Staging runs behind it when the
// central directory comes first.
Status UpdateTry::fetch() {
  // What was hashed of the installed archive is not hashed again when the
  // new one is appended to it.
  CheckedSlices installed;
  if (!latest_.trustedKeys.empty() &&
      readCheckedSlices(kVersionFileName, kArchiveFileName, &installed))
    digest_.knowSlices(kArchiveFileName, std::move(installed.digests));
  FetchOptions options;
  options.url = latest_.base + kArchiveFileName;
  options.installedArchive = kArchiveFileName;
  options.partialPath = kPartialFileName;
  options.useRanges = useRanges_;
  options.append = &appended_;
  options.hooks = fetchHooks(&behind_);
  ProgressLine progress(out_, "Downloading client");
  // A failover is told on a line of its own, below the progress line.
  Mirrors& mirrors = *latest_.mirrors;
  mirrors.tell = [this, &progress](const std::string& line) {
    progress.finish();
    out_ << line << std::endl;
  };
  Status status =
      fetchArchive(connection_, options, out_, downloadProgress(&progress),
                   latest_.trustedKeys.empty() ? nullptr : &digest_, &report_);
  progress.finish();
  mirrors.tell = tellLines(out_);
  if (!status.ok()) return status;
  fetched_ = true;
  // The download is over: what it freed goes back to the OS, as staging
  // behind it, whose threads allocate from arenas of their own, would not
  // reuse it.
  if (behind_.started()) returnFreeMemory();
  // The archive is the one staging behind it planned for only when the
  // plan went through; else it is staged again, from the file.
  overlapped_ = behind_.started() && report_.archive;
  if (!overlapped_ && behind_.started()) {
    behind_.cancel();
    // It took the installed archive's directory: read again.
    report_.installed.reset();
  }
  return status;
}

// What staging refuses (a release without its program) it reads from the
// central directory, which came from the server as it is: the whole archive
// would be refused alike, and so would an older release, whose number a
// verified signature vouches for, or one signed for another version than
// the version text (a cache that kept an older text). A signature that
// does not match may be the assembling's fault.
Status UpdateTry::verifyAndStage() {
  Status status = verifyClient(&digest_, latest_, &signedRelease_, &slices_,
                               &refusedAsServed_);
  if (status.ok()) {
    status = checkNotOlder(latest_, signedRelease_);
    refusedAsServed_ = !status.ok();
  }
  if (status.ok()) {
    status =
        overlapped_ ? behind_.finish() : stageClient(&staged_, &report_, out_);
    refusedAsServed_ = status.kind() == Status::Kind::kRefused;
  }
  return status;
}

// Whatever failed, nothing reads the archive appended to any more before
// it is cut back.
Status UpdateTry::cutBack() {
  behind_.cancel();
  digest_.stop();
  return appended_.cutBack();
}

// Downloads the release and applies it in two phases. Staging unpacks every
// entry that changes, from the download, under a temporary name beside its
// target, and puts all of it on stable storage; the installed client is
// untouched. It runs behind the download, on the entries whose bytes have
// come, when the central directory comes first (the server takes ranges);
// else after it. Nothing is committed before the whole archive is there and
// verified. Committing puts the files in place, makes the download
// "client.zip", and writes the record last, as the mark of a complete
// update; a failure there undoes every change. Whatever fails or is killed,
// the next start sees the old version and tries again.
//
// The download reuses what it can of the installed archive and of a
// download that an earlier run did not finish; an archive put together so
// that fails to verify or to stage is downloaded whole once more.
Status downloadAndApply(Connection* connection, const Latest& latest,
                        std::ostream& out) {
  Status status;
  for (bool useRanges : {true, false}) {
    UpdateTry attempt(connection, latest, useRanges, out);
    status = attempt.run();
    if (status.ok() || !attempt.worthWholeAgain()) break;
    out << status.text() << std::endl
        << "Downloading the whole archive instead . . ." << std::endl;
  }
  return status;
}

// Asks the server which release is the latest, from the first of its
// mirrors that answers.
Status checkLatest(Connection* connection, Latest* latest) {
  latest->base = latest->mirrors->first();
  Status status =
      connection->fetchText(latest->base + kVersionFileName,
                            kMaxVersionTextBytes, &latest->versionText);
  latest->version = versionFromText(latest->versionText);
  if (status.ok()) status = checkVersion(latest->version);
  return status;
}

// The mirrors that the run asks: a launcher with release keys takes those
// that the installed signed release listed.
Status runMirrors(std::vector<std::string>* bases) {
  std::vector<PublicKey> keys;
  const bool keyed = trustedReleaseKeys(&keys).ok() && !keys.empty();
  return updateMirrors(
      keyed ? folderOf(kVersionFileName) + kMirrorsFileName : "", bases);
}

// With release keys, an archive's end whose signature is for another
// version than the one asked for is another release's archive: a mirror
// that serves it is left for one that serves this release. An end that
// holds no signature is left to the check of the whole archive.
Status checkEndOf(const Latest& latest, const std::string& end) {
  if (latest.trustedKeys.empty()) return Status();
  const std::size_t at = findEndRecord(end);
  if (at == std::string::npos) return Status();
  SignatureComment fields;
  if (!parseSignatureComment(std::string_view(end).substr(at + kZipEndSize),
                             &fields)
           .ok() ||
      fields.version == latest.version)
    return Status();
  return Status::refused("it serves the archive of version " +
                         printable(fields.version));
}

// Takes the update lock, waiting while another launcher holds it. *waited
// tells whether it had to wait.
Status lockForUpdate(FileLock* lock, bool* waited, std::ostream& out) {
  *waited = false;
  Status status = lock->acquire(kLockFileName, false);
  if (status.kind() == Status::Kind::kBusy) {
    out << "Another launcher is updating, waiting . . ." << std::endl;
    *waited = true;
    status = lock->acquire(kLockFileName, true);
  }
  return status.within(std::string("Failed to lock file ") + kLockFileName);
}

// Removes what a killed run left: temporary files and kept-aside old files
// beside the archive and the record, and below the client folder. Only while
// holding the lock. False, with nothing removed, while a journal that its
// recovery could not carry out still needs them: the next start tries it
// again, and nothing may be updated over it meanwhile.
bool removeLeftovers(std::ostream& out) {
  if (hasReadableJournal(kVersionFileName)) return false;
  std::vector<std::string> failed;
  FileInfo client;
  const bool hasClient = fileInfo(kClientFolderName, &client).ok() &&
                         client.kind == FileKind::kFolder;
  for (const char* kind : {"tmp", "old"}) {
    removeOwnFiles(".", kind, false, &failed);
    if (hasClient) removeOwnFiles(kClientFolderName, kind, true, &failed);
  }
  removeLauncherLeftovers(&failed);
  Status status = removeStrayState(kPartialFileName);
  if (!status.ok())
    failed.push_back(PartialDownload::statePathOf(kPartialFileName) + ": " +
                     status.text());
  for (const std::string& problem : failed)
    out << "Failed to remove leftover " << printable(problem) << std::endl;
  return true;
}

// The installed release may carry a launcher for this platform that the
// running one is not: an earlier start may have been killed before it was
// put in place, or the player put an older launcher back. Asked while no
// other launcher updates, and left to a later start when one does.
void checkLauncher(const Latest& latest, std::ostream& out) {
  if (!launcherToCheck(latest.version)) return;
  FileLock lock;
  std::vector<PublicKey> keys;
  if (!lock.acquire(kLockFileName, false).ok() ||
      !trustedReleaseKeys(&keys).ok())
    return;
  if (!removeLeftovers(out)) return;
  updateLauncher(kArchiveFileName, latest.version, keys, false, out);
}

}  // namespace

void recoverKilledCommit(std::ostream& out) {
  if (!hasJournal(kVersionFileName)) return;
  FileLock lock;
  if (!lock.acquire(kLockFileName, false).ok()) return;
  Status status = recoverInterruptedUpdate(
      kVersionFileName, cutOffFromEnvironment(kCutRecoveryVariable));
  if (!status.ok())
    out << "Could not complete the interrupted update: " << status.text()
        << std::endl;
  // An older launcher's commit, cut off, may have left the download's
  // state; a failure is told by the update's sweep, at a start that gets
  // there.
  (void)removeStrayState(kPartialFileName);
}

void update(const std::string& localVersion, std::ostream& out) {
  TransferOptions options;
  const Status setting = transferOptions(&options);
  if (!setting.ok()) out << setting.text() << std::endl;
  std::vector<std::string> bases;
  Status status = runMirrors(&bases);
  if (!status.ok()) {
    out << "Could not check for updates: " << status.text() << std::endl;
    return;
  }
  Mirrors mirrors(std::move(bases));
  mirrors.tell = tellLines(out);
  // Every request of the run goes through this one connection.
  Connection connection(options);
  connection.setMirrors(&mirrors);
  Latest latest;
  latest.mirrors = &mirrors;
  status = checkLatest(&connection, &latest);
  if (!status.ok()) {
    out << "Could not check for updates: " << status.text() << std::endl;
    return;
  }
  out << "Latest client version: " << printable(latest.version) << std::endl;
  if (latest.version == localVersion) {
    out << "Client is already up-to-date." << std::endl;
    checkLauncher(latest, out);
    return;
  }
  status = trustedReleaseKeys(&latest.trustedKeys);
  if (!status.ok()) {
    out << "Could not check for updates: " << printable(status.text())
        << std::endl;
    return;
  }
  mirrors.checkEnd = [&latest](const std::string& end) {
    return checkEndOf(latest, end);
  };

  FileLock lock;
  bool waited = false;
  status = lockForUpdate(&lock, &waited, out);
  if (!status.ok()) {
    out << status.text() << std::endl << kIncomplete << std::endl;
    return;
  }
  // The launcher that held the lock has most likely just updated to it.
  std::string recorded;
  if (waited && readRecord(kVersionFileName, &recorded) &&
      recorded == latest.version) {
    out << "Client is already up-to-date." << std::endl;
    return;
  }
  if (!removeLeftovers(out)) {
    out << kIncomplete << std::endl;
    return;
  }

  out << "Downloading newer client . . ." << std::endl;
  status = downloadAndApply(&connection, latest, out);
  if (!status.ok()) {
    out << status.text() << std::endl << kIncomplete << std::endl;
    return;
  }
  updateLauncher(kArchiveFileName, latest.version, latest.trustedKeys, true,
                 out);
}

}  // namespace launcher
