// Mirrors of one release: a mirror that refuses, answers 5xx, stalls or
// serves another archive is left at once for the next, and the archive goes
// on from there where its bytes stopped.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "launcher_fixture.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr char kStallSeconds[] = "1";
constexpr milliseconds kStallLimit(1000);
constexpr milliseconds kStallHeld(60000);
constexpr std::size_t kBeforeTheStall = 10 << 20;
constexpr std::uint64_t kEndCompared = 22 + 65535;

// "127.0.0.1:<port>" of a server's "http://127.0.0.1:<port>/".
std::string hostOf(const std::string& base) {
  return base.substr(7, base.size() - 8);
}

// The output with each failover's reason, which libcurl words, replaced by
// "<reason>", and the reasons.
std::string withoutReasons(const std::string& out,
                           std::vector<std::string>* reasons) {
  static const std::regex failover("failed \\((.*?)\\); going on from");
  reasons->clear();
  for (std::sregex_iterator at(out.begin(), out.end(), failover), end;
       at != end; ++at)
    reasons->push_back((*at)[1]);
  return std::regex_replace(out, failover, "failed (<reason>); going on from");
}

// The progress line's figure where a failover broke it: how far the bytes
// had got depends on the line.
std::string withoutFigureBefore(const std::string& out) {
  static const std::regex broken("\\rDownloading client: [0-9]+%\\nMirror");
  return std::regex_replace(out, broken, "\rDownloading client: N%\nMirror");
}

// What a first install prints up to its unpacking when its download broke
// off on the mirrors and went on after the `failovers` lines (each ended
// by "\n"), the progress figure before them replaced by N.
std::string brokenInstall(const std::string& failovers) {
  return "No local client found\n"
         "Latest client version: 1.4\n"
         "Downloading newer client . . .\n"
         "\rDownloading client: N%\n" +
         failovers +
         "\rDownloading client: 100%\n"
         "\rExtracting files: ";
}

// One failover's line.
std::string failoverLine(const std::string& from, const std::string& reason,
                         const std::string& to) {
  return "Mirror " + hostOf(from) + " failed (" + reason + "); going on from " +
         hostOf(to) + "\n";
}

class MirrorsTest : public LauncherTest {
 protected:
  // Release 1.4 with a large stored pack, which a download breaks off in.
  std::vector<ZipEntry> largeRelease(std::uint32_t seed = 1) {
    std::vector<ZipEntry> entries = release;
    ZipEntry pack{"client-1.4/data/map.pak", noise(24 << 20, seed), 0644};
    pack.store = true;
    entries.push_back(pack);
    return entries;
  }

  // `entries` as the release 1.4 in the folder `name` of the test's own, for
  // nginx to serve; the archive's bytes.
  std::string publishFolder(const std::string& name,
                            const std::vector<ZipEntry>& entries) {
    const std::string root = side.path() + "/" + name;
    fs::create_directories(root);
    writeZip(root + "/client.zip", entries);
    writeFile(root + "/version.txt", "1.4\n");
    return readFile(root + "/client.zip");
  }

  // Serves `archive` as /client.zip of `server`, with a strong ETag of its
  // own and the ranges asked for; an answer that has sent `stallAfter`
  // bytes stalls for good. *served counts the body bytes sent.
  static void serveStalling(
      TestServer* server, std::string archive, std::size_t stallAfter,
      std::shared_ptr<std::atomic<std::uint64_t>> served) {
    auto bytes = std::make_shared<const std::string>(std::move(archive));
    server->handle("/client.zip", [=](const httplib::Request&,
                                      httplib::Response& res) {
      res.set_header("ETag", "\"mirror-of-its-own\"");
      auto sent = std::make_shared<std::size_t>(0);
      res.set_content_provider(
          bytes->size(), "application/octet-stream",
          [=](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (*sent >= stallAfter) {
              server->pause(kStallHeld);
              return false;
            }
            const std::size_t piece =
                std::min({length, std::size_t(64 << 10), stallAfter - *sent});
            *sent += piece;
            *served += piece;
            return sink.write(bytes->data() + offset, piece);
          });
    });
  }

