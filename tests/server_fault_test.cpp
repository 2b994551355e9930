// End to end against an update server that misbehaves: whatever it does, the
// launcher ends in good time, says why, keeps the install as it was and
// starts the client.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "launcher_fixture.h"

namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The stall limit of the runs, in seconds.
constexpr char kStallSeconds[] = "1";
// What a run besides its stalls and waits may take: its start, a few
// seconds under Wine, and the transfers that flow.
constexpr milliseconds kOwnWork(6000);
// The longest a failing run may take: what a run may lose to stalls and
// waits with that limit (lossBudget: one stall limit more than the waits of
// 1 s and 2 s between three tries), and its own work.
constexpr milliseconds kLongestRun = milliseconds(4000) + kOwnWork;
// A run that tries again loses at least 3 s: the waits of 1 s and 2 s
// between three tries, or a stall of 1 s, a wait of 1 s and a stall in the
// 2 s left, after which a wait of 2 s no longer fits.
constexpr milliseconds kRetryWaits(3000);
// At most this much of the body comes before a dropped connection, so that
// the progress line shows the same figure whatever the archive's size.
constexpr size_t kBeforeTheDrop = 4096;
// How long a server that stalls holds on; it lets go when the test ends.
constexpr milliseconds kStallHeld(60000);
// Stands for libcurl's own text in an expected output: it differs between
// versions and systems.
constexpr char kCurlReason[] = "<libcurl's reason>";
// A try that brings less than 1 KiB within the stall limit.
constexpr char kStalledReason[] = "less than 1 KiB arrived in 1 s";

enum class Resource { kVersionText, kArchive };

enum class Fault {
  kDropped,  // the connection breaks off in the middle of the body
  kShort,    // fewer bytes than the Content-Length promised
  k500,
  k503,       // with an error page larger than any version text
  k301,       // to a good copy, which must not be followed
  kHtmlPage,  // 200 with a captive portal's page
  kHuge,      // 200 with 10 MB
  kStalled,   // the headers, then nothing
  kSilent,    // the request is read, and never answered
  kDrip,      // the headers, then a byte a second
};

struct Row {
  Fault fault;
  const char* name;  // the folder on the server it is served from
  int requests;      // 3 when retried, 2 when it stalls
  // After "Could not check for updates: ".
  std::string textReason;
  // The archive's progress line, shown while the answer is 2xx.
  std::string progress;
  // After "Failed to download <url>: ", empty for an answer that arrived
  // whole but is no archive.
  std::string archiveReason;
  // Requests for the archive: its first asks for its end, and one that is
  // answered with a 206 of no range ends in a plain download, tried anew.
  int archiveRequests;
};

const Row kRows[] = {
    {Fault::kDropped, "dropped", 3, kCurlReason, "0.0 MB", kCurlReason, 4},
    {Fault::kShort, "short", 3, kCurlReason, "50%", kCurlReason, 3},
    {Fault::k500, "500", 3, "HTTP 500", "", "HTTP 500", 3},
    {Fault::k503, "503", 3, "HTTP 503", "", "HTTP 503", 3},
    {Fault::k301, "301", 1, "HTTP 301", "", "HTTP 301", 1},
    {Fault::kHtmlPage, "html-page", 1,
     "the version text holds a control character", "100%", "", 1},
    // Its end first; then, with no validator to make ranges safe, all.
    {Fault::kHuge, "huge", 1, "the answer is larger than 4096 bytes", "100%",
     "", 2},
    // Nothing of the body arrives, so no progress is drawn.
    {Fault::kStalled, "stalled", 2, kStalledReason, "", kStalledReason, 2},
    {Fault::kSilent, "silent", 2, kStalledReason, "", kStalledReason, 2},
    {Fault::kDrip, "drip", 2, kStalledReason, "0%", kStalledReason, 2},
};

// `out` as `expected` would show it: when `expected` holds kCurlReason and
// `out` has one line of text in its place, that line becomes kCurlReason.
std::string withCurlReason(const std::string& out,
                           const std::string& expected) {
  const size_t at = expected.find(kCurlReason);
  if (at == std::string::npos) return out;
  const std::string before = expected.substr(0, at);
  const std::string after = expected.substr(at + sizeof kCurlReason - 1);
  if (out.size() <= before.size() + after.size() ||
      out.compare(0, before.size(), before) != 0 ||
      out.compare(out.size() - after.size(), after.size(), after) != 0)
    return out;
  const std::string reason =
      out.substr(before.size(), out.size() - before.size() - after.size());
  if (reason.find('\n') != std::string::npos) return out;
  return before + kCurlReason + after;
}

