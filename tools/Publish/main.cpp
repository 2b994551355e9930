// Publish: makes the release that launchers download from a client folder,
// as "client.zip" and "version.txt" in the folder the update server serves.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "publish.h"
#include "release.h"

namespace {

constexpr char kUsage[] =
    "Usage: Publish [--key <key file> [--release-number <n>]] "
    "[--full | --compact-above <percent>]\n"
    "               [--launcher <launcher file>]... "
    "[--mirrors \"<url> <url> ...\"]\n"
    "               <client folder> <version> <output folder>\n"
    "       Publish --new-key <key file>";

int fail(const launcher::Status& status) {
  std::cerr << status.text() << std::endl;
  return 1;
}

// The signing options, taken off the front of the arguments when the
// operands follow them: --key, and --release-number only after it.
struct SigningOptions {
  bool sign = false;
  std::string keyPath;
  std::optional<std::string> number;
};
SigningOptions takeSigningOptions(std::vector<std::string>* args) {
  SigningOptions options;
  const auto take = [args](const char* name, std::string* value) {
    if (args->size() < 5 || (*args)[0] != name) return false;
    *value = (*args)[1];
    args->erase(args->begin(), args->begin() + 2);
    return true;
  };
  options.sign = take("--key", &options.keyPath);
  std::string number;
  if (options.sign && take("--release-number", &number))
    options.number = number;
  return options;
}

// The appending options, taken off the front of the arguments after the
// signing ones when the operands follow them: --full, or --compact-above.
struct AppendOptions {
  bool full = false;
  std::optional<std::string> compactAbove;
};
AppendOptions takeAppendOptions(std::vector<std::string>* args) {
  AppendOptions options;
  if (args->size() >= 4 && (*args)[0] == "--full") {
    options.full = true;
    args->erase(args->begin());
  } else if (args->size() >= 5 && (*args)[0] == "--compact-above") {
    options.compactAbove = (*args)[1];
    args->erase(args->begin(), args->begin() + 2);
  }
  return options;
}

// The launchers to carry, taken off the front of the arguments after the
// appending options while the operands follow them: --launcher, once for
// each file.
std::vector<std::string> takeLaunchers(std::vector<std::string>* args) {
  std::vector<std::string> launchers;
  while (args->size() >= 5 && (*args)[0] == "--launcher") {
    launchers.push_back((*args)[1]);
    args->erase(args->begin(), args->begin() + 2);
  }
  return launchers;
}

// The mirrors to list, taken off the front of the arguments after the
// launchers when the operands follow them: --mirrors, and the list as one
// argument. *given tells whether the option was there.
std::string takeMirrors(std::vector<std::string>* args, bool* given) {
  *given = args->size() >= 5 && (*args)[0] == "--mirrors";
  if (!*given) return "";
  std::string list = (*args)[1];
  args->erase(args->begin(), args->begin() + 2);
  return list;
}

// The mirrors as given; refused, with the reason, when they are no list.
launcher::Status parseMirrorList(const std::string& text,
                                 std::vector<std::string>* mirrors) {
  launcher::Status status = launcher::parseMirrors(text, mirrors);
  if (status.ok()) return status;
  return launcher::Status::refused("Cannot publish: --mirrors: " +
                                   status.text());
}

// The share above which Publish writes a fresh archive, as given; refused,
// with the rule, when it is not one.
launcher::Status parseShare(const AppendOptions& options,
                            launcher::AppendPolicy* policy) {
  policy->full = options.full;
  if (!options.compactAbove) return launcher::Status();
  const std::string& text = *options.compactAbove;
  std::uint64_t share = 0;
  if (!launcher::parseReleaseNumber(text, &share) || share > 100)
    return launcher::Status::refused(
        "Cannot publish: the share for --compact-above is not a whole number "
        "from 0 to 100: " +
        text);
  policy->compactAbove = share;
  return launcher::Status();
}

// The release number as given; refused, with the rule, when it is not one.
launcher::Status parseNumber(const std::optional<std::string>& text,
                             std::optional<std::uint64_t>* number) {
  if (!text) return launcher::Status();
  std::uint64_t parsed = 0;
  if (!launcher::parseReleaseNumber(*text, &parsed))
    return launcher::Status::refused(
        "Cannot publish: the release number is not a decimal from 0 to "
        "18446744073709551615: " +
        *text);
  *number = parsed;
  return launcher::Status();
}

}  // namespace

int main(int argc, char** argv) {
  launcher::Utf8Console console;
  std::vector<std::string> args = launcher::commandLineArguments(argc, argv);
  if (args.size() == 2 && args[0] == "--new-key") {
    launcher::Status status = launcher::makeReleaseKey(args[1], std::cout);
    return status.ok() ? 0 : fail(status);
  }
  const SigningOptions signing = takeSigningOptions(&args);
  const AppendOptions appending = takeAppendOptions(&args);
  const std::vector<std::string> launchers = takeLaunchers(&args);
  bool listsMirrors = false;
  const std::string mirrorList = takeMirrors(&args, &listsMirrors);
  if (args.size() != 3 || args[0].rfind("--", 0) == 0) {
    std::cerr << kUsage << std::endl;
    return 2;
  }
  std::optional<std::uint64_t> number;
  launcher::AppendPolicy policy;
  launcher::Status status = parseNumber(signing.number, &number);
  if (status.ok()) status = parseShare(appending, &policy);
  std::vector<std::string> mirrors;
  if (status.ok() && listsMirrors)
    status = parseMirrorList(mirrorList, &mirrors);
  launcher::SecretKey key;
  if (status.ok() && signing.sign)
    status = launcher::readReleaseKey(signing.keyPath, &key);
  if (status.ok())
    status = launcher::publishRelease(args[0], args[1], args[2],
                                      signing.sign ? &key : nullptr, std::cout,
                                      std::cerr, launcher::SegmentLayout(),
                                      number, policy, launchers, mirrors);
  return status.ok() ? 0 : fail(status);
}
