#include "transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "fetch.h"
#include "platform.h"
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
  options.firstRetryWait = milliseconds(10);
  return options;
}

httplib::Server::Handler answer(int status, std::string page) {
  return [status, page](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(page, "text/html");
  };
}

// Sends the first half of `body`, then breaks the connection off.
httplib::Server::Handler dropsMidBody(std::string body) {
  return [body](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [body](size_t offset, httplib::DataSink& sink) {
          return offset == 0 && sink.write(body.data(), body.size() / 2);
        });
  };
}

// Answers the first `times` requests with `fault`, the later ones with
// `good`.
httplib::Server::Handler failsFirst(int times, httplib::Server::Handler fault,
                                    httplib::Server::Handler good) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const httplib::Request& req, httplib::Response& res) {
    (++*count <= times ? fault : good)(req, res);
  };
}

// When the requests for a path arrived, as the server saw them.
class Arrivals {
 public:
  httplib::Server::Handler recording(httplib::Server::Handler handler) {
    return
        [this, handler](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            times_.push_back(steady_clock::now());
          }
          handler(req, res);
        };
  }

  // The time between each request and the next.
  std::vector<milliseconds> gaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<milliseconds> gaps;
    for (size_t i = 1; i < times_.size(); ++i)
      gaps.push_back(
          std::chrono::duration_cast<milliseconds>(times_[i] - times_[i - 1]));
    return gaps;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<steady_clock::time_point> times_;
};

// The transfers with their result as a flag and a text, as the cases below
// compare them.
bool fetchText(const std::string& url, std::size_t maxBytes,
               const TransferOptions& options, std::string* body,
               std::string* err) {
  Status status = launcher::fetchText(url, maxBytes, options, body);
  *err = status.text();
  return status.ok();
}

// The two calls that transfer: the version text and the archive.
enum class Kind { kText, kFile };

class TransferTest : public testing::Test {
 protected:
  // The archive's download as the launcher makes it where there is no
  // installed archive to copy from: into `target`.partial, which is then
  // put over `target`, its state dropped, as the launcher does once it has
  // unpacked it.
  bool download(const std::string& url, const std::string& target,
                const ProgressFunction& progress, std::string* err) {
    Connection connection(options);
    FetchOptions fetch;
    fetch.url = url;
    fetch.partialPath = target + ".partial";
    std::ostringstream out;
    FetchReport report;
    Status status =
        fetchArchive(&connection, fetch, out, progress, nullptr, &report);
    EXPECT_EQ(out.str(), "");
    if (status.ok()) status = replaceFile(fetch.partialPath, target);
    if (status.ok()) discardPartial(fetch.partialPath);
    *err = status.text();
    return status.ok();
  }

  // fetchText or download into "client.zip", with what arrived in *body.
  // A failed download must leave the old archive alone.
  bool get(Kind kind, const std::string& url, std::string* body,
           std::string* err) {
    if (kind == Kind::kText) return fetchText(url, 4096, options, body, err);
    const std::string target = dir.path() + "/client.zip";
    writeFile(target, "the old archive");
    bool ok = download(url, target, nullptr, err);
    *body = readFile(target);
    if (!ok) {
      EXPECT_EQ(*body, "the old archive");
    }
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"client.zip"});
    return ok;
  }

  // The message of a failed get(): downloads name their address.
  static std::string failure(Kind kind, const std::string& url,
                             const std::string& reason) {
    return kind == Kind::kText ? reason
                               : "Failed to download " + url + ": " + reason;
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

// The version text changes under the same address: every cache on the way
// is asked to check with the server (Pragma for HTTP/1.0 caches). The
// archive's requests are not: a cache may serve them, their validator says
// which archive the bytes are of.
TEST_F(TransferTest, OnlyTheVersionTextAsksCachesToCheckWithTheServer) {
  std::mutex mutex;
  std::map<std::string, std::string> seen;  // path: the two headers
  auto recording = [&](const std::string& body) {
    return [&, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen[req.path] = req.get_header_value("Cache-Control") + "|" +
                         req.get_header_value("Pragma");
      }
      res.set_content(body, "application/octet-stream");
    };
  };
  server.handle("/version.txt", recording("1.4\n"));
  server.handle("/client.zip", recording("PK"));
  std::string text, err;
  ASSERT_TRUE(
      fetchText(server.baseUrl() + "version.txt", 4096, options, &text, &err))
      << err;
  ASSERT_TRUE(download(server.baseUrl() + "client.zip",
                       dir.path() + "/client.zip", nullptr, &err))
      << err;
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen["/version.txt"], "no-cache|no-cache");
  EXPECT_EQ(seen["/client.zip"], "|");
}

