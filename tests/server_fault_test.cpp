// End to end against an update server that misbehaves: whatever it does, the
// launcher ends in good time, says why, keeps the install as it was and
// starts the client.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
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

}  // namespace
