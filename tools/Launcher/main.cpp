// The launcher: checks the update server for a newer client, installs it when
// there is one, and starts the client with the launcher's own arguments.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "extract.h"
#include "files.h"
#include "install.h"
#include "platform.h"
#include "progress.h"
#include "release.h"
#include "signature.h"
#include "transfer.h"

namespace {

using namespace launcher;

constexpr char kIncomplete[] =
    "Update incomplete; it will be tried again at the next start.";

// The installed version, from the local record. False when there is no
// record that can be read.
bool readLocalVersion(std::string* version) {
  FileHandle file;
  if (!openFile(kVersionFileName, "rb", &file).ok()) return false;
  char buffer[kMaxVersionTextBytes + 1];
  size_t n = fread(buffer, 1, sizeof buffer, file.get());
  if (ferror(file.get())) return false;
  *version = versionFromText(std::string(buffer, n));
  return true;
}

// The SHA-512 that a release's signature covers, computed as the archive
// arrives, so that checking it takes no second pass over the file.
class DigestWatcher : public DownloadWatcher {
 public:
  void begin() override { digest_ = std::make_unique<ArchiveDigest>(); }
  void add(const char* data, std::size_t size) override {
    digest_->update(data, size);
  }
  Status finish(Sha512Digest* digest, std::string* comment) {
    return digest_->finish(digest, comment);
  }

