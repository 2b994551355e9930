// What the plain download of an archive and the update by ranges share:
// the connection, the file being written, the report and the progress line
// they count into, and the texts of their failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fetch.h"
#include "partial.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

// One fetch of the archive at options.url into options.partialPath. The
// references must outlive it.
struct FetchContext {
  FetchContext(Connection* connection, const FetchOptions& options,
               const ProgressFunction& progress, DownloadWatcher* watcher,
               FetchReport* report);

  // Writes what arrived to the target and counts it. Fails, within
  // failedWrite, when it cannot be written.
  Status take(const char* data, std::size_t size);
  // Counts `size` bytes received for the progress line and the report.
  void received(std::size_t size);

  Connection* connection;
  const FetchOptions& options;
  const ProgressFunction& progress;
  DownloadWatcher* watcher;
  PartialDownload target;
  FetchReport* report;
  const std::string failedDownload, failedWrite;
  // The progress line: done of toDownload.
  std::uint64_t toDownload = 0, progressDone = 0;
};

}  // namespace launcher
