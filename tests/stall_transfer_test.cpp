// When a try that goes quiet is given up, against a real server: once the
// last stall limit brought less than 1 KiB, and not later than a small slack
// after that, however the quiet began and however many requests run
// together; and never while the speed limit or its body function holds it
// back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stall.h"
#include "support.h"
#include "transfer.h"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::TestServer;

// The stall limit of the cases, and how late after it a try may be given
// up: the time to notice it, with room for a busy machine.
constexpr long kStallSeconds = 1;
constexpr milliseconds kStallLimit(kStallSeconds * 1000);
constexpr milliseconds kSlack(500);
// How long a server that went quiet holds on; it lets go when the test ends.
constexpr milliseconds kHeld(20000);
// What the answers claim to be, so that none of them ever ends.
constexpr size_t kClaimedBytes = size_t(1) << 30;
constexpr size_t kBurstPiece = 64 << 10;

// What a server sends before it goes quiet: `burst` bytes at once, then
// `pieces` of 1 KiB, one every `every`.
struct Quiet {
  const char* name;
  size_t burst;
  size_t pieces;
  milliseconds every;
};

const Quiet kQuiets[] = {
    {"quiet from the start", 0, 0, milliseconds(0)},
    {"quiet after 1 MiB", 1 << 20, 0, milliseconds(0)},
    {"quiet after 10 MB", 10000000, 0, milliseconds(0)},
    // 5 KiB a second for twice the stall limit: no stall while it lasts.
    {"quiet after a trickle", 0, 10, milliseconds(200)},
};

class StallTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    options.stallSeconds = kStallSeconds;
    options.attempts = 1;
    for (const Quiet& quiet : kQuiets) serve(quiet);
  }

  // Serves `quiet` at path(quiet), noting when the last 1 KiB it sends
  // began to go.
  void serve(const Quiet& quiet) {
    const std::string name = path(quiet);
    server.handle(name, [this, quiet, name](const httplib::Request&,
                                            httplib::Response& res) {
      res.set_content_provider(
          kClaimedBytes, "application/octet-stream",
          [this, quiet, name](size_t, size_t, httplib::DataSink& sink) {
            const std::string bytes(kBurstPiece, 'x');
            for (size_t sent = 0; sent < quiet.burst; sent += kBurstPiece) {
              const size_t piece = std::min(kBurstPiece, quiet.burst - sent);
              // Every piece of the burst but a short last one is 1 KiB or
              // more: the last such begins the last kibibyte.
              if (piece >= kStallBytes) note(name);
              if (!sink.write(bytes.data(), piece)) return false;
            }
            for (size_t i = 0; i < quiet.pieces; ++i) {
              if (i > 0 && !server.pause(quiet.every)) return false;
              note(name);
              if (!sink.write(bytes.data(), kStallBytes)) return false;
            }
            server.pause(kHeld);
            return false;
          });
    });
  }

  static std::string path(const Quiet& quiet) {
    return "/" + std::to_string(&quiet - kQuiets);
  }

  void note(const std::string& name) {
    const auto now = steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    lastKibibyte[name] = now;
  }

  // When the try of `quiet` that began at `start` last had 1 KiB coming:
  // the start, for one that never sent as much.
  steady_clock::time_point quietSince(const Quiet& quiet,
                                      steady_clock::time_point start) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto noted = lastKibibyte.find(path(quiet));
    return noted == lastKibibyte.end() ? start : std::max(start, noted->second);
  }

  // The try of `quiet` that began at `start` and ended at `end` as
  // `result`: given up as a stall within the slack after the limit.
  void expectStalled(const Quiet& quiet, steady_clock::time_point start,
                     steady_clock::time_point end,
                     const Connection::Result& result) {
    EXPECT_EQ(result.status.text(), "less than 1 KiB arrived in 1 s");
    EXPECT_TRUE(result.transient);
    const auto quietFor = end - quietSince(quiet, start);
    EXPECT_GE(quietFor, kStallLimit);
    EXPECT_LE(quietFor, kStallLimit + kSlack)
        << std::chrono::duration_cast<milliseconds>(quietFor).count() << " ms";
  }

  TestServer server;
  TransferOptions options;
  std::mutex mutex;
  std::map<std::string, steady_clock::time_point> lastKibibyte;
};

Connection::Take takeAll(const Answer&, const char*, std::size_t) {
  return Connection::Take::taken();
}

