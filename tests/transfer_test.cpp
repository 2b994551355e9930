#include "transfer.h"

#include <gtest/gtest.h>

#include "support.h"

namespace launcher {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Sends `body` in pieces of `piece` bytes, without a Content-Length.
httplib::Server::Handler inPieces(std::string body, size_t piece) {
  return [body, piece](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [body, piece](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          return sink.write(body.data() + offset,
                            std::min(piece, body.size() - offset));
        });
  };
}

// The launcher's retries, without the long waits.
TransferOptions quickRetries() {
  TransferOptions options;
  options.firstRetryWait = milliseconds(50);
  return options;
}

class TransferTest : public testing::Test {
 protected:
  // downloadFile, then the archive committed over `target` as the launcher
  // does once it has unpacked it.
  bool download(const std::string& url, const std::string& target,
                const ProgressFunction& progress, std::string* err) {
    std::unique_ptr<TempFile> body;
    if (!downloadFile(url, target, options, progress, &body, err))
      return false;
    EXPECT_TRUE(body);
    return body->commit(err);
  }

  TestServer server;
  ScopedTempDir dir;
  TransferOptions options = quickRetries();
};

TEST_F(TransferTest, FetchTextGathersAllPieces) {
  const std::string body = noise(3000);
  server.handle("/version.txt", inPieces(body, 7));
  std::string text, err;
  ASSERT_TRUE(
      fetchText(server.baseUrl() + "version.txt", 4096, options, &text, &err))
      << err;
  EXPECT_EQ(text, body);
}

TEST_F(TransferTest, FetchTextRefusesWhatIsNotAVersionText) {
  server.serve("/big", std::string(10000, 'x'));
  server.serve("/missing", "<html>Not Found</html>", 404);
  server.handle("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/big", 301);
  });
  struct Case {
    const char* path;
    const char* err;
  } cases[] = {
      {"big", "the answer is larger than 4096 bytes"},
      {"missing", "HTTP 404"},
      {"moved", "HTTP 301"},  // redirects are not followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string text, err;
    EXPECT_FALSE(
        fetchText(server.baseUrl() + c.path, 4096, options, &text, &err));
    EXPECT_EQ(err, c.err);
  }
  EXPECT_EQ(server.requests("/big"), 1);
}

TEST_F(TransferTest, DownloadStreamsALargeBodyToTheFile) {
  const std::string body = noise(5 * 1000 * 1000);
  server.handle("/client.zip", inPieces(body, 65536));
  const std::string target = dir.path() + "/client.zip";
  std::uint64_t lastReceived = 0;
  int calls = 0;
  std::string err;
  ASSERT_TRUE(download(
      server.baseUrl() + "client.zip", target,
      [&](std::uint64_t received, std::uint64_t total) {
        EXPECT_GE(received, lastReceived);
        EXPECT_EQ(total, 0u);  // chunked: size unknown
        lastReceived = received;
        ++calls;
      },
      &err))
      << err;
  EXPECT_EQ(readFile(target), body);
  EXPECT_EQ(lastReceived, body.size());
  EXPECT_GT(calls, 1);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"client.zip"});
}

// Every way a download can fail leaves the old file as it was and no
// temporary file behind.
TEST_F(TransferTest, FailedDownloadKeepsTheTarget) {
  server.serve("/missing", "<html>Not Found</html>", 404);
  server.handle("/dropped", [](const httplib::Request&,
                               httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
          if (offset > 0) return false;  // breaks the connection off
          return sink.write("PK partial", 10);
        });
  });
  server.handle("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        1000, "application/octet-stream",
        [](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;  // 100 of the 1000 bytes promised
          return sink.write(std::string(100, 'x').data(), 100);
        });
  });
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/client.zip";
  struct Case {
    std::string url;
    std::string errStart;
  } cases[] = {
      {server.baseUrl() + "missing",
       "Failed to download " + server.baseUrl() + "missing: HTTP 404"},
      {server.baseUrl() + "dropped",
       "Failed to download " + server.baseUrl() + "dropped: "},
      {server.baseUrl() + "short",
       "Failed to download " + server.baseUrl() + "short: "},
      {unreachable, "Failed to download " + unreachable + ": "},
  };
  const std::string target = dir.path() + "/client.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    writeFile(target, "the old archive");
    std::string err;
    EXPECT_FALSE(download(c.url, target, nullptr, &err));
    EXPECT_EQ(err.rfind(c.errStart, 0), 0u) << err;
    EXPECT_GT(err.size(), c.errStart.size() - 1);
    EXPECT_EQ(readFile(target), "the old archive");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"client.zip"});
  }
}

TEST_F(TransferTest, DownloadIntoAMissingFolderFails) {
  const std::string target = dir.path() + "/no such folder/client.zip";
  server.serve("/client.zip", "PK");
  std::string err;
  EXPECT_FALSE(download(server.baseUrl() + "client.zip", target, nullptr, &err));
  EXPECT_EQ(err,
            "Failed to write file " + target + ": No such file or directory");
  EXPECT_EQ(server.requests("/client.zip"), 0);
}

// A server that sends the headers and a byte, then nothing.
TEST_F(TransferTest, StalledTransferEndsAtTheStallLimit) {
  server.handle("/stalls",
                [this](const httplib::Request&, httplib::Response& res) {
                  res.set_chunked_content_provider(
                      "application/octet-stream",
                      [this](size_t offset, httplib::DataSink& sink) {
                        if (offset == 0) return sink.write("1", 1);
                        server.pause(milliseconds(20000));
                        return false;
                      });
                });
  options.stallSeconds = 1;
  options.attempts = 1;
  const std::string target = dir.path() + "/client.zip";
  writeFile(target, "the old archive");

  // libcurl averages the speed over a few seconds, so a one-second limit
  // ends the transfer within about three.
  auto start = steady_clock::now();
  std::string text, err;
  EXPECT_FALSE(
      fetchText(server.baseUrl() + "stalls", 4096, options, &text, &err));
  EXPECT_NE(err.find("too slow"), std::string::npos) << err;
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));

  start = steady_clock::now();
  EXPECT_FALSE(download(server.baseUrl() + "stalls", target, nullptr, &err));
  EXPECT_NE(err.find("too slow"), std::string::npos) << err;
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(readFile(target), "the old archive");
}

TEST(UpdateBaseUrlTest, ComesFromTheEnvironmentAndEndsInASlash) {
  struct Case {
    const char* value;
    bool ok;
    std::string result;
  } cases[] = {
      {"http://127.0.0.1:9/releases", true, "http://127.0.0.1:9/releases/"},
      {"https://updates.example/", true, "https://updates.example/"},
      {"HTTP://127.0.0.1/", true, "HTTP://127.0.0.1/"},
      {"ftp://127.0.0.1/", false,
       "the update server address is not an http:// or https:// address: "
       "ftp://127.0.0.1/"},
      {"127.0.0.1:8000", false,
       "the update server address is not an http:// or https:// address: "
       "127.0.0.1:8000"},
      {"", true, LAUNCHER_DEFAULT_UPDATE_BASE_URL},  // unset: the one built in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("LAUNCHER_UPDATE_BASE_URL", c.value, 1);
    std::string base, err;
    EXPECT_EQ(updateBaseUrl(&base, &err), c.ok);
    EXPECT_EQ(c.ok ? base : err, c.result);
  }
  unsetenv("LAUNCHER_UPDATE_BASE_URL");
}

}  // namespace
}  // namespace launcher
