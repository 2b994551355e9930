// The record of the installed files (filerecord.h) as staging (extract.h)
// leaves it: made from the jobs once every file was written or checked.
#pragma once

#include <string>
#include <vector>

#include "change.h"
#include "extractjob.h"
#include "status.h"
#include "zipreader.h"

namespace launcher {

// Writes the record at `recordPath` ("": none) of the files that `jobs`,
// of `entries`, wrote or checked below `clientDir`, to replace the
// installed one's with the rest of the update (a change in `staged`):
// written from the jobs as it goes, in name order, not made in memory
// first. A file written too recently to be trusted is stamped once more
// first, after the few milliseconds until the youngest is old enough.
Status stageFileRecord(const std::string& recordPath,
                       const std::string& clientDir,
                       const std::vector<ArchiveEntry>& entries,
                       std::vector<ExtractJob>* jobs, StagedRelease* staged);

}  // namespace launcher