  // The launcher with the mirrors `bases` and a short stall limit; *took
  // how long it ran.
  ProcessResult runMirrors(const std::string& bases, milliseconds* took) {
    ProcessOptions options;
    options.env["LAUNCHER_STALL_SECONDS"] = kStallSeconds;
    const Clock::time_point start = Clock::now();
    ProcessResult result = run({}, bases, options);
    *took = std::chrono::ceil<milliseconds>(Clock::now() - start);
    return result;
  }

  // How long the install from `base` alone takes, in a folder of its own:
  // what a failover adds to.
  milliseconds plainInstall(const std::string& base) {
    ScopedTempDir folder;
    ProcessOptions options;
    options.env["LAUNCHER_UPDATE_BASE_URL"] = base;
    options.env["SAMPLE_CLIENT_RECORD"] = side.path() + "/plain-run";
    const Clock::time_point start = Clock::now();
    ProcessResult result =
        runProcess(launcherCommand(), folder.path(), options);
    const milliseconds took =
        std::chrono::ceil<milliseconds>(Clock::now() - start);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    clientRun(side.path() + "/plain-run");
    return took;
  }
};

// A mirror where nothing listens costs no retry wait: the version text and
// the archive come from the next.
TEST_F(MirrorsTest, AMirrorThatRefusesIsLeftAtOnce) {
  publishFolder("www", release);
  StaticServer nginx(StaticServer::Kind::kNginx, side.path() + "/www");
  const milliseconds plain = plainInstall(nginx.baseUrl());
  const std::string port = std::to_string(closedPort());
  milliseconds took;
  ProcessResult result =
      runMirrors("http://127.0.0.1:" + port + "/ " + nginx.baseUrl(), &took);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> reasons;
  EXPECT_EQ(withoutReasons(result.out, &reasons),
            "No local client found\n"
            "Mirror 127.0.0.1:" +
                port + " failed (<reason>); going on from " +
                hostOf(nginx.baseUrl()) + "\n" + kInstallOutput);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].rfind("Failed to connect to 127.0.0.1 port " + port, 0),
            0u)
      << reasons[0];
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_LT(took, plain + milliseconds(1000));
}