class LauncherServerFaultTest : public LauncherTest {
 protected:
  void SetUp() override {
    install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
    installed = readTree(dir.path());
    // Small whatever the client's build, so that it comes whole as the end
    // the launcher asks for first: this update never lands anyway.
    std::vector<ZipEntry> small = release;
    for (ZipEntry& entry : small)
      if (entry.name.find("client.exe") != std::string::npos)
        entry.data = "a stand-in for the client";
    writeZip(side.path() + "/release.zip", small);
    archive = readFile(side.path() + "/release.zip");
  }

  // How the server answers with `fault` where it should send `good`.
  httplib::Server::Handler misbehave(Fault fault, const std::string& good) {
    // Rounded up, so that the share received shows as 50%.
    const std::string half = good.substr(0, (good.size() + 1) / 2);
    switch (fault) {
      case Fault::kDropped:
        return [part = half.substr(0, kBeforeTheDrop)](const httplib::Request&,
                                                       httplib::Response& res) {
          res.set_chunked_content_provider(
              "application/octet-stream",
              [part](size_t offset, httplib::DataSink& sink) {
                return offset == 0 && sink.write(part.data(), part.size());
              });
        };
      case Fault::kShort:
        return [half, size = good.size()](const httplib::Request&,
                                          httplib::Response& res) {
          res.set_content_provider(
              size, "application/octet-stream",
              [half](size_t offset, size_t, httplib::DataSink& sink) {
                return offset == 0 && sink.write(half.data(), half.size());
              });
        };
      case Fault::k500:
        return page(500, "<html><body>Internal Server Error</body></html>");
      case Fault::k503:
        return page(503, "<html><body>" + std::string(10000, '.') +
                             "Service Unavailable</body></html>");
      case Fault::k301:
        return [](const httplib::Request& req, httplib::Response& res) {
          res.set_redirect(req.path + "-moved", 301);
        };
      case Fault::kHtmlPage:
        return page(200,
                    "<html>\n<body>Sign in to use this network</body>\n"
                    "</html>\n");
      case Fault::kHuge:
        return page(200, std::string(10 * 1000 * 1000, '1'));
      case Fault::kStalled:
        return [this, size = good.size()](const httplib::Request&,
                                          httplib::Response& res) {
          res.set_content_provider(size, "application/octet-stream",
                                   [this](size_t, size_t, httplib::DataSink&) {
                                     server.pause(kStallHeld);
                                     return false;
                                   });
        };
      case Fault::kSilent:
        return [this](const httplib::Request&, httplib::Response&) {
          server.pause(kStallHeld);
        };
      case Fault::kDrip:
        return [this, good](const httplib::Request&, httplib::Response& res) {
          res.set_content_provider(
              good.size(), "application/octet-stream",
              [this, good](size_t offset, size_t, httplib::DataSink& sink) {
                return sink.write(good.data() + offset, 1) &&
                       server.pause(milliseconds(1000));
              });
        };
    }
    return nullptr;
  }

  static httplib::Server::Handler page(int status, std::string html) {
    return [status, html](const httplib::Request&, httplib::Response& res) {
      // Left to the server for 200, which answers a range request with 206.
      if (status != 200) res.status = status;
      res.set_content(html, "text/html");
    };
  }