 private:
  std::unique_ptr<ArchiveDigest> digest_;
};

// The download's progress: the share received when the size is known, the
// megabytes received when it is not.
Status downloadClient(const std::string& url, const TransferOptions& options,
                      std::unique_ptr<TempFile>* archive,
                      DownloadWatcher* watcher) {
  ProgressLine progress(std::cout, "Downloading client");
  Status status = downloadFile(
      url, kArchiveFileName, options,
      [&progress](std::uint64_t received, std::uint64_t total) {
        if (total > 0) {
          progress.showShare(received, total);
        } else if (received > 0) {
          std::ostringstream megabytes;
          megabytes.setf(std::ios::fixed);
          megabytes.precision(1);
          megabytes << received / 1e6 << " MB";
          progress.show(megabytes.str());
        }
      },
      archive, watcher);
  progress.finish();
  return status;
}

// Takes the update lock, waiting while another launcher holds it. *waited
// tells whether it had to wait.
Status lockForUpdate(FileLock* lock, bool* waited) {
  *waited = false;
  Status status = lock->acquire(kLockFileName, false);
  if (status.kind() == Status::Kind::kBusy) {
    std::cout << "Another launcher is updating, waiting . . ." << std::endl;
    *waited = true;
    status = lock->acquire(kLockFileName, true);
  }
  return status.within(std::string("Failed to lock file ") + kLockFileName);
}

// Removes what a killed run left: temporary files and kept-aside old files
// beside the archive and the record, and below the client folder. Only safe
// while holding the lock, once no journal needs them.
void removeLeftovers() {
  std::vector<std::string> failed;
  FileInfo client;
  const bool hasClient = fileInfo(kClientFolderName, &client).ok() &&
                         client.kind == FileKind::kFolder;
  for (const char* kind : {"tmp", "old"}) {
    removeOwnFiles(".", kind, false, &failed);
    if (hasClient) removeOwnFiles(kClientFolderName, kind, true, &failed);
  }
  for (const std::string& problem : failed)
    std::cout << "Failed to remove leftover " << printable(problem)
              << std::endl;
}

// A second phase that a killed run left is finished or undone before the
// installed version is even read, so that the client that starts is wholly
// one release. A launcher that holds the lock is updating: it sees to it.
void recoverInterruptedUpdate() {
  if (!hasJournal(kVersionFileName)) return;
  FileLock lock;
  if (!lock.acquire(kLockFileName, false).ok()) return;
  Status status = launcher::recoverInterruptedUpdate(kVersionFileName);
  if (!status.ok())
    std::cout << "Could not complete the interrupted update: " << status.text()
              << std::endl;
}

// Downloads the release and installs it in two phases. First every entry
// that changes is unpacked, from the download's temporary file, under a
// temporary name beside its target, and all of it is put on stable storage;
// the installed client is untouched. Then the files are put in place, the
// archive becomes "client.zip", and the record is written last, as the mark
// of a complete install; a failure there undoes every change. Whatever
// fails or is killed, the next start sees the old version and tries again.
Status install(const std::string& base, const TransferOptions& options,
               const std::string& versionText,
               const std::vector<PublicKey>& trustedKeys) {
  std::unique_ptr<TempFile> archive;
  DigestWatcher digest;
  Status status = downloadClient(base + kArchiveFileName, options, &archive,
                                 trustedKeys.empty() ? nullptr : &digest);
  if (!status.ok()) return status;
  // Nothing is unpacked from an archive that the operator did not sign
  // for this very version.
  if (!trustedKeys.empty()) {
    Sha512Digest sha512;
    std::string comment;
    status = digest.finish(&sha512, &comment);
    if (status.ok())
      status = verifyRelease(comment, versionFromText(versionText), sha512,
                             trustedKeys);
    if (!status.ok())
      return Status::refused("Update refused: " + printable(status.text()));
  }
  StagedRelease staged;
  // Without a record, an empty client folder has nothing to keep.
  StageOptions stage;
  FileInfo record;
  stage.firstInstall = fileInfo(kVersionFileName, &record).ok() &&
                       record.kind == FileKind::kMissing;
  status = stageArchive(archive->path(), kClientFolderName, kArchiveFileName,
                        std::cout, &staged, stage);
  if (!status.ok()) return status;
  staged.addReplacement(archive.get());
  status = syncFiles(staged.tempPaths());
  if (!status.ok())
    return status.within(std::string("Failed to write files below ") +
                         kClientFolderName);
  return commitRelease(&staged, versionFromText(versionText), kVersionFileName,
                       versionText);
}

// Checks for a newer client and installs it.
void update(const std::string& localVersion) {
  const TransferOptions options = transferOptions();
  std::string base, text;
  Status status = updateBaseUrl(&base);
  if (status.ok())
    status = fetchText(base + kVersionFileName, kMaxVersionTextBytes, options,
                       &text);
  const std::string latestVersion = versionFromText(text);
  if (status.ok()) status = checkVersion(latestVersion);
  if (!status.ok()) {
    std::cout << "Could not check for updates: " << status.text() << std::endl;
    return;
  }
  std::cout << "Latest client version: " << printable(latestVersion)
            << std::endl;
  if (latestVersion == localVersion) {
    std::cout << "Client is already up-to-date." << std::endl;
    return;
  }

  std::vector<PublicKey> trustedKeys;
  status = trustedReleaseKeys(&trustedKeys);
  if (!status.ok()) {
    std::cout << "Could not check for updates: " << printable(status.text())
              << std::endl;
    return;
  }

  FileLock lock;
  bool waited = false;
  status = lockForUpdate(&lock, &waited);
  if (!status.ok()) {
    std::cout << status.text() << std::endl << kIncomplete << std::endl;
    return;
  }
  // The launcher that held the lock has most likely just installed it.
  std::string installedVersion;
  if (waited && readLocalVersion(&installedVersion) &&
      installedVersion == latestVersion) {
    std::cout << "Client is already up-to-date." << std::endl;
    return;
  }
  removeLeftovers();

  std::cout << "Downloading newer client . . ." << std::endl;
  status = install(base, options, text, trustedKeys);
  if (!status.ok())
    std::cout << status.text() << std::endl << kIncomplete << std::endl;
}

// Starts the client in its folder with the launcher's arguments, without
// waiting for it.
bool startClient(const std::vector<std::string>& args) {
  const std::string program =
      std::string(kClientFolderName) + "/" + kClientProgramName;
  std::string cwd;
  Status status = currentDirectory(&cwd);
  if (status.ok())
    status =
        startDetached(cwd + "/" + program, args, cwd + "/" + kClientFolderName)
            .within(program);
  if (!status.ok())
    std::cout << "Failed to start client: " << status.text() << std::endl;
  return status.ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = commandLineArguments(argc, argv);
  recoverInterruptedUpdate();
  std::string localVersion;
  if (readLocalVersion(&localVersion))
    std::cout << " Local client version: " << printable(localVersion)
              << std::endl;
  else
    std::cout << "No local client found" << std::endl;
  update(localVersion);
  return startClient(args) ? 0 : 1;
}
