// Publish: makes the release that launchers download from a client folder,
// as "client.zip" and "version.txt" in the folder the update server serves.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "publish.h"

namespace {

constexpr char kUsage[] =
    "Usage: Publish [--key <key file> [--release-number <n>]] <client folder> "
    "<version> <output folder>\n"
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
  // The options come first, --release-number only after --key.
  std::string keyPath;
  std::optional<std::string> numberText;
  if (args.size() >= 5 && args[0] == "--key") {
    keyPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
    if (args.size() >= 5 && args[0] == "--release-number") {
      numberText = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
  }
  if (args.size() != 3 || args[0].rfind("--", 0) == 0) {
    std::cerr << kUsage << std::endl;
    return 2;
  }
  std::optional<std::uint64_t> number;
  if (numberText) {
    std::uint64_t parsed = 0;
    if (!launcher::parseReleaseNumber(*numberText, &parsed))
      return fail(launcher::Status::refused(
          "Cannot publish: the release number is not a decimal from 0 to "
          "18446744073709551615: " +
          *numberText));
    number = parsed;
  }
  launcher::SecretKey key;
  const bool signing = !keyPath.empty();
  if (signing) {
    launcher::Status status = launcher::readReleaseKey(keyPath, &key);
    if (!status.ok()) return fail(status);
  }
  launcher::Status status = launcher::publishRelease(
      args[0], args[1], args[2], signing ? &key : nullptr, std::cout, std::cerr,
      launcher::SegmentLayout(), number);
  return status.ok() ? 0 : fail(status);
}