  // Runs the launcher once for each of `faults` in `resource`, each against
  // a folder of its own on the server, where the other file is good.
  void survives(Resource resource, std::initializer_list<Fault> faults) {
    for (Fault fault : faults) {
      const Row& row =
          *std::find_if(std::begin(kRows), std::end(kRows),
                        [fault](const Row& r) { return r.fault == fault; });
      const bool text = resource == Resource::kVersionText;
      const std::string folder =
          std::string(text ? "/version-text-" : "/archive-") + row.name;
      SCOPED_TRACE(folder);
      const std::string base = server.baseUrl() + folder.substr(1) + "/";
      const std::string versionPath = folder + "/version.txt";
      const std::string archivePath = folder + "/client.zip";
      server.handle(versionPath,
                    text ? misbehave(fault, "1.4\n") : page(200, "1.4\n"));
      server.handle(archivePath,
                    text ? page(200, archive) : misbehave(fault, archive));
      server.handle(versionPath + "-moved", page(200, "1.4\n"));
      server.handle(archivePath + "-moved", page(200, archive));

      ProcessOptions options;
      options.env["LAUNCHER_STALL_SECONDS"] = kStallSeconds;
      const auto start = steady_clock::now();
      ProcessResult result = run({"--safe", "two words"}, base, options);
      const auto took = steady_clock::now() - start;

      std::string expected = " Local client version: 1.3\n";
      if (text) {
        expected += "Could not check for updates: " + row.textReason + "\n";
      } else {
        expected +=
            "Latest client version: 1.4\nDownloading newer client . . .\n";
        if (!row.progress.empty())
          expected += "\rDownloading client: " + row.progress + "\n";
        expected +=
            row.archiveReason.empty()
                ? std::string("Failed to open archive: Not a zip archive\n")
                : "Failed to download " + base +
                      "client.zip: " + row.archiveReason + "\n";
        expected += kIncomplete;
      }
      EXPECT_EQ(withCurlReason(result.out, expected), expected);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(clientRun(),
                (std::vector<std::string>{clientDir(), "--safe", "two words"}));
      EXPECT_LT(took, kLongestRun);
      if (row.requests > 1) {
        EXPECT_GE(took, kRetryWaits);
      }
      EXPECT_EQ(server.requests(versionPath), text ? row.requests : 1);
      EXPECT_EQ(server.requests(archivePath), text ? 0 : row.archiveRequests);
      EXPECT_EQ(server.requests(versionPath + "-moved") +
                    server.requests(archivePath + "-moved"),
                0);

      // The record, the old archive and the client as they were, and no
      // temporary file anywhere; an update that was tried leaves its lock.
      EXPECT_EQ(exists(work("launcher.lock")), !text);
      std::remove(work("launcher.lock").c_str());
      EXPECT_EQ(differences(readTree(dir.path()), installed),
                std::vector<std::string>{});
    }
  }

  Tree installed;       // the working folder before each run
  std::string archive;  // the good release
};

// Each run that tries three times takes 3 s of waits: a few to a test, so
// that the tests run side by side.
TEST_F(LauncherServerFaultTest, VersionTextCutOff) {
  survives(Resource::kVersionText, {Fault::kDropped, Fault::kShort});
}

TEST_F(LauncherServerFaultTest, VersionTextRefusedOrWrong) {
  survives(Resource::kVersionText, {Fault::k500, Fault::k503, Fault::k301,
                                    Fault::kHtmlPage, Fault::kHuge});
}

TEST_F(LauncherServerFaultTest, ArchiveCutOff) {
  survives(Resource::kArchive, {Fault::kDropped, Fault::kShort});
}

TEST_F(LauncherServerFaultTest, ArchiveRefusedOrWrong) {
  survives(Resource::kArchive, {Fault::k500, Fault::k503, Fault::k301,
                                Fault::kHtmlPage, Fault::kHuge});
}

// A run that stalls takes about 3 s: one to a test.
TEST_F(LauncherServerFaultTest, VersionTextStalledAfterTheHeaders) {
  survives(Resource::kVersionText, {Fault::kStalled});
}

TEST_F(LauncherServerFaultTest, VersionTextNeverAnswered) {
  survives(Resource::kVersionText, {Fault::kSilent});
}

TEST_F(LauncherServerFaultTest, ArchiveStalledAfterTheHeaders) {
  survives(Resource::kArchive, {Fault::kStalled});
}

TEST_F(LauncherServerFaultTest, ArchiveNeverAnswered) {
  survives(Resource::kArchive, {Fault::kSilent});
}

// A byte a second is no download, however long it would go on.
TEST_F(LauncherServerFaultTest, VersionTextDrips) {
  survives(Resource::kVersionText, {Fault::kDrip});
}

TEST_F(LauncherServerFaultTest, ArchiveDrips) {
  survives(Resource::kArchive, {Fault::kDrip});
}

// The stall limit of the runs below that end quickly, and what a run may
// lose to stalls and waits with it (lossBudget: a stall limit more than the
// waits of 1 s and 2 s).
constexpr char kShortStall[] = "2";
constexpr milliseconds kShortBudget(5000);
// With the default stall limit of 30 s: four thirds of it, and the client
// must start within 45 s.
constexpr milliseconds kDefaultBudget(40000);
constexpr milliseconds kDefaultBound(45000);
// What a faulty answer below sends of its body before the fault.
constexpr size_t kBeforeTheFault = 1 << 20;
// How late after the stall limit a try may be given up: the time to notice
// it, with room for a busy machine and Wine.
constexpr milliseconds kStallSlack(500);