// A request that is refused keeps its answer's head: a 416's length of what
// the server has ("bytes */<total>"), and its validator.
TEST_F(TransferTest, RefusedRangesKeepTheAnswersHead) {
  ArchiveServer cache(ArchiveServer::Rule::kVarnish);
  cache.set("client.zip", noise(1000));
  Connection connection(options);
  Connection::Exchange exchange;
  exchange.range.ranges = {{0, 9}, {100, 109}};
  exchange.onBody = [](const Answer&, const char*, std::size_t) {
    return Connection::Take::taken();
  };
  ASSERT_TRUE(connection.start(cache.baseUrl() + "client.zip", &exchange).ok());
  std::vector<Connection::Exchange*> finished;
  for (int i = 0; i < 100 && finished.empty(); ++i)
    ASSERT_TRUE(connection.step(milliseconds(100), &finished).ok());
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(exchange.result.status.text(), "HTTP 416");
  EXPECT_FALSE(exchange.result.transient);
  EXPECT_EQ(exchange.answer.status, 416);
  EXPECT_FALSE(exchange.answer.hasContentRange);
  EXPECT_TRUE(exchange.answer.hasUnsatisfiedRange);
  EXPECT_EQ(exchange.answer.total, 1000u);
  EXPECT_EQ(exchange.answer.etag, cache.etag("client.zip"));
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
    const std::string prefix = "Failed to download " + c.url + ": ";
    EXPECT_GT(err.size(), prefix.size()) << "no reason given: " << err;
    EXPECT_EQ(readFile(target), "the old archive");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"client.zip"});
  }
}

// A failure that may pass is tried again, three times in all; one that will
// not pass is given up at once.
TEST_F(TransferTest, TransientFailuresAreTriedAgain) {
  const std::string good = noise(3000);
  struct Case {
    std::string name;
    httplib::Server::Handler fault;
    int faults;  // answers that misbehave before the good ones
    int requests;
    std::string reason;  // empty when the transfer succeeds
  };
  std::vector<Case> cases;
  for (int status : {408, 429, 500, 502, 503, 504})
    cases.push_back({"twice-" + std::to_string(status),
                     answer(status, "<html>busy</html>"), 2, 3, ""});
  cases.push_back(
      {"always-503", answer(503, "<html>busy</html>"), 3, 3, "HTTP 503"});
  // Content delivery networks answer with error pages of several kilobytes.
  cases.push_back(
      {"large-503", answer(503, std::string(10000, 'x')), 2, 3, ""});
  for (int status : {404, 403})
    cases.push_back({"once-" + std::to_string(status),
                     answer(status, "<html>no</html>"), 1, 1,
                     "HTTP " + std::to_string(status)});
  cases.push_back({"moved",
                   [](const httplib::Request& req, httplib::Response& res) {
                     res.set_redirect(req.path + "-target", 301);
                   },
                   1, 1, "HTTP 301"});
  cases.push_back({"dropped", dropsMidBody(good), 2, 3, ""});

  for (Kind kind : {Kind::kText, Kind::kFile}) {
    for (const Case& c : cases) {
      const std::string path =
          (kind == Kind::kText ? "/text/" : "/file/") + c.name;
      SCOPED_TRACE(path);
      server.handle(path, failsFirst(c.faults, c.fault, answer(200, good)));
      server.handle(path + "-target", answer(200, good));
      const std::string url = server.baseUrl() + path.substr(1);
      std::string body, err;
      bool ok = get(kind, url, &body, &err);
      EXPECT_EQ(ok, c.reason.empty()) << err;
      if (ok) {
        EXPECT_EQ(body, good);
      } else {
        EXPECT_EQ(err, failure(kind, url, c.reason));
      }
      EXPECT_EQ(server.requests(path), c.requests);
      EXPECT_EQ(server.requests(path + "-target"), 0);
    }
  }
}

// A refused connection will not mend within seconds.
TEST_F(TransferTest, RefusedConnectionIsNotTriedAgain) {
  options = TransferOptions();  // a second try would come a second later
  const std::string url =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/client.zip";
  for (Kind kind : {Kind::kText, Kind::kFile}) {
    SCOPED_TRACE(kind == Kind::kText ? "text" : "file");
    const auto start = steady_clock::now();
    std::string body, err;
    EXPECT_FALSE(get(kind, url, &body, &err));
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    const std::string prefix = failure(kind, url, "");
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), prefix.size()) << err;
  }
}