// A mirror that answers 503, to the version text or to the archive, is left
// at once; nothing of what it sent is kept.
TEST_F(MirrorsTest, AMirrorThatAnswers503IsLeftAtOnce) {
  const std::string archive = publishFolder("www", release);
  StaticServer nginx(StaticServer::Kind::kNginx, side.path() + "/www");
  const std::string unavailable =
      "<html><body>" + std::string(10000, '.') + "</body></html>";
  const auto page503 = [unavailable](const httplib::Request&,
                                     httplib::Response& res) {
    res.status = 503;
    res.set_content(unavailable, "text/html");
  };
  server.handle("/text/version.txt", page503);
  server.serve("/text/client.zip", archive);
  server.serve("/archive/version.txt", "1.4\n");
  server.handle("/archive/client.zip", page503);
  const std::string failover = "Mirror " + hostOf(server.baseUrl()) +
                               " failed (HTTP 503); going on from " +
                               hostOf(nginx.baseUrl()) + "\n";
  struct Case {
    const char* folder;
    std::string out;
  } cases[] = {
      {"text", "No local client found\n" + failover + kInstallOutput},
      {"archive",
       "No local client found\n"
       "Latest client version: 1.4\n"
       "Downloading newer client . . .\n" +
           failover + kInstallOutput.substr(kInstallOutput.find('\r'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove_all(clientDir());
    fs::remove(work("version.txt"));
    fs::remove(work("client.zip"));
    milliseconds took;
    ProcessResult result =
        runMirrors(server.baseUrl() + c.folder + "/ " + nginx.baseUrl(), &took);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
    EXPECT_TRUE(readFile(work("client.zip")) == archive);
    EXPECT_FALSE(exists(work("client.zip.partial")));
  }
}

// A mirror that stalls after 10 MiB: the download goes on from the next
// where the bytes stopped, asking it first for the archive's end to tell
// that it is the same archive.
TEST_F(MirrorsTest, AMirrorThatStallsIsLeftForTheNextWhereTheBytesStopped) {
  const std::string archive = publishFolder("www", largeRelease());
  StaticServer nginx(StaticServer::Kind::kNginx, side.path() + "/www");
  const milliseconds plain = plainInstall(nginx.baseUrl());
  const std::uint64_t plainBytes = nginx.bytesSent("/client.zip");
  server.serve("/version.txt", "1.4\n");
  auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
  serveStalling(&server, archive, kBeforeTheStall, served);

  milliseconds took;
  ProcessResult result =
      runMirrors(server.baseUrl() + " " + nginx.baseUrl(), &took);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string out = withoutFigureBefore(result.out);
  const std::string downloaded = brokenInstall(failoverLine(
      server.baseUrl(), "less than 1 KiB arrived in 1 s", nginx.baseUrl()));
  EXPECT_EQ(out.substr(0, downloaded.size()), downloaded) << result.out;
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_TRUE(readFile(work("client.zip")) == archive);
  EXPECT_TRUE(readFile(clientDir() + "/data/map.pak") == noise(24 << 20));
  // What the first sent is kept: the second sends the rest and the end it
  // is compared by.
  const std::uint64_t fromSecond = nginx.bytesSent("/client.zip") - plainBytes;
  EXPECT_GE(*served, kBeforeTheStall);
  EXPECT_LE(*served + fromSecond, archive.size() + (2 << 20));
  EXPECT_LE(fromSecond, archive.size() - kBeforeTheStall + kEndCompared);
  EXPECT_LT(took, plain + kStallLimit + milliseconds(2000));
}

// The mirror gone on to after a stall serves another archive (another
// length and end), or answers 503 to the request for the end: it is left
// too, nothing of it kept, for the third.
TEST_F(MirrorsTest, AMirrorOfAnotherArchiveIsPassedOver) {
  const std::string archive = publishFolder("good", largeRelease());
  StaticServer good(StaticServer::Kind::kNginx, side.path() + "/good");
  const std::string other = publishFolder("other", largeRelease(2));
  StaticServer another(StaticServer::Kind::kNginx, side.path() + "/other");
  TestServer unavailable;
  unavailable.handle("/client.zip",
                     [](const httplib::Request&, httplib::Response& res) {
                       res.status = 503;
                       res.set_content("<html>busy</html>", "text/html");
                     });
  server.serve("/version.txt", "1.4\n");
  auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
  serveStalling(&server, archive, kBeforeTheStall, served);
  struct Case {
    const char* name;
    std::string base;
    const char* reason;
  } cases[] = {
      {"another archive", another.baseUrl(), "it serves another archive"},
      {"503", unavailable.baseUrl(), "HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(clientDir());
    fs::remove(work("version.txt"));
    fs::remove(work("client.zip"));
    milliseconds took;
    ProcessResult result = runMirrors(
        server.baseUrl() + " " + c.base + " " + good.baseUrl(), &took);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string out = withoutFigureBefore(result.out);
    const std::string downloaded =
        brokenInstall(failoverLine(server.baseUrl(),
                                   "less than 1 KiB arrived in 1 s", c.base) +
                      failoverLine(c.base, c.reason, good.baseUrl()));
    EXPECT_EQ(out.substr(0, downloaded.size()), downloaded) << result.out;
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
    EXPECT_TRUE(readFile(work("client.zip")) == archive);
    EXPECT_TRUE(readFile(clientDir() + "/data/map.pak") == noise(24 << 20));
  }
  // Of the other archive, no more than its end was asked for.
  EXPECT_LE(another.bytesSent("/client.zip"), kEndCompared);
  EXPECT_TRUE(other != archive);
}

// Signed releases, and a launcher that trusts their key.
class MirrorListTest : public MirrorsTest {
 protected:
  MirrorListTest() {
    EXPECT_EQ(publish({"--new-key", "a.key"}).exitCode, 0);
    publicKey = readFile(side.path() + "/a.key.pub").substr(0, 64);
  }

  ProcessResult publish(const std::vector<std::string>& args) {
    return runPublish(args, side.path());
  }

  // Release `version`, signed as release `number`, into the folder `out` of
  // the test's own, with `options` (--mirrors) before the operands.
  void publishSigned(const std::string& version, int number,
                     const std::string& out,
                     const std::vector<std::string>& options = {}) {
    const std::string staging = side.path() + "/staging-" + version;
    fs::create_directories(staging + "/data");
    writeFile(staging + "/client.exe", sampleClient());
    fs::permissions(staging + "/client.exe", fs::perms(0755));
    writeFile(staging + "/data/notes.txt", "release " + version);
    // Larger than the end asked for first, on every system.
    writeFile(staging + "/data/map.pak", noise(1 << 20));
    std::vector<std::string> args = {"--key", "a.key", "--release-number",
                                     std::to_string(number)};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {staging, version, out});
    ProcessResult made = publish(args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
  }

  // The release in the folder `from` of the test's own, copied to `to`.
  void copyRelease(const std::string& from, const std::string& to) {
    fs::create_directories(side.path() + "/" + to);
    for (const char* name : {"client.zip", "version.txt"})
      fs::copy_file(side.path() + "/" + from + "/" + name,
                    side.path() + "/" + to + "/" + name,
                    fs::copy_options::overwrite_existing);
  }

  // The launcher trusting the key (unless `keyed` is false), with the
  // mirrors `builtIn` as the ones built in and LAUNCHER_UPDATE_BASE_URL set
  // to `set` ("": as if unset).
  ProcessResult runWithBuiltIn(const std::string& builtIn,
                               const std::string& set = "", bool keyed = true) {
    ProcessOptions options;
    if (keyed) options.env["LAUNCHER_RELEASE_KEYS"] = publicKey;
    options.env["LAUNCHER_TEST_BUILT_IN_BASE_URL"] = builtIn;
    options.env["LAUNCHER_UPDATE_BASE_URL"] = set;
    options.env["SAMPLE_CLIENT_RECORD"] = record();
    ProcessResult result = runProcess(launcherCommand(), dir.path(), options);
    if (expectCrLf()) result.out = fromCrLf(result.out);
    result.out = lastDownloadFigure(result.out);
    clientRun();
    return result;
  }

  static int textRequests(const StaticServer& server) {
    int n = 0;
    for (const StaticServer::Request& request : server.requests())
      n += request.path == "/version.txt";
    return n;
  }

  std::string publicKey;
};

// The list a signed release carries is kept beside the record, and from
// the next start asked instead of the built-in one; the variable still
// wins; a release without one puts the built-in one back. A launcher
// without keys keeps none.
TEST_F(MirrorListTest, ASignedListReplacesTheBuiltInOneFromTheNextStart) {
  fs::create_directories(side.path() + "/x");
  fs::create_directories(side.path() + "/y");
  StaticServer x(StaticServer::Kind::kNginx, side.path() + "/x");
  StaticServer y(StaticServer::Kind::kNginx, side.path() + "/y");
  publishSigned("1.4", 1, "x", {"--mirrors", y.baseUrl() + " " + x.baseUrl()});
  copyRelease("x", "y");
  const std::string list = y.baseUrl() + " " + x.baseUrl() + "\n";

  ProcessResult unkeyed = runWithBuiltIn(x.baseUrl(), "", false);
  EXPECT_EQ(unkeyed.exitCode, 0) << unkeyed.err;
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_FALSE(exists(work("launcher.mirrors")));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    fs::remove_all(entry.path());

  ProcessResult first = runWithBuiltIn(x.baseUrl());
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out.substr(0, first.out.find("\rExtracting")),
            "No local client found\n" +
                kInstallOutput.substr(0, kInstallOutput.find("\rExtracting")));
  EXPECT_EQ(readFile(work("launcher.mirrors")), list);
  EXPECT_EQ(textRequests(x), 2);
  EXPECT_EQ(textRequests(y), 0);

  // The variable is how a player points the launcher elsewhere on purpose.
  ProcessResult pointed = runWithBuiltIn(x.baseUrl(), x.baseUrl());
  EXPECT_EQ(pointed.out,
            " Local client version: 1.4\n"
            "Latest client version: 1.4\n"
            "Client is already up-to-date.\n");
  EXPECT_EQ(textRequests(x), 3);
  EXPECT_EQ(textRequests(y), 0);

  // The list is asked, its first mirror first; release 1.5 lists none.
  publishSigned("1.5", 2, "y");
  ProcessResult second = runWithBuiltIn(x.baseUrl());
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("Latest client version: 1.5\n"), std::string::npos)
      << second.out;
  EXPECT_EQ(readFile(work("version.txt")), "1.5\n");
  EXPECT_FALSE(exists(work("launcher.mirrors")));
  EXPECT_EQ(textRequests(x), 3);
  EXPECT_EQ(textRequests(y), 1);

  copyRelease("y", "x");
  ProcessResult third = runWithBuiltIn(x.baseUrl());
  EXPECT_EQ(third.out,
            " Local client version: 1.5\n"
            "Latest client version: 1.5\n"
            "Client is already up-to-date.\n");
  EXPECT_EQ(textRequests(x), 4);
  EXPECT_EQ(textRequests(y), 1);
}

// A mirror whose archive's end is signed for another version than its
// version text names serves another release's archive: left at once for
// the next, nothing of it kept.
TEST_F(MirrorListTest, AMirrorOfAnotherReleaseIsLeftAtOnce) {
  publishSigned("1.4", 1, "old");
  publishSigned("1.5", 2, "new");
  copyRelease("new", "stale");
  fs::copy_file(side.path() + "/old/client.zip",
                side.path() + "/stale/client.zip",
                fs::copy_options::overwrite_existing);
  StaticServer stale(StaticServer::Kind::kNginx, side.path() + "/stale");
  StaticServer fresh(StaticServer::Kind::kNginx, side.path() + "/new");
  ProcessResult result = runWithBuiltIn(
      "http://127.0.0.1:9/", stale.baseUrl() + " " + fresh.baseUrl());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.substr(0, result.out.find("\rExtracting")),
            "No local client found\n"
            "Latest client version: 1.5\n"
            "Downloading newer client . . .\n"
            "Mirror " +
                hostOf(stale.baseUrl()) +
                " failed (it serves the archive of version 1.4); going on "
                "from " +
                hostOf(fresh.baseUrl()) +
                "\n"
                "\rDownloading client: 100%\n");
  EXPECT_EQ(readFile(work("version.txt")), "1.5\n");
  EXPECT_TRUE(readFile(work("client.zip")) ==
              readFile(side.path() + "/new/client.zip"));
  EXPECT_FALSE(exists(work("client.zip.partial")));
}

}  // namespace

