// Publish: makes the release that launchers download from a client folder,
// as "client.zip" and "version.txt" in the folder the update server serves.

#include <iostream>
#include <string>
#include <vector>

#include "platform.h"
#include "publish.h"

namespace {

constexpr char kUsage[] =
    "Usage: Publish [--key <key file>] <client folder> <version> "
    "<output folder>\n"
    "       Publish --new-key <key file>";

int fail(const launcher::Status& status) {
  std::cerr << status.text() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  launcher::Utf8Console console;
  std::vector<std::string> args = launcher::commandLineArguments(argc, argv);
  if (args.size() == 2 && args[0] == "--new-key") {
    launcher::Status status = launcher::makeReleaseKey(args[1], std::cout);
    return status.ok() ? 0 : fail(status);
  }
  launcher::SecretKey key;
  const bool signing = args.size() == 5 && args[0] == "--key";
  if (signing) {
    launcher::Status status = launcher::readReleaseKey(args[1], &key);
    if (!status.ok()) return fail(status);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 3 || args[0].rfind("--", 0) == 0) {
    std::cerr << kUsage << std::endl;
    return 2;
  }
  launcher::Status status =
      launcher::publishRelease(args[0], args[1], args[2],
                               signing ? &key : nullptr, std::cout, std::cerr);
  return status.ok() ? 0 : fail(status);
}
