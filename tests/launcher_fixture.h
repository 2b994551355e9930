// The end-to-end fixture: the built Launcher in a fresh working folder
// against a local update server, with the sample client packed as
// "client.exe".
//
// LAUNCHER_TEST_COMMAND (words split at blanks) and LAUNCHER_TEST_CLIENT
// replace the launcher and the sample client under test, so that the same
// cases run against the Windows build under Wine. LAUNCHER_TEST_LINE_END=crlf
// says that the launcher under test ends its lines with CR LF, as the Windows
// build does: every line end must then be one, and is compared as "\n".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "extract.h"
#include "support.h"
#include "support_texts.h"
#include "unpack.h"

namespace testing_support {

// The command in the environment variable `variable`, split at blanks, or
// `program` when it is unset or empty.
inline std::vector<std::string> commandFromEnvironment(const char* variable,
                                                       const char* program) {
  const char* command = getenv(variable);
  if (!command || !*command) return {program};
  std::istringstream words(command);
  std::vector<std::string> argv;
  for (std::string word; words >> word;) argv.push_back(word);
  return argv;
}

inline std::vector<std::string> launcherCommand() {
  return commandFromEnvironment("LAUNCHER_TEST_COMMAND", LAUNCHER_PATH);
}

// A launcher as a player gets it (not a test build), with a key built in
// (LAUNCHER_KEYED_TEST_KEY).
inline std::vector<std::string> keyedLauncherCommand() {
  return commandFromEnvironment("LAUNCHER_TEST_KEYED_COMMAND",
                                LAUNCHER_KEYED_PATH);
}

inline std::vector<std::string> publishCommand() {
  return commandFromEnvironment("LAUNCHER_TEST_PUBLISH_COMMAND", PUBLISH_PATH);
}

inline bool expectCrLf() {
  const char* lineEnd = getenv("LAUNCHER_TEST_LINE_END");
  return lineEnd && std::string(lineEnd) == "crlf";
}

// "\r\n" to "\n", failing the test on a line end that is not CR LF.
inline std::string fromCrLf(const std::string& out) {
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r'))
      ADD_FAILURE() << "a line end without CR in "
                    << testing::PrintToString(out);
    text += out[i];
  }
  return text;
}

// A folder as the client reports it. Under Wine that is the Windows view of a
// Linux folder, "Z:\tmp\...", which names "/tmp/...".
inline std::string linuxPath(std::string path) {
  if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
    path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
  }
  return path;
}

inline std::string sampleClient() {
  const char* client = getenv("LAUNCHER_TEST_CLIENT");
  return readFile(client && *client ? client : SAMPLE_CLIENT_PATH);
}

// The download's progress line is redrawn as bytes arrive, which depends on
// how the network cuts the body into pieces: keep only the last figure.
inline std::string lastDownloadFigure(const std::string& out) {
  static const std::regex redraws(
      "(?:\\rDownloading client: [0-9.]+(?:%| MB))*"
      "(\\rDownloading client: [0-9.]+(?:%| MB))");
  return std::regex_replace(out, redraws, "$1");
}

// The last "<label>: N%" figure in the output, -1 before the first.
inline int lastFigure(const std::string& out, const std::string& label) {
  size_t at = out.rfind(label + ": ");
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + label.size() + 2);
}

// Publish with `args`, run in `folder`; its output with "\n" line ends.
inline ProcessResult runPublish(const std::vector<std::string>& args,
                                const std::string& folder) {
  std::vector<std::string> argv = publishCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = runProcess(argv, folder, ProcessOptions());
  if (expectCrLf()) {
    result.out = fromCrLf(result.out);
    result.err = fromCrLf(result.err);
  }
  return result;
}

class LauncherTest : public testing::Test {
 protected:
  LauncherTest() : release(releaseEntries("client-1.4", "release 1.4")) {}

  std::vector<ZipEntry> releaseEntries(const std::string& top,
                                       const std::string& notes) {
    return {{top + "/", ""},
            {top + "/client.exe", sampleClient(), 0755},
            {top + "/data/", ""},
            {top + "/data/notes.txt", notes, 0644}};
  }

  void publish(const std::string& versionText,
               const std::vector<ZipEntry>& entries) {
    server.serve("/version.txt", versionText);
    writeZip(side.path() + "/release.zip", entries);
    server.serve("/client.zip", readFile(side.path() + "/release.zip"));
  }

  // Installs `entries` as if an earlier run had, with `record` as the record.
  void install(const std::string& record,
               const std::vector<ZipEntry>& entries) {
    writeZip(work("client.zip"), entries);
    std::ostringstream ignored;
    ASSERT_TRUE(unpack(work("client.zip"), clientDir(), ignored));
    writeFile(work("version.txt"), record);
  }

  ProcessResult run(const std::vector<std::string>& args = {},
                    const std::string& baseUrl = "") {
    return run(args, baseUrl, ProcessOptions());
  }

  // The launcher with `options` for the process; the update server's
  // address and, unless options.env names one, the client's record are
  // added to options.env.
  ProcessResult run(const std::vector<std::string>& args,
                    const std::string& baseUrl, ProcessOptions options) {
    return runLauncher(launcherCommand(), args, baseUrl, std::move(options));
  }

  // As run(), with the launcher that `command` starts.
  ProcessResult runLauncher(const std::vector<std::string>& command,
                            const std::vector<std::string>& args,
                            const std::string& baseUrl,
                            ProcessOptions options) {
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), args.begin(), args.end());
    options.env["LAUNCHER_UPDATE_BASE_URL"] =
        baseUrl.empty() ? server.baseUrl() : baseUrl;
    options.env.emplace("SAMPLE_CLIENT_RECORD", record());
    ProcessResult result = runProcess(argv, dir.path(), options);
    if (expectCrLf()) {
      result.out = fromCrLf(result.out);
      result.err = fromCrLf(result.err);
    }
    result.out = lastDownloadFigure(result.out);
    return result;
  }

  // What the client was started with: its working folder, then its
  // arguments. Empty when it did not run within a few seconds.
  std::vector<std::string> clientRun() { return clientRun(record()); }

  // The same, for a client run given `path` as SAMPLE_CLIENT_RECORD.
  std::vector<std::string> clientRun(const std::string& path) {
    for (int i = 0; i < 500 && !exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!exists(path)) return {};
    std::string bytes = readFile(path);
    std::remove(path.c_str());
    std::vector<std::string> fields = nulFields(bytes);
    if (!fields.empty()) fields[0] = linuxPath(fields[0]);
    return fields;
  }

  std::string work(const std::string& name) const {
    return dir.path() + "/" + name;
  }
  std::string record() const { return side.path() + "/client-run"; }
  std::string clientDir() const { return work("Tarvon client"); }

  ScopedTempDir dir;   // the working folder
  ScopedTempDir side;  // the test's own files
  TestServer server;
  std::vector<ZipEntry> release;
};

}  // namespace testing_support
