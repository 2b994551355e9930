#include "fetchcontext.h"

#include "release.h"

namespace launcher {

FetchContext::FetchContext(Connection* connection, const FetchOptions& options,
                           const ProgressFunction& progress,
                           DownloadWatcher* watcher, FetchReport* report)
    : connection(connection),
      options(options),
      progress(progress),
      watcher(watcher),
      target(options.partialPath, watcher),
      report(report),
      failedDownload("Failed to download " + printable(options.url)),
      failedWrite("Failed to write file " + printable(options.partialPath)) {}

Status FetchContext::take(const char* data, std::size_t size) {
  Status written = target.write(data, size);
  if (!written.ok()) return written.within(failedWrite);
  received(size);
  return Status();
}

void FetchContext::received(std::size_t size) {
  report->downloaded += size;
  progressDone += size;
  if (progress) progress(progressDone, toDownload);
}

}  // namespace launcher