TEST_F(StallTransferTest, OneAloneIsGivenUpAtTheLimit) {
  for (const Quiet& quiet : kQuiets) {
    SCOPED_TRACE(quiet.name);
    Connection connection(options);
    Connection::Retried request;
    request.start = [](RangeRequest*) { return true; };
    request.onBody = takeAll;
    const auto start = steady_clock::now();
    const Connection::Result result =
        connection.request(server.baseUrl() + path(quiet).substr(1), request);
    expectStalled(quiet, start, steady_clock::now(), result);
  }
}

// Each of those in flight together is given up at its own limit, while the
// others go on or wait.
TEST_F(StallTransferTest, SeveralTogetherAreGivenUpEachAtItsLimit) {
  Connection connection(options);
  std::vector<std::unique_ptr<Connection::Exchange>> exchanges;
  const auto start = steady_clock::now();
  for (const Quiet& quiet : kQuiets) {
    exchanges.push_back(std::make_unique<Connection::Exchange>());
    exchanges.back()->onBody = takeAll;
    ASSERT_TRUE(connection
                    .start(server.baseUrl() + path(quiet).substr(1),
                           exchanges.back().get())
                    .ok());
  }
  std::map<Connection::Exchange*, steady_clock::time_point> ended;
  std::vector<Connection::Exchange*> finished;
  while (connection.inFlight() > 0) {
    ASSERT_TRUE(connection.step(milliseconds(1000), &finished).ok());
    const auto now = steady_clock::now();
    for (Connection::Exchange* exchange : finished) ended[exchange] = now;
  }
  for (const Quiet& quiet : kQuiets) {
    SCOPED_TRACE(quiet.name);
    Connection::Exchange* exchange = exchanges[&quiet - kQuiets].get();
    ASSERT_EQ(ended.count(exchange), 1u);
    expectStalled(quiet, start, ended[exchange], exchange->result);
  }
}

// A try that the speed limit holds back for longer than the stall limit, or
// its body function, brings nothing meanwhile by choice: it goes on.
TEST_F(StallTransferTest, OneHeldBackDoesNotStall) {
  // Three pieces of 16 KiB at 8 kB/s: the first two go through on the
  // pacer's credit, the last one waits 2 s for it.
  const std::string body = testing_support::noise(48 << 10);
  server.serve("/body", body);
  const std::string url = server.baseUrl() + "body";
  {
    SCOPED_TRACE("the speed limit");
    options.maxBytesPerSecond = 8000;
    Connection connection(options);
    std::string got;
    Connection::Retried request;
    request.start = [&](RangeRequest*) {
      got.clear();
      return true;
    };
    request.onBody = [&](const Answer&, const char* data, std::size_t size) {
      got.append(data, size);
      return Connection::Take::taken();
    };
    const auto start = steady_clock::now();
    const Connection::Result result = connection.request(url, request);
    EXPECT_TRUE(result.status.ok()) << result.status.text();
    EXPECT_TRUE(got == body);
    EXPECT_GT(steady_clock::now() - start, kStallLimit);
    options.maxBytesPerSecond = 0;
  }
  {
    SCOPED_TRACE("its body function");
    Connection connection(options);
    Connection::Exchange exchange;
    std::string got;
    bool held = false;
    exchange.onBody = [&](const Answer&, const char* data, std::size_t size) {
      if (got.empty() && !held) {
        held = true;
        return Connection::Take::pause();
      }
      got.append(data, size);
      return Connection::Take::taken();
    };
    ASSERT_TRUE(connection.start(url, &exchange).ok());
    std::vector<Connection::Exchange*> finished;
    const auto heldUntil = steady_clock::now() + 2 * kStallLimit;
    while (steady_clock::now() < heldUntil) {
      ASSERT_TRUE(connection.step(milliseconds(100), &finished).ok());
      ASSERT_TRUE(finished.empty()) << exchange.result.status.text();
    }
    EXPECT_TRUE(held);
    connection.resume(&exchange);
    while (connection.inFlight() > 0)
      ASSERT_TRUE(connection.step(milliseconds(1000), &finished).ok());
    EXPECT_TRUE(exchange.result.status.ok()) << exchange.result.status.text();
    EXPECT_TRUE(got == body);
  }
}

}  // namespace
}  // namespace launcher