namespace {

// The port of a base URL "http://127.0.0.1:<port>/".
int portOf(const std::string& baseUrl) {
  return std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
}

// The bytes of client.zip that the ranges asked through a line proxy come
// to, from the Range headers it forwarded ("bytes=a-b[,c-d...]").
std::uint64_t rangedBytes(const LineProxy::Log& log) {
  static const std::regex span("([0-9]+)-([0-9]+)");
  std::uint64_t bytes = 0;
  for (const LineProxy::Request& request : log.requests) {
    if (request.path != "/client.zip") continue;
    for (std::sregex_iterator
             at(request.range.begin(), request.range.end(), span),
         end;
         at != end; ++at)
      bytes += std::stoull((*at)[2]) - std::stoull((*at)[1]) + 1;
  }
  return bytes;
}

}  // namespace

// Two healthy mirrors, each behind a far line of its own: a large first
// install draws its ranges from both, so that their lines add up, and
// fetches each byte once.
TEST_F(MirrorsTest, TwoFarMirrorsAreDrawnFromTogether) {
  const std::string archive = publishFolder("www", largeRelease());
  StaticServer nginx(StaticServer::Kind::kNginx, side.path() + "/www");
  LineProxy first(portOf(nginx.baseUrl()), 40, 40);
  LineProxy second(portOf(nginx.baseUrl()), 40, 40);
  milliseconds took;
  ProcessResult result =
      runMirrors(first.baseUrl() + " " + second.baseUrl(), &took);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string downloaded =
      "No local client found\n"
      "Latest client version: 1.4\n"
      "Downloading newer client . . .\n"
      "\rDownloading client: 100%\n"
      "\rExtracting files: ";
  EXPECT_EQ(result.out.substr(0, downloaded.size()), downloaded) << result.out;
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_TRUE(readFile(work("client.zip")) == archive);
  first.stop();
  second.stop();
  const std::uint64_t fromFirst = rangedBytes(first.log());
  const std::uint64_t fromSecond = rangedBytes(second.log());
  EXPECT_GE(fromFirst, archive.size() / 4) << fromFirst << " " << fromSecond;
  EXPECT_GE(fromSecond, archive.size() / 4) << fromFirst << " " << fromSecond;
  EXPECT_LE(fromFirst + fromSecond, archive.size() + (2 << 20));
}