TEST_F(TransferTest, WaitsOneSecondThenTwoBetweenTries) {
  options = TransferOptions();
  Arrivals arrivals;
  server.handle("/version.txt",
                arrivals.recording(
                    failsFirst(2, answer(503, "busy"), answer(200, "1.4\n"))));
  std::string text, err;
  ASSERT_TRUE(
      fetchText(server.baseUrl() + "version.txt", 4096, options, &text, &err))
      << err;
  const std::vector<milliseconds> gaps = arrivals.gaps();
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_GE(gaps[0], milliseconds(1000));
  EXPECT_LT(gaps[0], milliseconds(2000));
  EXPECT_GE(gaps[1], milliseconds(2000));
  EXPECT_LT(gaps[1], milliseconds(3000));
}

// The server's Retry-After replaces the launcher's own wait, up to
// longestRetryAfter.
TEST_F(TransferTest, RetryAfterIsFollowedWithinALimit) {
  struct Case {
    Kind kind;
    const char* retryAfter;
    milliseconds longest;
    milliseconds shortestGap, longestGap;
  } cases[] = {
      {Kind::kFile, "2", milliseconds(10000), milliseconds(2000),
       milliseconds(3000)},
      {Kind::kText, "100", milliseconds(300), milliseconds(300),
       milliseconds(1000)},
      {Kind::kFile, "100", milliseconds(300), milliseconds(300),
       milliseconds(1000)},
  };
  // One for each case, for the whole test: the server keeps the handlers.
  Arrivals arrivals[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = "/busy-" + std::to_string(i);
    SCOPED_TRACE(path);
    options.longestRetryAfter = c.longest;
    const std::string wait = c.retryAfter;
    server.handle(path,
                  arrivals[i].recording(failsFirst(
                      1,
                      [wait](const httplib::Request&, httplib::Response& res) {
                        res.status = 503;
                        res.set_header("Retry-After", wait);
                        res.set_content("<html>busy</html>", "text/html");
                      },
                      answer(200, "1.4\n"))));
    std::string body, err;
    EXPECT_TRUE(get(c.kind, server.baseUrl() + path.substr(1), &body, &err))
        << err;
    const std::vector<milliseconds> gaps = arrivals[i].gaps();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_GE(gaps[0], c.shortestGap);
    EXPECT_LT(gaps[0], c.longestGap);
  }
}

// Serves `body` with a strong ETag and its length, and the byte ranges
// asked for, breaking the connection off after `cut` bytes of every answer.
// *asked gets each request's Range and If-Range.
httplib::Server::Handler resumable(std::string body, size_t cut,
                                   std::vector<std::string>* asked,
                                   std::mutex* mutex) {
  return [=](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      asked->push_back(req.get_header_value("Range") + " " +
                       req.get_header_value("If-Range"));
    }
    res.set_header("ETag", "\"e1\"");
    // cpp-httplib cuts the range out and asks for it from its first byte.
    auto sent = std::make_shared<bool>(false);
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, cut, sent](size_t offset, size_t length,
                                               httplib::DataSink& sink) {
                               if (*sent)
                                 return false;  // breaks the connection off
                               *sent = true;
                               return sink.write(body.data() + offset,
                                                 std::min(cut, length));
                             });
  };
}

// A try that breaks off is gone on with from its last byte, with If-Range on
// the validator; a download that is given up keeps what arrived, with its
// state, for the next run.
TEST_F(TransferTest, BrokenDownloadGoesOnFromItsLastByte) {
  const std::string body = noise(3000);
  std::mutex mutex;
  std::vector<std::string> asked;
  server.handle("/client.zip", resumable(body, 1000, &asked, &mutex));
  const std::string target = dir.path() + "/client.zip";
  std::string err;
  ASSERT_TRUE(download(server.baseUrl() + "client.zip", target, nullptr, &err))
      << err;
  EXPECT_EQ(readFile(target), body);
  EXPECT_EQ(asked, (std::vector<std::string>{" ", "bytes=1000-2999 \"e1\"",
                                             "bytes=2000-2999 \"e1\""}));
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"client.zip"});

  server.handle("/large.zip", resumable(noise(5000), 1000, &asked, &mutex));
  writeFile(target, "the old archive");
  EXPECT_FALSE(download(server.baseUrl() + "large.zip", target, nullptr, &err));
  EXPECT_EQ(
      err.rfind("Failed to download " + server.baseUrl() + "large.zip: ", 0),
      0u)
      << err;
  EXPECT_EQ(readFile(target), "the old archive");
  EXPECT_EQ(readFile(target + ".partial"), noise(5000).substr(0, 3000));
  EXPECT_EQ(readFile(target + ".partial.state"),
            "launcher-partial-v1\n5000\n\"e1\"\n");
  EXPECT_EQ(server.requests("/large.zip"), 3);
}

