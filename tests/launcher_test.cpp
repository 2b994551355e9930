// End to end: installing, updating, checking and starting, with the exact
// console output.

#include <filesystem>

#include "launcher_fixture.h"

namespace {

using namespace testing_support;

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
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"Tarvon client", "client.zip",
                                      "launcher.files", "launcher.lock",
                                      "launcher.self", "version.txt"}));

  const int downloads = server.requests("/client.zip");
  ProcessResult second = run();
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out,
            " Local client version: 1.4\n"
            "Latest client version: 1.4\n"
            "Client is already up-to-date.\n");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_EQ(server.requests("/version.txt"), 2);
  // One request, or two when the archive is larger than its end that is
  // asked for first; none the second time.
  EXPECT_GE(downloads, 1);
  EXPECT_LE(downloads, 2);
  EXPECT_EQ(server.requests("/client.zip"), downloads);
}

// Files the old release had and the new one lacks go, with the folders left
// empty; the player's own files stay.
TEST_F(LauncherTest, UpdatesAnOlderInstallAndKeepsTheUsersFiles) {
  std::vector<ZipEntry> old = releaseEntries("client-1.3", "release 1.3");
  old.push_back({"client-1.3/data/retired.txt", "only in 1.3"});
  old.push_back({"client-1.3/old/", ""});
  old.push_back({"client-1.3/old/deep/gone.txt", "only in 1.3"});
  old.push_back({"client-1.3/mods/bundled.txt", "only in 1.3"});
  install("1.3\r\n", old);
  writeFile(clientDir() + "/settings.cfg", "the player's own");
  writeFile(clientDir() + "/mods/mine.txt", "the player's own mod");
  publish("1.4\n", release);

  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            std::string(" Local client version: 1.3\n") + kInstallOutput);
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_EQ(readTree(clientDir()),
            (Tree{{"client.exe", sampleClient()},
                  {"data/notes.txt", "release 1.4"},
                  {"mods/mine.txt", "the player's own mod"},
                  {"settings.cfg", "the player's own"}}));
  EXPECT_FALSE(exists(clientDir() + "/old"));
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
      {"five mirrors",
       "http://a.example/ http://b.example/ http://c.example/ "
       "http://d.example/ http://e.example/",
       "", 0,
       "Could not check for updates: the update server address lists more "
       "than 4 mirrors: http://a.example/ http://b.example/ http://c.example/ "
       "http://d.example/ http://e.example/\n",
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

  server.serve("/client.zip", "<html>Not Found</html>", 404);
  ProcessResult result = run();
  EXPECT_EQ(result.out,
            " Local client version: 1.3\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "Failed to download " +
                server.baseUrl() + "client.zip: HTTP 404\n" + kIncomplete);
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
            "Failed to open archive: Not a zip archive\n" +
                kIncomplete);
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

// A release zipped without its top folder (its content zipped instead) has
// no client to start: it is refused, and the installed release, its record
// and its archive stay, and its client starts.
TEST_F(LauncherTest, ReleaseWithoutTopFolderIsRefused) {
  install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
  const Tree installed = readTree(clientDir());
  const std::string archive = readFile(work("client.zip"));
  publish("1.4\n", {{"client.exe", sampleClient(), 0755},
                    {"data/", ""},
                    {"data/notes.txt", "release 1.4"}});

  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            " Local client version: 1.3\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "\rDownloading client: 100%\n"
            "Update refused: the release holds no client.exe in its top "
            "folder\n"
            "Update incomplete; it will be tried again at the next start.\n");
  EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
  EXPECT_TRUE(readFile(work("client.zip")) == archive);
  EXPECT_EQ(readTree(clientDir()), installed);
  // No download left behind.
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"Tarvon client", "client.zip",
                                      "launcher.lock", "version.txt"}));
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

// The client holds none of the launcher's handles: whoever reads the
// launcher's output (`Launcher | tee log`) sees its end when the launcher
// ends, while the client goes on. Only standard output is read here, as tee
// reads it: Wine's own processes keep the Unix standard error for Wine's
// messages, whatever a Windows program asks.
TEST_F(LauncherTest, LauncherOutputEndsWhileTheClientRuns) {
  publish("1.4\n", release);
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
  for (const std::string& word : launcherCommand()) argv.push_back(word);
  ProcessOptions options;
  options.env["LAUNCHER_UPDATE_BASE_URL"] = server.baseUrl();
  options.env["SAMPLE_CLIENT_RECORD"] = record();
  options.env["SAMPLE_CLIENT_LINGER"] = "5000";
  ProcessResult result = runProcess(argv, dir.path(), options);
  EXPECT_EQ(result.exitCode, 0);
  if (expectCrLf()) result.out = fromCrLf(result.out);
  EXPECT_EQ(lastDownloadFigure(result.out),
            std::string("No local client found\n") + kInstallOutput);
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_FALSE(exists(record() + ".done"))
      << "the output waited for the client";
}