// The second of two mirrors, drawn from beside the first on a far line,
// answers the archive's end and then 503 to its ranges: they go back to
// the first, which the archive completes from, each byte fetched once.
TEST_F(MirrorsTest, AMirrorDrawnFromThatFailsGivesItsRangesBack) {
  const std::string archive = publishFolder("www", largeRelease());
  StaticServer nginx(StaticServer::Kind::kNginx, side.path() + "/www");
  StaticServer busy(StaticServer::Kind::kNginx, side.path() + "/www",
                    "location = /client.zip {\n"
                    "  if ($http_range !~ \"^bytes=-\") { return 503; }\n"
                    "}\n");
  LineProxy first(portOf(nginx.baseUrl()), 40, 40);
  milliseconds took;
  ProcessResult result =
      runMirrors(first.baseUrl() + " " + busy.baseUrl(), &took);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string failover = "Mirror " + hostOf(busy.baseUrl()) +
                               " failed (HTTP 503); going on from " +
                               hostOf(first.baseUrl()) + "\n";
  EXPECT_NE(result.out.find(failover), std::string::npos) << result.out;
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_TRUE(readFile(work("client.zip")) == archive);
  EXPECT_LE(nginx.bytesSent("/client.zip"), archive.size() + (1 << 20));
}

// A second far mirror that takes the connection and never answers costs a
// large download little: asked for the end once, before any range is in
// flight, and given up within seconds, not the stall limit.
TEST_F(MirrorsTest, AMirrorThatNeverAnswersIsNotWaitedForToDrawFrom) {
  const std::string archive = publishFolder("www", largeRelease());
  StaticServer nginx(StaticServer::Kind::kNginx, side.path() + "/www");
  LineProxy line(portOf(nginx.baseUrl()), 40, 40);
  RawServer silent([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return RawServer::Reply{"", true};
  });
  ProcessOptions options;
  options.env["LAUNCHER_STALL_SECONDS"] = "4";
  const Clock::time_point start = Clock::now();
  ProcessResult result =
      run({}, line.baseUrl() + " " + silent.baseUrl(), options);
  const milliseconds took =
      std::chrono::ceil<milliseconds>(Clock::now() - start);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.find("Mirror "), std::string::npos) << result.out;
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_TRUE(readFile(work("client.zip")) == archive);
  // 25 MB at 40 Mbit/s take 5 s; the silent mirror, 2 s at most more.
  EXPECT_LT(took, milliseconds(8500));
}
