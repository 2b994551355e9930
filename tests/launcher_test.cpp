// End to end: the built Launcher in a fresh working folder against a local
// update server, with the sample client packed as "client.exe".
//
// LAUNCHER_TEST_COMMAND (words split at blanks) and LAUNCHER_TEST_CLIENT
// replace the launcher and the sample client under test, so that the same
// cases run against the Windows build under Wine. LAUNCHER_TEST_LINE_END=crlf
// says that the launcher under test ends its lines with CR LF, as the Windows
// build does: every line end must then be one, and is compared as "\n".

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "extract.h"
#include "support.h"

namespace {

using namespace testing_support;
using Tree = std::map<std::string, std::string>;

std::vector<std::string> launcherCommand() {
  const char* command = getenv("LAUNCHER_TEST_COMMAND");
  if (!command || !*command) return {LAUNCHER_PATH};
  std::istringstream words(command);
  std::vector<std::string> argv;
  for (std::string word; words >> word;) argv.push_back(word);
  return argv;
}

bool expectCrLf() {
  const char* lineEnd = getenv("LAUNCHER_TEST_LINE_END");
  return lineEnd && std::string(lineEnd) == "crlf";
}

// "\r\n" to "\n", failing the test on a line end that is not CR LF.
std::string fromCrLf(const std::string& out) {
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
std::string linuxPath(std::string path) {
  if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
    path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
  }
  return path;
}

std::string sampleClient() {
  const char* client = getenv("LAUNCHER_TEST_CLIENT");
  return readFile(client && *client ? client : SAMPLE_CLIENT_PATH);
}

// The download's progress line is redrawn as bytes arrive, which depends on
// how the network cuts the body into pieces: keep only the last figure.
std::string lastDownloadFigure(const std::string& out) {
  static const std::regex redraws(
      "(?:\\rDownloading client: [0-9.]+(?:%| MB))*"
      "(\\rDownloading client: [0-9.]+(?:%| MB))");
  return std::regex_replace(out, redraws, "$1");
}

const char kInstallOutput[] =
    "Latest client version: 1.4\n"
    "Downloading newer client . . .\n"
    "\rDownloading client: 100%\n"
    "\rExtracting files: 0%\rExtracting files: 25%\rExtracting files: 50%"
    "\rExtracting files: 75%\rExtracting files: 100%\n";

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
    ASSERT_TRUE(
        launcher::extractArchive(work("client.zip"), clientDir(), ignored));
    writeFile(work("version.txt"), record);
  }

  ProcessResult run(const std::vector<std::string>& args = {},
                    const std::string& baseUrl = "") {
    std::vector<std::string> argv = launcherCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result =
        runProcess(argv, dir.path(),
                   {{"LAUNCHER_UPDATE_BASE_URL",
                     baseUrl.empty() ? server.baseUrl() : baseUrl},
                    {"SAMPLE_CLIENT_RECORD", record()}},
                   std::chrono::seconds(60));
    if (expectCrLf()) result.out = fromCrLf(result.out);
    result.out = lastDownloadFigure(result.out);
    return result;
  }

  // What the client was started with: its working folder, then its
  // arguments. Empty when it did not run within a few seconds.
  std::vector<std::string> clientRun() {
    for (int i = 0; i < 500 && !exists(record()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!exists(record())) return {};
    std::string bytes = readFile(record());
    std::remove(record().c_str());
    std::vector<std::string> fields;
    for (size_t start = 0, end;
         (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
      fields.push_back(bytes.substr(start, end - start));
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

TEST_F(LauncherTest, InstallsThenFindsItUpToDate) {
  publish("1.4\n", release);
  ProcessResult first = run({"--fullscreen", "two words"});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, std::string("No local client found\n") + kInstallOutput);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(clientRun(), (std::vector<std::string>{clientDir(), "--fullscreen",
                                                   "two words"}));
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_EQ(readTree(clientDir()), (Tree{{"client.exe", sampleClient()},
                                         {"data/notes.txt", "release 1.4"}}));
  EXPECT_EQ(
      listDir(dir.path()),
      (std::vector<std::string>{"Tarvon client", "client.zip", "launcher.lock",
                                "version.txt"}));

  ProcessResult second = run();
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out,
            " Local client version: 1.4\n"
            "Latest client version: 1.4\n"
            "Client is already up-to-date.\n");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_EQ(server.requests("/version.txt"), 2);
  EXPECT_EQ(server.requests("/client.zip"), 1);
}

TEST_F(LauncherTest, UpdatesAnOlderInstallAndKeepsTheUsersFiles) {
  std::vector<ZipEntry> old = releaseEntries("client-1.3", "release 1.3");
  old.push_back({"client-1.3/data/retired.txt", "only in 1.3"});
  install("1.3\r\n", old);
  writeFile(clientDir() + "/settings.cfg", "the player's own");
  publish("1.4\n", release);

  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            std::string(" Local client version: 1.3\n") + kInstallOutput);
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_EQ(readTree(clientDir()),
            (Tree{{"client.exe", sampleClient()},
                  {"data/notes.txt", "release 1.4"},
                  {"data/retired.txt", "only in 1.3"},
                  {"settings.cfg", "the player's own"}}));
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// However the record and the server's text are dressed, the same version is
// up to date, and the record is not rewritten.
TEST_F(LauncherTest, SameVersionInAnyDressIsUpToDate) {
  struct Case {
    std::string served;
    std::string record;
  } cases[] = {
      {"1.4", "1.4\n"},
      {"1.4\r\n", "1.4\n"},
      {"1.4\n",
       "\xEF\xBB\xBF"
       "1.4\r\n"},
      {"release 7\n", "release 7"},
  };
  install("", release);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.served) + " " +
                 testing::PrintToString(c.record));
    writeFile(work("version.txt"), c.record);
    server.serve("/version.txt", c.served);
    ProcessResult result = run();
    EXPECT_EQ(result.out,
              " Local client version: " +
                  c.served.substr(0, c.served.find_first_of("\r\n")) +
                  "\nLatest client version: " +
                  c.served.substr(0, c.served.find_first_of("\r\n")) +
                  "\nClient is already up-to-date.\n");
    EXPECT_EQ(readFile(work("version.txt")), c.record);
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  }
  EXPECT_EQ(server.requests("/client.zip"), 0);
}