// A client folder below a deep user folder: the deepest file lies more
// than 300 characters below the drive (under Wine, Z:), beyond MAX_PATH.
TEST_F(LauncherTest, DeepInstallBeyondMaxPath) {
  std::string deep;
  for (char c : {'a', 'b', 'c'}) deep += std::string(100, c) + "/";
  std::vector<ZipEntry> entries = release;
  entries.push_back({"client-1.4/" + deep + "deepest.txt", "deep"});
  publish("1.4\n", entries);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.substr(result.out.size() - 23),
            "Extracting files: 100%\n");
  const std::string deepest = clientDir() + "/" + deep + "deepest.txt";
  EXPECT_GT(deepest.size(), 300u);
  EXPECT_EQ(readFile(deepest), "deep");
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// A proxy named by the environment, as libcurl reads it, carries both
// transfers: a real tinyproxy on 127.0.0.1.
TEST_F(LauncherTest, ProxyOfTheEnvironmentCarriesTheTransfers) {
  TestProxy proxy;
  publish("1.4\n", release);
  ProcessOptions options;
  options.env["http_proxy"] = proxy.address();
  ProcessResult result = run({}, "", options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            std::string("No local client found\n") + kInstallOutput);
  const std::string base = server.baseUrl();
  EXPECT_EQ(proxy.requests("GET " + base + "version.txt "), 1);
  // All of them (the archive's end first, when it is not all of it).
  EXPECT_GE(proxy.requests("GET " + base + "client.zip "), 1);
  EXPECT_EQ(proxy.requests("GET " + base + "client.zip "),
            server.requests("/client.zip"));
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// The Windows launcher without proxy variables takes the proxy the user set
// in the Internet settings, here in Wine's registry. Its bypass list names
// 127.0.0.1, which the other tests use meanwhile; this one asks localhost.
TEST_F(LauncherTest, SystemProxyOfWindowsCarriesTheTransfers) {
  const std::vector<std::string> command = launcherCommand();
  if (command[0].size() < 4 ||
      command[0].compare(command[0].size() - 4, 4, "wine") != 0)
    GTEST_SKIP() << "only the Windows launcher reads a system proxy";
  TestProxy proxy;
  publish("1.4\n", release);
  const std::string key =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
      "Settings";
  auto reg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"wine", "reg"});
    ProcessResult done = runProcess(args, dir.path(), ProcessOptions());
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
  };
  const std::string server = "127.0.0.1:" + std::to_string(proxy.port());
  reg({"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
  reg({"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server, "/f"});
  const std::string bypass = "127.0.0.1;*.invalid";
  reg({"add", key, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", bypass, "/f"});
  // What Internet Options writes beside them, and WinHTTP reads, Wine's
  // too: a version, a counter, the flags (direct and proxy), then the proxy
  // and the bypass list each after its length, and an empty script address.
  auto hexWord = [](std::size_t n) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", unsigned(n & 0xff),
             unsigned(n >> 8 & 0xff), unsigned(n >> 16 & 0xff),
             unsigned(n >> 24 & 0xff));
    return std::string(hex);
  };
  auto hexText = [&hexWord](const std::string& text) {
    std::string hex = hexWord(text.size());
    for (unsigned char c : text) {
      char byte[3];
      snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
    return hex;
  };
  const std::string connections = key + "\\Connections";
  reg({"add", connections, "/v", "DefaultConnectionSettings", "/t",
       "REG_BINARY", "/d",
       hexWord(0x46) + hexWord(0) + hexWord(3) + hexText(server) +
           hexText(bypass) + hexWord(0) + std::string(64, '0'),
       "/f"});
  const std::string base =
      "http://localhost:" + std::to_string(this->server.port()) + "/";
  ProcessResult result = run({}, base);
  reg({"delete", key, "/v", "ProxyEnable", "/f"});
  reg({"delete", key, "/v", "ProxyServer", "/f"});
  reg({"delete", key, "/v", "ProxyOverride", "/f"});
  reg({"delete", connections, "/v", "DefaultConnectionSettings", "/f"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            std::string("No local client found\n") + kInstallOutput);
  EXPECT_EQ(proxy.requests("GET " + base + "version.txt "), 1);
  // All of them (the archive's end first, when it is not all of it).
  EXPECT_GE(proxy.requests("GET " + base + "client.zip "), 1);
  EXPECT_EQ(proxy.requests("GET " + base + "client.zip "),
            this->server.requests("/client.zip"));
}

TEST_F(LauncherTest, ClientThatCannotStartIsReported) {
  server.serve("/version.txt", "", 404);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out,
            "No local client found\n"
            "Could not check for updates: HTTP 404\n"
            "Failed to start client: Tarvon client/client.exe is not there\n");
  EXPECT_FALSE(exists(work("version.txt")));

  // One that is there but is no program: the OS says why.
  std::filesystem::create_directory(clientDir());
  writeFile(clientDir() + "/client.exe", "not a program");
  result = run();
  EXPECT_EQ(result.exitCode, 1);
  const std::string expected =
      "No local client found\n"
      "Could not check for updates: HTTP 404\n"
      "Failed to start client: Tarvon client/client.exe: ";
  EXPECT_EQ(result.out.substr(0, expected.size()), expected);
  EXPECT_GT(result.out.size(), expected.size() + 1);  // the OS's reason
  EXPECT_EQ(result.out.back(), '\n');
}

}  // namespace
