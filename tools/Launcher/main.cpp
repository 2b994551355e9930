// The launcher: checks the update server for a newer client, installs it when
// there is one, and starts the client with the launcher's own arguments.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commit.h"
#include "extract.h"
#include "fetch.h"
#include "files.h"
#include "platform.h"
#include "progress.h"
#include "release.h"
#include "signature.h"
#include "transfer.h"

namespace {

using namespace launcher;

constexpr char kIncomplete[] =
    "Update incomplete; it will be tried again at the next start.";

// The SHA-512 that a release's signature covers, computed as the archive
// arrives, so that checking it takes no second pass over the file. The
// hashing runs on a thread of its own, fed blocks of what was written: the
// download waits for it only when it is kMostBlocks ahead, on a line faster
// than one core's SHA-512.
class DigestWatcher : public DownloadWatcher {
 public:
  ~DigestWatcher() override { stop(); }

  void begin() override {
    stop();
    digest_ = std::make_unique<ArchiveDigest>();
    done_ = false;
    block_.clear();
    hasher_ = std::thread([this] { hash(); });
  }

  void add(const char* data, std::size_t size) override {
    while (size > 0) {
      const std::size_t n = std::min(size, kBlockSize - block_.size());
      block_.insert(block_.end(), data, data + n);
      data += n;
      size -= n;
      if (block_.size() == kBlockSize) {
        hand(std::move(block_));
        block_ = std::vector<char>();
        block_.reserve(kBlockSize);
      }
    }
  }

  Status finish(Sha512Digest* digest, std::string* comment) {
    if (!block_.empty()) hand(std::move(block_));
    block_ = std::vector<char>();
    stop();
    return digest_->finish(digest, comment);
  }

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  static constexpr std::size_t kMostBlocks = 8;  // waiting to be hashed

  void hand(std::vector<char> block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return blocks_.size() < kMostBlocks; });
    blocks_.push_back(std::move(block));
    changed_.notify_all();
  }

  void hash() {
    for (;;) {
      std::vector<char> block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !blocks_.empty() || done_; });
        if (blocks_.empty()) return;
        block = std::move(blocks_.front());
        blocks_.pop_front();
        changed_.notify_all();
      }
      digest_->update(block.data(), block.size());
    }
  }

  // Lets the thread hash what it was given, and ends it.
  void stop() {
    if (!hasher_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    hasher_.join();
  }

  std::unique_ptr<ArchiveDigest> digest_;
  std::vector<char> block_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> blocks_;
  bool done_ = false;
  std::thread hasher_;
};

// Fetches the release's archive into kPartialFileName, with a progress line
// that follows the bytes downloaded: their share when their number is
// known, the megabytes received when it is not.
Status fetchClient(Connection* connection, const std::string& url,
                   bool useRanges, DownloadWatcher* watcher,
                   FetchReport* report) {
  FetchOptions options;
  options.url = url;
  options.keptArchive = kArchiveFileName;
  options.partialPath = kPartialFileName;
  options.useRanges = useRanges;
  ProgressLine progress(std::cout, "Downloading client");
  Status status = fetchArchive(
      connection, options, std::cout,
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
      watcher, report);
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
// that changes is unpacked, from the download, under a temporary name
// beside its target, and all of it is put on stable storage; the installed
// client is untouched. Then the files are put in place, the download
// becomes "client.zip", and the record is written last, as the mark of a
// complete install; a failure there undoes every change. Whatever fails or
// is killed, the next start sees the old version and tries again.
//
// The download reuses what it can of the installed archive and of a
// download that an earlier run did not finish; an archive put together so
// that fails to verify or to unpack is downloaded whole once more.
Status install(Connection* connection, const std::string& base,
               const std::string& versionText,
               const std::vector<PublicKey>& trustedKeys) {
  const std::string version = versionFromText(versionText);
  for (bool useRanges = true;; useRanges = false) {
    DigestWatcher digest;
    FetchReport report;
    Status status =
        fetchClient(connection, base + kArchiveFileName, useRanges,
                    trustedKeys.empty() ? nullptr : &digest, &report);
    if (!status.ok()) return status;
    const bool again = useRanges && report.assembled();
    // Nothing is unpacked from an archive that the operator did not sign
    // for this very version.
    if (!trustedKeys.empty()) {
      Sha512Digest sha512;
      std::string comment;
      status = digest.finish(&sha512, &comment);
      if (status.ok())
        status = verifyRelease(comment, version, sha512, trustedKeys);
      if (!status.ok())
        status = Status::refused("Update refused: " + printable(status.text()));
    }
    StagedRelease staged;
    // Without a record, an empty client folder has nothing to keep.
    StageOptions stage;
    FileInfo record;
    stage.firstInstall = fileInfo(kVersionFileName, &record).ok() &&
                         record.kind == FileKind::kMissing;
    if (status.ok())
      status = stageArchive(kPartialFileName, kClientFolderName,
                            kArchiveFileName, std::cout, &staged, stage);
    if (!status.ok()) {
      discardPartial(kPartialFileName);
      if (!again) return status;
      std::cout << status.text() << std::endl
                << "Downloading the whole archive instead . . ." << std::endl;
      continue;
    }
    staged.addReplacement(kPartialFileName, kArchiveFileName);
    status = syncFiles(staged.tempPaths());
    if (!status.ok())
      return status.within(std::string("Failed to write files below ") +
                           kClientFolderName);
    status = commitRelease(&staged, version, kVersionFileName, versionText);
    if (status.ok()) discardPartial(kPartialFileName);
    return status;
  }
}

// Checks for a newer client and installs it.
void update(const std::string& localVersion) {
  // Every request of the run goes over this one connection.
  Connection connection(transferOptions());
  std::string base, text;
  Status status = updateBaseUrl(&base);
  if (status.ok())
    status = connection.fetchText(base + kVersionFileName, kMaxVersionTextBytes,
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
  if (waited && readRecord(kVersionFileName, &installedVersion) &&
      installedVersion == latestVersion) {
    std::cout << "Client is already up-to-date." << std::endl;
    return;
  }
  removeLeftovers();

  std::cout << "Downloading newer client . . ." << std::endl;
  status = install(&connection, base, text, trustedKeys);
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
  // Nothing installed: the OS's reason would name some other cause.
  FileInfo info;
  if (status.ok() && fileInfo(program, &info).ok() &&
      info.kind == FileKind::kMissing)
    status = Status::failed(program + " is not there");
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
  Utf8Console console;
  const std::vector<std::string> args = commandLineArguments(argc, argv);
  recoverInterruptedUpdate();
  std::string localVersion;
  if (readRecord(kVersionFileName, &localVersion))
    std::cout << " Local client version: " << printable(localVersion)
              << std::endl;
  else
    std::cout << "No local client found" << std::endl;
  update(localVersion);
  return startClient(args) ? 0 : 1;
}
