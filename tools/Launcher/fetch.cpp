#include "fetch.h"

#include "fetchcontext.h"
#include "partial.h"
#include "platform.h"
#include "rangedupdate.h"
#include "wholedownload.h"

namespace launcher {

Status fetchArchive(Connection* connection, const FetchOptions& options,
                    std::ostream& out, const ProgressFunction& progress,
                    DownloadWatcher* watcher, FetchReport* report) {
  *report = FetchReport();
  FetchContext context(connection, options, progress, watcher, report);
  ArchiveIdentity keptIdentity;
  const std::uint64_t keptBytes = context.target.keptBytes(&keptIdentity);
  if (!options.useRanges) {
    context.target.discard();
    return WholeDownload(&context).run(0, ArchiveIdentity());
  }
  // With no installed archive there is nothing to copy from: one plain
  // download, going on after what an earlier run kept (a kept download
  // that is complete is checked against the server's by its end), unless
  // staging runs behind the download: it needs the central directory
  // first, so the end comes first then too.
  FileInfo installed;
  const bool nothingToCopy = options.keptArchive.empty() ||
                             !fileInfo(options.keptArchive, &installed).ok() ||
                             installed.kind != FileKind::kFile;
  const bool keptComplete = keptBytes > 0 && keptBytes == keptIdentity.total;
  if (nothingToCopy && !keptComplete && !options.planned)
    return WholeDownload(&context).run(
        keptBytes, keptBytes > 0 ? keptIdentity : ArchiveIdentity());
  return RangedUpdate(&context, out).run(keptBytes, keptIdentity);
}

void discardPartial(const std::string& partialPath) {
  PartialDownload(partialPath, nullptr).discard();
}

}  // namespace launcher