// An update to a release large enough that the server fails in the middle
// of its download: whatever the server does, the client starts within what
// a run may lose and its own work, and the run says what failed.
class LauncherStallBoundTest : public LauncherTest {
 protected:
  enum class Fault {
    kStallsAfterAMebibyte,  // every answer, then holds the connection
    kDrips,                 // every answer, a byte a second
    kResetOnce,             // the first answer longer than a MiB breaks off
    kUnavailableOnce,       // the first request gets a 503
  };

  void SetUp() override {
    install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
  }

  // Serves release 1.4, 3 MiB of data and a client, at a folder of its own
  // whose archive has `fault`. Its client is the sample client, changed so
  // that it is fetched, where the update is to land; else a stand-in, so
  // that the archive and the progress line are the same on every system.
  void publish(Fault fault, bool lands) {
    std::vector<ZipEntry> entries = releaseEntries("client-1.4", "release 1.4");
    entries[1].data = lands ? sampleClient() + "release 1.4" : "a stand-in";
    entries.push_back({"client-1.4/data/map.pak", noise(3 << 20), 0644});
    writeZip(side.path() + "/release.zip", entries);
    archive = readFile(side.path() + "/release.zip");
    folder = "/release-" + std::to_string(static_cast<int>(fault));
    server.serve(folder + "/version.txt", "1.4\n");
    server.handle(folder + "/client.zip", serving(fault));
  }

  // The archive with a strong ETag and the ranges asked for, and `fault`.
  httplib::Server::Handler serving(Fault fault) {
    auto requests = std::make_shared<std::atomic<int>>(0);
    auto broken = std::make_shared<std::atomic<bool>>(false);
    return [=](const httplib::Request&, httplib::Response& res) {
      note(&asked);
      if (fault == Fault::kUnavailableOnce && ++*requests == 1) {
        res.status = 503;
        res.set_content("<html>Service Unavailable</html>", "text/html");
        return;
      }
      res.set_header("ETag", "\"release-1.4\"");
      auto sent = std::make_shared<size_t>(0);
      res.set_content_provider(
          archive.size(), "application/octet-stream",
          [=](size_t offset, size_t length, httplib::DataSink& sink) {
            size_t piece = std::min<size_t>(length, 64 << 10);
            switch (fault) {
              case Fault::kDrips:
                return sink.write(archive.data() + offset, 1) &&
                       server.pause(milliseconds(1000));
              case Fault::kStallsAfterAMebibyte:
                if (*sent == kBeforeTheFault) {
                  note(&quiet);
                  server.pause(kStallHeld);
                  return false;
                }
                piece = std::min(piece, kBeforeTheFault - *sent);
                break;
              case Fault::kResetOnce:
                if (*sent == kBeforeTheFault && !broken->exchange(true))
                  return false;  // breaks the connection off
                if (!*broken) piece = std::min(piece, kBeforeTheFault - *sent);
                break;
              case Fault::kUnavailableOnce:
                break;
            }
            *sent += piece;
            return sink.write(archive.data() + offset, piece);
          });
    };
  }

  // Runs the launcher against the release published, with the stall limit
  // `stall` (none: the default), and returns how long it ran. The client
  // started, after the output `expected` and `requests` requests for the
  // archive.
  milliseconds update(const char* stall, const std::string& expected,
                      int requests) {
    ProcessOptions options;
    if (stall) options.env["LAUNCHER_STALL_SECONDS"] = stall;
    const auto start = steady_clock::now();
    ProcessResult result = run({"--safe"}, base(), options);
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(clientRun(), (std::vector<std::string>{clientDir(), "--safe"}));
    EXPECT_EQ(server.requests(folder + "/client.zip"), requests);
    return std::chrono::duration_cast<milliseconds>(took);
  }

  std::string base() const { return server.baseUrl() + folder.substr(1) + "/"; }

  // The output of a run until the archive's progress line.
  static constexpr char kHead[] =
      " Local client version: 1.3\n"
      "Latest client version: 1.4\n"
      "Downloading newer client . . .\n";

  // The end of the output of a run that did not update, and why.
  std::string failed(const std::string& reason) const {
    return "Failed to download " + base() + "client.zip: " + reason + "\n" +
           kIncomplete;
  }

