// The extraction as the launcher runs it: unpacked, then put on disk, and
// any failure printed after the progress line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "extract.h"
#include "platform.h"

namespace testing_support {

inline bool unpack(const std::string& archive, const std::string& clientDir,
                   std::ostream& out) {
  std::vector<std::string> written;
  launcher::Status status =
      launcher::extractArchive(archive, clientDir, out, &written);
  if (status.ok()) status = launcher::syncFiles(written);
  if (!status.ok()) out << status.text() << std::endl;
  return status.ok();
}

}  // namespace testing_support