// A version check that fails changes nothing and starts the installed client.
TEST_F(LauncherTest, FailedCheckStartsTheInstalledClient) {
  install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
  const Tree installed = readTree(clientDir());
  writeFile(work("client.zip"), "the old archive");
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  struct Case {
    const char* name;
    std::string baseUrl;
    std::string versionText;
    int status;
    std::string output;  // after the local version line
    bool exact;
  } cases[] = {
      {"unreachable", unreachable, "", 0,
       "Could not check for updates: ", false},
      {"not found", "", "<html>Not Found</html>", 404,
       "Could not check for updates: HTTP 404\n", true},
      {"too large", "", std::string(10000, '1'), 200,
       "Could not check for updates: the answer is larger than 4096 bytes\n",
       true},
      {"a portal's page", "", "<html>\n<body>Log in</body>\n</html>\n", 200,
       "Could not check for updates: the version text holds a control "
       "character\n",
       true},
      {"empty", "", " \r\n", 200,
       "Could not check for updates: the version text is empty\n", true},
      {"not http", "ftp://127.0.0.1/", "", 0,
       "Could not check for updates: the update server address is not an "
       "http:// or https:// address: ftp://127.0.0.1/\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/version.txt", c.versionText, c.status ? c.status : 200);
    ProcessResult result = run({"--safe"}, c.baseUrl);
    EXPECT_EQ(result.exitCode, 0);
    const std::string expected = " Local client version: 1.3\n" + c.output;
    if (c.exact)
      EXPECT_EQ(result.out, expected);
    else
      EXPECT_EQ(result.out.substr(0, expected.size()), expected) << result.out;
    EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
    EXPECT_EQ(readFile(work("client.zip")), "the old archive");
    EXPECT_EQ(readTree(clientDir()), installed);
    EXPECT_EQ(clientRun(), (std::vector<std::string>{clientDir(), "--safe"}));
  }
  EXPECT_EQ(server.requests("/client.zip"), 0);
}

