#include "fetch.h"

#include "fetchcontext.h"
#include "partial.h"
#include "plan.h"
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
  FileInfo installed;
  RouteFacts facts;
  facts.useRanges = options.useRanges;
  facts.installed = !options.installedArchive.empty() &&
                    fileInfo(options.installedArchive, &installed).ok() &&
                    installed.kind == FileKind::kFile;
  facts.keptComplete = keptBytes > 0 && keptBytes == keptIdentity.total;
  facts.stagesBehind = static_cast<bool>(options.hooks.planned);
  const Route route = chooseRoute(facts);
  if (route.way == Way::kAskEnd)
    return RangedUpdate(&context, facts, out).run(keptBytes, keptIdentity);
  if (!route.resumeKept) {
    context.target.discard();
    return WholeDownload(&context).run(0, ArchiveIdentity());
  }
  return WholeDownload(&context).run(
      keptBytes, keptBytes > 0 ? keptIdentity : ArchiveIdentity());
}

void discardPartial(const std::string& partialPath) {
  PartialDownload(partialPath, nullptr).discard();
}

}  // namespace launcher
