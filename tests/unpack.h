// The extraction as the launcher runs it: staged, put on disk, put in place
// with the record written beside it in a folder of its own, and any failure
// printed after the progress line.
#pragma once

#include <ostream>
#include <string>

#include "commit.h"
#include "extract.h"
#include "platform.h"
#include "support_common.h"

namespace testing_support {

inline bool unpack(const std::string& archive, const std::string& clientDir,
                   std::ostream& out, const std::string& keptArchive = "",
                   unsigned workers = launcher::defaultWorkerCount(),
                   bool firstInstall = false) {
  ScopedTempDir record;
  launcher::StagedRelease staged;
  launcher::StageOptions options;
  options.workers = workers;
  options.firstInstall = firstInstall;
  launcher::Status status = launcher::stageArchive(
      archive, clientDir, keptArchive, out, &staged, options);
  if (status.ok()) status = launcher::syncFiles(staged.tempPaths());
  if (status.ok())
    status = launcher::commitRelease(&staged, "test",
                                     record.path() + "/version.txt", "test\n");
  if (!status.ok()) out << status.text() << std::endl;
  return status.ok();
}

}  // namespace testing_support