TEST_F(TransferTest, DownloadIntoAMissingFolderFails) {
  const std::string target = dir.path() + "/no such folder/client.zip";
  server.serve("/client.zip", "PK");
  std::string err;
  EXPECT_FALSE(
      download(server.baseUrl() + "client.zip", target, nullptr, &err));
  EXPECT_EQ(err, "Failed to write file " + target +
                     ".partial: No such file or directory");
  EXPECT_EQ(server.requests("/client.zip"), 0);
}

// A try that brings less than 1 KiB within the stall limit has stalled,
// however it began: libcurl's own check, which averages the speed over five
// seconds against a rate (one byte a second, it was), would let a burst
// hold it off for seconds and a drip for ever. One that brings that much
// within every stall limit goes on, however long it takes.
TEST_F(TransferTest, LessThanAKibibyteWithinTheStallLimitIsAStall) {
  struct Case {
    const char* name;
    std::string piece;   // sent at once, and then again after `every`
    milliseconds every;  // 0: nothing more after the first, ever
    size_t pieces;       // in all, for one that goes on
    bool stalls;
  } cases[] = {
      {"a byte, then nothing", "1", milliseconds(0), 1, true},
      {"64 KiB, then nothing", noise(64 << 10), milliseconds(0), 1, true},
      {"a byte every 100 ms", "1", milliseconds(100), 40, true},
      {"600 bytes every 250 ms", noise(600), milliseconds(250), 10, false},
  };
  options.stallSeconds = 1;
  options.attempts = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + std::to_string(&c - cases);
    server.handle(path,
                  [this, c](const httplib::Request&, httplib::Response& res) {
                    res.set_chunked_content_provider(
                        "application/octet-stream",
                        [this, c](size_t offset, httplib::DataSink& sink) {
                          const size_t sent = offset / c.piece.size();
                          if (sent > 0 && c.every.count() == 0) {
                            server.pause(milliseconds(20000));
                            return false;
                          }
                          if (sent == c.pieces) {
                            sink.done();
                            return true;
                          }
                          return (sent == 0 || server.pause(c.every)) &&
                                 sink.write(c.piece.data(), c.piece.size());
                        });
                  });
    for (Kind kind : {Kind::kText, Kind::kFile}) {
      SCOPED_TRACE(kind == Kind::kText ? "text" : "file");
      const std::string url = server.baseUrl() + path.substr(1);
      const auto start = steady_clock::now();
      std::string body, err;
      const bool ok = kind == Kind::kText
                          ? fetchText(url, 1 << 20, options, &body, &err)
                          : get(kind, url, &body, &err);
      const auto took = steady_clock::now() - start;
      if (c.stalls) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, failure(kind, url, "less than 1 KiB arrived in 1 s"));
        EXPECT_GE(took, milliseconds(1000));
        EXPECT_LT(took, milliseconds(2000));
      } else {
        EXPECT_TRUE(ok) << err;
        std::string whole;
        for (size_t i = 0; i < c.pieces; ++i) whole += c.piece;
        EXPECT_TRUE(body == whole);
      }
    }
  }
}

// All the requests of a run lose at most lossBudget() to stalls and to the
// waits between tries: a try may stall only for what is left, and a wait
// that does not fit is not made.
TEST_F(TransferTest, ARunLosesAtMostItsBudget) {
  auto stalls = [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](size_t, httplib::DataSink&) {
                                       server.pause(milliseconds(20000));
                                       return false;
                                     });
  };
  server.handle("/version.txt", failsFirst(1, stalls, answer(200, "1.4\n")));
  server.handle("/stalls", stalls);
  options.stallSeconds = 1;
  // 4/3 s: more than the stall limit and the waits of 10 and 20 ms.
  Connection connection(options);
  EXPECT_EQ(connection.stallLimit(), milliseconds(1000));

  // A stall of 1 s and a wait of 10 ms: 323 ms are left.
  auto start = steady_clock::now();
  std::string text;
  Status status =
      connection.fetchText(server.baseUrl() + "version.txt", 4096, &text);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(text, "1.4\n");
  EXPECT_EQ(server.requests("/version.txt"), 2);
  EXPECT_GE(steady_clock::now() - start, milliseconds(1010));
  EXPECT_EQ(connection.stallLimit(), milliseconds(323));

  // The next request stalls in those, and no time is left to wait for
  // another try.
  start = steady_clock::now();
  status = connection.fetchText(server.baseUrl() + "stalls", 4096, &text);
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(status.text(),
            "less than 1 KiB arrived in 0.3 s (all that was left of the "
            "run's 1.3 s for stalls and retries)");
  EXPECT_EQ(server.requests("/stalls"), 1);
  EXPECT_GE(took, milliseconds(323));
  EXPECT_LT(took, milliseconds(1000));
  EXPECT_EQ(connection.stallLimit(), milliseconds(0));
}

}  // namespace
}  // namespace launcher