  // The end of the output of an update that landed.
  static constexpr char kLanded[] =
      "\rDownloading client: 100%\n"
      "\rExtracting files: 0%\rExtracting files: 20%\rExtracting files: 40%"
      "\rExtracting files: 60%\rExtracting files: 80%"
      "\rExtracting files: 100%\n";

  // Runs an update that lands after one try that failed.
  void recovers() {
    const milliseconds took =
        update(kShortStall, kHead + std::string(kLanded), 3);
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, kShortBudget + kOwnWork);
    EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
    EXPECT_TRUE(readFile(clientDir() + "/data/map.pak") == noise(3 << 20));
  }

  void note(std::vector<steady_clock::time_point>* times) {
    const auto now = steady_clock::now();
    std::lock_guard<std::mutex> lock(timesMutex);
    times->push_back(now);
  }

  // The time from `from` to `to`, as the server saw them.
  milliseconds between(const std::vector<steady_clock::time_point>& from,
                       size_t fromIndex,
                       const std::vector<steady_clock::time_point>& to,
                       size_t toIndex) {
    std::lock_guard<std::mutex> lock(timesMutex);
    if (fromIndex >= from.size() || toIndex >= to.size()) {
      ADD_FAILURE() << "the server saw too few";
      return milliseconds(0);
    }
    return std::chrono::duration_cast<milliseconds>(to[toIndex] -
                                                    from[fromIndex]);
  }

  std::string archive;
  std::string folder;  // on the server, "/release-<fault>"
  // When each request for the archive came, and when each answer went
  // quiet after its MiB.
  std::mutex timesMutex;
  std::vector<steady_clock::time_point> asked, quiet;
};

// The end of the archive first, whole; then the rest: a MiB, a stall of
// 2 s, a wait of 1 s, another MiB and a stall in the 2 s left, after which
// a wait of 2 s does not fit. The whole run's loss, and no more.
TEST_F(LauncherStallBoundTest, StallAfterAMebibyte) {
  publish(Fault::kStallsAfterAMebibyte, false);
  const milliseconds took =
      update(kShortStall,
             kHead + std::string("\rDownloading client: 68%\n") +
                 failed("less than 1 KiB arrived in 2 s"),
             3);
  EXPECT_GE(took, kShortBudget);
  EXPECT_LT(took, kShortBudget + kOwnWork);
  // The first stall is given up at its limit after the last byte, and the
  // next try made after the wait of 1 s.
  const long long gap = between(quiet, 0, asked, 2).count();
  EXPECT_GE(gap, 3000);
  EXPECT_LE(gap, 3000 + kStallSlack.count());
}

// The end of the archive, dripping: a stall of 2 s, a wait, another.
TEST_F(LauncherStallBoundTest, DripOfAByteASecond) {
  publish(Fault::kDrips, false);
  const milliseconds took =
      update(kShortStall, kHead + failed("less than 1 KiB arrived in 2 s"), 2);
  EXPECT_GE(took, kShortBudget);
  EXPECT_LT(took, kShortBudget + kOwnWork);
  // The drip never brought 1 KiB: given up at the limit after the try
  // began (a little before the server saw it), and made again after the
  // wait of 1 s.
  EXPECT_LE(between(asked, 0, asked, 1).count(), 3000 + kStallSlack.count());
}

// A reset costs the wait of 1 s, and the download goes on from its last
// byte; a 503 the same wait.
TEST_F(LauncherStallBoundTest, OneResetStillRecovers) {
  publish(Fault::kResetOnce, true);
  recovers();
}

TEST_F(LauncherStallBoundTest, One503StillRecovers) {
  publish(Fault::kUnavailableOnce, true);
  recovers();
}

// At the default stall limit: a MiB, a stall of 30 s, a wait of 1 s,
// another MiB and a stall of the 9 s left of the run's 40 s. Before the
// bound this took 113 s.
TEST_F(LauncherStallBoundTest, StallAfterAMebibyteAtTheDefaults) {
  publish(Fault::kStallsAfterAMebibyte, false);
  const milliseconds took = update(
      nullptr,
      kHead + std::string("\rDownloading client: 68%\n") +
          failed("less than 1 KiB arrived in 9 s (all that was left of the "
                 "run's 40 s for stalls and retries)"),
      3);
  EXPECT_GE(took, kDefaultBudget);
  EXPECT_LT(took, kDefaultBound);
}

}  // namespace