// An update that fails keeps the record, so the next start tries again, and
// still starts the client that is there.
TEST_F(LauncherTest, FailedUpdateIsTriedAgainAtTheNextStart) {
  install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
  const Tree installed = readTree(clientDir());
  writeFile(work("client.zip"), "the old archive");
  server.serve("/version.txt", "1.4\n");
  const std::string incomplete =
      "Update incomplete; it will be tried again at the next start.\n";

  server.serve("/client.zip", "<html>Not Found</html>", 404);
  ProcessResult result = run();
  EXPECT_EQ(result.out,
            " Local client version: 1.3\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "Failed to download " +
                server.baseUrl() + "client.zip: HTTP 404\n" + incomplete);
  EXPECT_EQ(readFile(work("client.zip")), "the old archive");
  EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});

  server.serve("/client.zip", "<html>maintenance</html>");
  result = run();
  EXPECT_EQ(result.out,
            " Local client version: 1.3\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "\rDownloading client: 100%\n"
            "Failed to open archive.\n" +
                incomplete);
  EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
  EXPECT_EQ(readTree(clientDir()), installed);
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});

  publish("1.4\n", release);
  result = run();
  EXPECT_EQ(result.out,
            std::string(" Local client version: 1.3\n") + kInstallOutput);
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

TEST_F(LauncherTest, ArgumentsArriveIntact) {
  install("1.4\n", release);
  server.serve("/version.txt", "1.4\n");
  const std::vector<std::string> args = {"two words",
                                         "a&b",
                                         "x|y",
                                         "semi;colon",
                                         "$HOME",
                                         "`id`",
                                         "back\\slash\\",
                                         "\"quoted\"",
                                         "a\\\"b",
                                         "trailing\\\\",
                                         "'single'",
                                         "*",
                                         "",
                                         "new\nline",
                                         "\xC3\xBCnic\xC3\xB6"
                                         "de",
                                         "%PATH%",
                                         "^",
                                         "(",
                                         ")",
                                         "<",
                                         ">",
                                         "!"};
  ProcessResult result = run(args);
  EXPECT_EQ(result.exitCode, 0);
  std::vector<std::string> expected = {clientDir()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(clientRun(), expected);
}

TEST_F(LauncherTest, NamesBeyondAsciiAreUnpacked) {
  const std::string folder =
      "donn\xC3\xA9"
      "es";                                                 // "données"
  const std::string file = "\xE5\x9C\xB0\xE5\x9B\xBE.txt";  // "地图.txt"
  std::vector<ZipEntry> entries = release;
  entries.push_back({"client-1.4/" + folder + "/" + file, "map"});
  publish("1.4\n", entries);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(readFile(clientDir() + "/" + folder + "/" + file), "map");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

TEST_F(LauncherTest, ClientThatCannotStartIsReported) {
  server.serve("/version.txt", "", 404);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 1);
  const std::string expected =
      "No local client found\n"
      "Could not check for updates: HTTP 404\n"
      "Failed to start client: Tarvon client/client.exe: ";
  EXPECT_EQ(result.out.substr(0, expected.size()), expected);
  EXPECT_GT(result.out.size(), expected.size() + 1);  // the OS's reason
  EXPECT_EQ(result.out.back(), '\n');
  EXPECT_FALSE(exists(work("version.txt")));
}

}  // namespace
