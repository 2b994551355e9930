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
#include "platform.h"
#include "transfer.h"
#include "version.h"

namespace {

using namespace launcher;

constexpr char kRecordPath[] = "version.txt";
constexpr char kArchivePath[] = "client.zip";
constexpr char kClientFolder[] = "Tarvon client";
constexpr char kClientProgram[] = "client.exe";
// Held while a launcher updates, so that two never update at once.
constexpr char kLockPath[] = "launcher.lock";
// A version text is one short line; anything longer is not one.
constexpr std::size_t kMaxVersionTextBytes = 4096;

// The installed version, from the local record. False when there is no
// record that can be read.
bool readLocalVersion(std::string* version) {
  std::string err;
  FileHandle file(openFile(kRecordPath, "rb", &err));
  if (!file) return false;
  char buffer[kMaxVersionTextBytes + 1];
  size_t n = fread(buffer, 1, sizeof buffer, file.get());
  if (ferror(file.get())) return false;
  *version = versionFromText(std::string(buffer, n));
  return true;
}

// One console line that follows a download: the share received when the size
// is known, the megabytes received when it is not. Redrawn only when the
// figure changes.
class DownloadProgress {
 public:
  void operator()(std::uint64_t received, std::uint64_t total) {
    std::ostringstream figure;
    if (total > 0) {
      figure << (received >= total ? 100 : received * 100 / total) << "%";
    } else if (received > 0) {
      figure.setf(std::ios::fixed);
      figure.precision(1);
      figure << received / 1e6 << " MB";
    } else {
      return;
    }
    if (figure.str() == shown_) return;
    shown_ = figure.str();
    std::cout << "\rDownloading client: " << shown_ << std::flush;
  }

  // Leaves the progress line, if one was drawn.
  void finish() {
    if (!shown_.empty()) std::cout << std::endl;
  }

 private:
  std::string shown_;
};

bool downloadClient(const std::string& url, const TransferOptions& options,
                    std::unique_ptr<TempFile>* archive) {
  DownloadProgress progress;
  std::string err;
  bool ok = downloadFile(
      url, kArchivePath, options,
      [&progress](std::uint64_t received, std::uint64_t total) {
        progress(received, total);
      },
      archive, &err);
  progress.finish();
  if (!ok) std::cout << err << std::endl;
  return ok;
}

// Takes the update lock, waiting while another launcher holds it. *waited
// tells whether it had to wait.
bool lockForUpdate(FileLock* lock, bool* waited) {
  bool busy = false;
  std::string err;
  *waited = false;
  bool ok = lock->acquire(kLockPath, false, &busy, &err);
  if (!ok && busy) {
    std::cout << "Another launcher is updating, waiting . . ." << std::endl;
    *waited = true;
    ok = lock->acquire(kLockPath, true, &busy, &err);
  }
  if (!ok)
    std::cout << "Failed to lock file " << kLockPath << ": " << err
              << std::endl;
  return ok;
}

// Removes what a killed run left: temporary files beside the archive and the
// record, and below the client folder. Only safe while holding the lock.
void removeLeftovers() {
  std::vector<std::string> failed;
  removeTempFiles(".", false, &failed);
  std::string err;
  if (createDirectory(kClientFolder, &err))
    removeTempFiles(kClientFolder, true, &failed);
  for (const std::string& problem : failed)
    std::cout << "Failed to remove leftover " << problem << std::endl;
}

// Checks for a newer client and installs it. The archive is unpacked from
// the download's temporary file, which becomes "client.zip" only once the
// unpacking is complete; the record is written last, as the mark of a
// complete install. Whatever fails or is killed before it, the next start
// sees the old version and tries again.
void update(const std::string& localVersion) {
  const TransferOptions options = transferOptions();
  std::string base, text, err;
  if (!updateBaseUrl(&base, &err) ||
      !fetchText(base + kRecordPath, kMaxVersionTextBytes, options, &text,
                 &err)) {
    std::cout << "Could not check for updates: " << err << std::endl;
    return;
  }
  const std::string latestVersion = versionFromText(text);
  if (!checkVersion(latestVersion, &err)) {
    std::cout << "Could not check for updates: " << err << std::endl;
    return;
  }
  std::cout << "Latest client version: " << latestVersion << std::endl;
  if (latestVersion == localVersion) {
    std::cout << "Client is already up-to-date." << std::endl;
    return;
  }

  const char* const incomplete =
      "Update incomplete; it will be tried again at the next start.";
  FileLock lock;
  bool waited = false;
  if (!lockForUpdate(&lock, &waited)) {
    std::cout << incomplete << std::endl;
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
  std::unique_ptr<TempFile> archive;
  bool installed =
      downloadClient(base + kArchivePath, options, &archive) &&
      extractArchive(archive->path(), kClientFolder, std::cout);
  if (installed && !archive->commit(&err)) {
    std::cout << "Failed to write file " << kArchivePath << ": " << err
              << std::endl;
    installed = false;
  }
  if (installed && !replaceFileContents(kRecordPath, text, &err)) {
    std::cout << "Failed to write file " << kRecordPath << ": " << err
              << std::endl;
    installed = false;
  }
  if (!installed) std::cout << incomplete << std::endl;
}

// Starts the client in its folder with the launcher's arguments, without
// waiting for it.
bool startClient(const std::vector<std::string>& args) {
  const std::string program = std::string(kClientFolder) + "/" + kClientProgram;
  std::string cwd, err;
  bool ok = currentDirectory(&cwd, &err);
  if (ok) {
    ok = startDetached(cwd + "/" + program, args, cwd + "/" + kClientFolder,
                       &err);
    if (!ok) err = program + ": " + err;
  }
  if (!ok) std::cout << "Failed to start client: " << err << std::endl;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = commandLineArguments(argc, argv);
  std::string localVersion;
  if (readLocalVersion(&localVersion))
    std::cout << " Local client version: " << localVersion << std::endl;
  else
    std::cout << "No local client found" << std::endl;
  update(localVersion);
  return startClient(args) ? 0 : 1;
}
