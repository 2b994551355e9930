// Ranges fetched with several requests in flight, from a test server that
// keeps each CDN's rules for ranges.
#include "rangefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace launcher {
namespace {

using testing_support::ArchiveServer;
using testing_support::headerOf;
using testing_support::RawServer;
using Rule = ArchiveServer::Rule;

constexpr std::size_t kArchiveBytes = 3 << 20;

std::string randomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// 40 small ranges spread over the archive and one large one, as an update
// of a few files and one big one fetches them.
std::vector<ByteRange> someRanges() {
  std::vector<ByteRange> ranges;
  for (std::uint64_t i = 0; i < 40; ++i)
    ranges.push_back({i * 50000 + 17, i * 50000 + 17 + 999 + i * 97});
  ranges.push_back({2100000, 2900000});
  return ranges;
}

std::uint64_t sizeOf(const std::vector<ByteRange>& ranges) {
  std::uint64_t bytes = 0;
  for (const ByteRange& range : ranges) bytes += range.size();
  return bytes;
}

struct FetchedRanges {
  Fetched result;
  std::map<std::uint64_t, std::string> runs;  // by offset, joined
  bool inOrder = true;
  std::size_t requests = 0;
  bool oneRangeEach = false;
  std::size_t maxRanges = 0;
  std::uint64_t peakHeld = 0, received = 0;
};

// Fetches `ranges` of the archive `identity` at `url`, and what it handed
// on; the delivery fails from `failAt` on.
FetchedRanges fetchRanges(const std::string& url,
                          const ArchiveIdentity& identity, const Lanes& lanes,
                          std::vector<ByteRange> ranges,
                          RangeFetch::Reconsider reconsider = nullptr,
                          std::uint64_t failAt = ~0ull,
                          const TransferOptions& options = TransferOptions()) {
  Connection connection{options};
  FetchedRanges got;
  std::uint64_t next = 0;
  RangeFetch fetch(
      &connection, url, identity, lanes,
      [&](std::uint64_t offset, const char* data, std::size_t size) {
        if (offset < next) got.inOrder = false;
        if (offset >= failAt) return Status::failed("the disk is full");
        if (!got.runs.empty() && offset == next)
          got.runs.rbegin()->second.append(data, size);
        else
          got.runs[offset].assign(data, size);
        next = offset + size;
        return Status();
      },
      [&](std::size_t size) { got.received += size; }, reconsider);
  got.result = fetch.run(std::move(ranges));
  got.requests = fetch.requests();
  got.oneRangeEach = fetch.oneRangeEach();
  got.maxRanges = fetch.maxRanges();
  got.peakHeld = fetch.peakHeld();
  return got;
}

// Every run handed on is the archive's bytes there, and the runs cover
// exactly `ranges`; or, `within`, lie within them.
void expectExactly(const FetchedRanges& got, const std::string& bytes,
                   const std::vector<ByteRange>& ranges, bool within = false) {
  EXPECT_TRUE(got.inOrder);
  std::vector<ByteRange> covered;
  for (const auto& [offset, run] : got.runs) {
    ASSERT_LE(offset + run.size(), bytes.size());
    EXPECT_TRUE(run == bytes.substr(offset, run.size())) << offset;
    covered.push_back({offset, offset + run.size() - 1});
  }
  std::vector<ByteRange> joined;
  for (const ByteRange& range : ranges)
    if (!joined.empty() && joined.back().last + 1 == range.first)
      joined.back().last = range.last;
    else
      joined.push_back(range);
  if (!within) {
    EXPECT_EQ(covered, joined);
    return;
  }
  for (const ByteRange& run : covered)
    EXPECT_TRUE(std::any_of(joined.begin(), joined.end(),
                            [&](const ByteRange& range) {
                              return range.first <= run.first &&
                                     run.last <= range.last;
                            }))
        << run.first << "-" << run.last;
}

class RangeFetchTest : public ::testing::Test {
 protected:
  RangeFetchTest() : bytes_(randomBytes(kArchiveBytes)) {
    server_.set("client.zip", bytes_);
  }

  FetchedRanges fetch(const Lanes& lanes, std::vector<ByteRange> ranges,
                      RangeFetch::Reconsider reconsider = nullptr,
                      std::uint64_t failAt = ~0ull) {
    return fetchRanges(
        server_.baseUrl() + "client.zip",
        ArchiveIdentity{bytes_.size(), server_.etag("client.zip")}, lanes,
        std::move(ranges), std::move(reconsider), failAt);
  }

  void expectExactly(const FetchedRanges& got,
                     const std::vector<ByteRange>& ranges) {
    launcher::expectExactly(got, bytes_, ranges);
  }

  const std::string bytes_;
  ArchiveServer server_;
};

Lanes far(std::size_t requests) {
  Lanes lanes;
  lanes.requests = requests;
  lanes.stripe = 64 << 10;
  lanes.held = 128 << 10;
  return lanes;
}

// Under every CDN's rules the ranges come, only they, whole and in order:
// in parts where the server sends parts (as many a request as it answers,
// where it answers the first ten only), else one range per request, with
// one request at a time or four in flight.
TEST_F(RangeFetchTest, EveryRuleGivesTheRangesInOrder) {
  const std::vector<ByteRange> ranges = someRanges();
  struct Case {
    const char* name;
    Rule rule;
    std::size_t requests;
    std::size_t maxRanges;  // learnt from the answers
  } cases[] = {
      {"nginx, nearby", Rule::kNginx, 1, 200},
      {"nginx, far", Rule::kNginx, 4, 200},
      {"CloudFront, far", Rule::kCloudFront, 4, 200},
      {"Cloudflare, far", Rule::kCloudflare, 4, 200},
      {"S3, nearby", Rule::kS3, 1, 1},
      {"S3, far", Rule::kS3, 4, 1},
      {"lighttpd, nearby", Rule::kLighttpd, 1, 10},
      {"lighttpd, far", Rule::kLighttpd, 4, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setRule(c.rule);
    server_.setRangeLimit(
        c.rule == Rule::kLighttpd ? 10 : ArchiveServer::kCloudflareRanges);
    const std::size_t before = server_.requests().size();
    const FetchedRanges got = fetch(far(c.requests), ranges);
    ASSERT_TRUE(got.result.done()) << got.result.failure().text();
    expectExactly(got, ranges);
    EXPECT_EQ(got.maxRanges, c.maxRanges);
    EXPECT_EQ(got.oneRangeEach, c.maxRanges == 1);
    EXPECT_EQ(got.received, sizeOf(ranges));
    std::uint64_t sent = 0;
    // Those in flight before the first answer came back may ask for more
    // ranges than the server answers; none after them.
    std::size_t overTheLimit = 0;
    const auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].status, 206) << requests[i].range;
      EXPECT_LE(requests[i].ranges, 200u);
      if (requests[i].ranges > c.maxRanges) ++overTheLimit;
      sent += requests[i].bytes;
    }
    EXPECT_LE(overTheLimit, c.requests);
    EXPECT_EQ(requests.size() - before, got.requests);
    if (c.maxRanges == 200) {
      EXPECT_LE(got.requests, c.requests * 2) << "parts in few requests";
    } else if (c.maxRanges > 1) {
      // A round, then what it left dealt again in rounds of its own.
      EXPECT_LE(got.requests, 3 * c.requests + ranges.size() / c.maxRanges)
          << "as many parts a request as the server answers";
    }
    if (c.maxRanges == 1) {
      EXPECT_EQ(sent, sizeOf(ranges)) << "nothing but the ranges";
      EXPECT_GE(got.requests, ranges.size());
    }
    // The bound: what a request may hold, for each lane, and a piece over
    // for each.
    EXPECT_LE(got.peakHeld, c.requests * ((128u << 10) + (16u << 10)));
  }
}

// Four requests are in flight together when the server is slow to answer
// each; one at a time when asked so.
TEST_F(RangeFetchTest, RequestsAreInFlightTogether) {
  server_.setDelay(std::chrono::milliseconds(200));
  const std::vector<ByteRange> ranges = {{0, kArchiveBytes - 1}};
  Lanes lanes = far(4);
  lanes.multiplex = false;
  const FetchedRanges got = fetch(lanes, ranges);
  ASSERT_TRUE(got.result.done()) << got.result.failure().text();
  expectExactly(got, ranges);
  EXPECT_EQ(server_.peakInFlight(), 4);
}

// A server that ignores several ranges beyond a limit answers them with
// the whole archive: that answer is cut off, and the ranges come one per
// request instead, never the archive besides. Alike for a cache that
// refuses several ranges in one request (416), with one request at a time
// or four in flight, each of which may be refused.
TEST_F(RangeFetchTest, TooManyRangesForTheServerComeOneARequest) {
  struct Case {
    const char* name;
    Rule rule;
    std::size_t requests;
    int refusal;  // the status of an answer to several ranges
  } cases[] = {
      {"Cloudflare beyond its limit", Rule::kCloudflare, 1, 200},
      {"varnish", Rule::kVarnish, 1, 416},
      {"varnish, four in flight", Rule::kVarnish, 4, 416},
  };
  server_.setRangeLimit(5);
  const std::vector<ByteRange> ranges = someRanges();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setRule(c.rule);
    const std::size_t before = server_.requests().size();
    const FetchedRanges got = fetch(far(c.requests), ranges);
    ASSERT_TRUE(got.result.done()) << got.result.failure().text();
    expectExactly(got, ranges);
    EXPECT_TRUE(got.oneRangeEach);
    const auto requests = server_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].status, c.refusal);
    // Those in flight before the first refusal came back are refused too.
    std::size_t refused = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].range);
      if (requests[i].ranges > 1) {
        EXPECT_EQ(requests[i].status, c.refusal);
        ++refused;
        continue;
      }
      EXPECT_EQ(requests[i].status, 206);
    }
    EXPECT_LE(refused, c.requests);
  }
}

// Once the server turns out to answer one range per request, the caller
// may take the rest of the archive as one run: from the next byte to the
// last range's end, every byte, those between the ranges too.
TEST_F(RangeFetchTest, TheRestAsOneRunWhenTheCallerSaysSo) {
  server_.setRule(Rule::kS3);
  const std::vector<ByteRange> ranges = someRanges();
  std::uint64_t from = 0;
  const FetchedRanges got =
      fetch(far(4), ranges,
            [&](const ByteRange& rest, std::uint64_t bytes, std::size_t count) {
              EXPECT_LE(bytes, sizeOf(ranges));
              EXPECT_LE(count, ranges.size());
              EXPECT_EQ(rest.last, ranges.back().last);
              from = rest.first;
              return true;
            });
  ASSERT_TRUE(got.result.done()) << got.result.failure().text();
  ASSERT_GT(from, 0u);
  ASSERT_FALSE(got.runs.empty());
  const auto& [offset, run] = *got.runs.rbegin();
  EXPECT_LE(offset, from);
  EXPECT_EQ(offset + run.size(), ranges.back().last + 1);
  EXPECT_TRUE(run == bytes_.substr(offset, run.size()));
}

// What ends a fetch: a server that ignores ranges or an archive that
// changed (200: the caller downloads it whole), an answer not asked for,
// and bytes that cannot be taken.
TEST_F(RangeFetchTest, WhatEndsIt) {
  const std::vector<ByteRange> ranges = someRanges();
  server_.setRule(Rule::kNoRanges);
  EXPECT_EQ(fetch(far(1), ranges).result.kind(), Fetched::Kind::kPlanEnds);

  server_.setRule(Rule::kNginx);
  Connection connection{TransferOptions()};
  const ArchiveIdentity before{bytes_.size(), server_.etag("client.zip")};
  server_.set("client.zip", randomBytes(kArchiveBytes / 2));
  RangeFetch changed(
      &connection, server_.baseUrl() + "client.zip", before, far(4),
      [](std::uint64_t, const char*, std::size_t) { return Status(); }, nullptr,
      nullptr);
  EXPECT_EQ(changed.run(ranges).kind(), Fetched::Kind::kPlanEnds);
  server_.set("client.zip", bytes_);

  const FetchedRanges full = fetch(far(4), ranges, nullptr, 1000000);
  EXPECT_EQ(full.result.kind(), Fetched::Kind::kDeliveryFailed);
  EXPECT_EQ(full.result.status("Failed to download").text(),
            "the disk is full");  // as the writer said it
  EXPECT_TRUE(full.runs.rbegin()->first + full.runs.rbegin()->second.size() <=
              1000000);

  // Ranges beyond the archive's end get no 206 of what was asked.
  const FetchedRanges beyond =
      fetch(far(1), {{kArchiveBytes - 10, kArchiveBytes + 10}});
  EXPECT_FALSE(beyond.result.done());
}

// The ranges of a Range header "bytes=first-last,...".
std::vector<ByteRange> rangesOf(const std::string& header) {
  std::vector<ByteRange> ranges;
  std::size_t at = header.find('=');
  while (at != std::string::npos) {
    const std::size_t dash = header.find('-', at);
    const std::size_t comma = header.find(',', dash);
    ranges.push_back({std::stoull(header.substr(at + 1, dash - at - 1)),
                      std::stoull(header.substr(dash + 1, comma - dash - 1))});
    at = comma;
  }
  return ranges;
}

// `parts` of `bytes` as a multipart/byteranges body of the boundary "B",
// in lighttpd's form.
std::string partsOf(const std::string& bytes,
                    const std::vector<ByteRange>& parts) {
  std::string body;
  for (const ByteRange& part : parts)
    body +=
        "--B\r\nContent-Type: application/octet-stream\r\n"
        "Content-Range: bytes " +
        std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
        std::to_string(bytes.size()) + "\r\n\r\n" +
        bytes.substr(part.first, part.size()) + "\r\n";
  return body + "--B--\r\n";
}

// Answers that a server's parts make of a request of several ranges, and
// answers that run on past what was asked: what arrived whole, in order
// and as asked is kept, the rest asked again; a part not asked for ends
// the plan, keeping no byte of it; bytes past what was asked are not
// taken, and the transfer is stopped there, not drained.
TEST(RangeFetchAnswerTest, PartsAndAnswersThatRunOn) {
  enum class Twist {
    kFirstParts,
    kPartNotAsked,
    kPartsOutOfOrder,
    kLostInAPart,
    kPartsThenMore,
    kRangeThenMore,
  };
  struct Case {
    const char* name;
    Twist twist;
    Fetched::Kind kind;
    std::size_t requests;  // made
  } cases[] = {
      {"the first two parts only", Twist::kFirstParts, Fetched::Kind::kDone, 3},
      {"a part not asked for", Twist::kPartNotAsked, Fetched::Kind::kPlanEnds,
       1},
      {"the parts out of order", Twist::kPartsOutOfOrder,
       Fetched::Kind::kPlanEnds, 1},
      {"the connection lost in a part", Twist::kLostInAPart,
       Fetched::Kind::kDone, 2},
      {"the parts, then 50 MB more", Twist::kPartsThenMore,
       Fetched::Kind::kDone, 1},
      {"one range, then 50 MB more", Twist::kRangeThenMore,
       Fetched::Kind::kDone, 1},
  };
  constexpr std::size_t kMore = 50 << 20;
  const std::string bytes = randomBytes(kArchiveBytes);
  const std::string more = randomBytes(kMore);
  std::vector<ByteRange> several;
  for (std::uint64_t i = 0; i < 6; ++i)
    several.push_back({i * 400000 + 5, i * 400000 + 5 + 9999});
  TransferOptions options;
  options.firstRetryWait = std::chrono::milliseconds(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Twist twist = c.twist;
    std::mutex lock;
    std::vector<std::size_t> asked;  // ranges, by request
    RawServer raw([&](const std::string& head) -> RawServer::Reply {
      std::vector<ByteRange> ranges = rangesOf(headerOf(head, "range"));
      std::size_t n;
      {
        std::lock_guard<std::mutex> hold(lock);
        asked.push_back(ranges.size());
        n = asked.size();
      }
      std::string answer = "HTTP/1.1 206 Partial Content\r\nETag: \"a1\"\r\n";
      if (twist == Twist::kRangeThenMore) {
        const ByteRange& range = ranges.front();
        return {answer + "Content-Range: bytes " + std::to_string(range.first) +
                    "-" + std::to_string(range.last) + "/" +
                    std::to_string(bytes.size()) +
                    "\r\nConnection: close\r\n\r\n" +
                    bytes.substr(range.first, range.size()) + more,
                true};
      }
      answer += "Content-Type: multipart/byteranges; boundary=B\r\n";
      const bool first = n == 1;
      if (twist == Twist::kFirstParts && ranges.size() > 2) ranges.resize(2);
      if (twist == Twist::kPartNotAsked && first) ++ranges[1].first;
      if (twist == Twist::kPartsOutOfOrder && first)
        std::swap(ranges[1], ranges[2]);
      const std::string body = partsOf(bytes, ranges);
      if (twist == Twist::kPartsThenMore)
        return {answer + "Connection: close\r\n\r\n" + body + more, true};
      answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (twist == Twist::kLostInAPart && first)
        return {answer + body.substr(0, body.find("--B", 30000)), true};
      return {answer + body, false};
    });
    const std::vector<ByteRange> ranges =
        twist == Twist::kRangeThenMore ? std::vector<ByteRange>{{1000, 200999}}
                                       : several;
    const FetchedRanges got = fetchRanges(
        raw.baseUrl() + "client.zip", ArchiveIdentity{bytes.size(), "\"a1\""},
        Lanes(), ranges, nullptr, ~0ull, options);
    ASSERT_EQ(got.result.kind(), c.kind) << got.result.failure().text();
    EXPECT_EQ(got.requests, c.requests);
    expectExactly(got, bytes, ranges, !got.result.done());
    if (got.result.done()) {
      EXPECT_EQ(got.received, sizeOf(ranges));
    }
    if (twist == Twist::kFirstParts) {
      EXPECT_EQ(got.maxRanges, 2u);
      std::lock_guard<std::mutex> hold(lock);
      EXPECT_EQ(asked, (std::vector<std::size_t>{6, 2, 2}));
    }
    // What lay in the sockets' buffers when the launcher closed, at most.
    if (twist == Twist::kPartsThenMore || twist == Twist::kRangeThenMore) {
      EXPECT_LT(raw.bytesSent(), sizeOf(ranges) + (16u << 20));
    }
  }
}

// Requests in flight together that stall go by the run's one bound: they
// stall together, which the run loses once, so that each is made again in
// the time left; when that is spent too, the fetch fails with the stall.
TEST(RangeFetchStallTest, RequestsThatStallTogetherLoseTheTimeOnce) {
  testing_support::TestServer server;
  const std::string bytes = randomBytes(kArchiveBytes);
  // The head of every answer, then nothing.
  server.handle("/client.zip", [&](const httplib::Request&,
                                   httplib::Response& res) {
    res.set_header("ETag", "\"r1\"");
    res.set_content_provider(bytes.size(), "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink&) {
                               server.pause(std::chrono::milliseconds(20000));
                               return false;
                             });
  });
  TransferOptions options;
  options.stallSeconds = 1;
  options.firstRetryWait = std::chrono::milliseconds(10);
  Connection connection(options);  // 1.3 s to lose
  Lanes lanes = far(4);
  lanes.maxRanges = 1;
  RangeFetch fetch(
      &connection, server.baseUrl() + "client.zip",
      ArchiveIdentity{bytes.size(), "\"r1\""}, lanes,
      [](std::uint64_t, const char*, std::size_t) { return Status(); }, nullptr,
      nullptr);
  const auto start = std::chrono::steady_clock::now();
  const Fetched got = fetch.run(
      {{0, 99999}, {500000, 599999}, {1000000, 1099999}, {1500000, 1599999}});
  EXPECT_EQ(got.kind(), Fetched::Kind::kTransferFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.failure().text(),
            "less than 1 KiB arrived in 0.3 s (all that was left of the "
            "run's 1.3 s for stalls and retries)");
  EXPECT_EQ(fetch.requests(), 8u);
  EXPECT_GE(took, std::chrono::milliseconds(1300));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(LanesTest, ByTheLine) {
  LineSeen nearby;
  nearby.roundTrip = std::chrono::microseconds(300);
  LineSeen far;
  far.roundTrip = std::chrono::milliseconds(80);
  EXPECT_EQ(lanesFor(nearby, 200 << 20, 1, true).requests, 1u);
  EXPECT_EQ(lanesFor(nearby, 10 << 20, 900, false).requests, 1u);
  EXPECT_EQ(lanesFor(LineSeen(), 200 << 20, 1, true).requests, 1u);
  const Lanes whole = lanesFor(far, 200 << 20, 1, true);
  EXPECT_EQ(whole.requests, 4u);
  EXPECT_FALSE(whole.multiplex);
  EXPECT_EQ(lanesFor(far, 4 << 20, 1, true).requests, 1u);
  EXPECT_EQ(lanesFor(far, 10 << 20, 60, false).requests, 1u);
  EXPECT_EQ(lanesFor(far, 10 << 20, 401, false).requests, 3u);
  EXPECT_EQ(lanesFor(far, 10 << 20, 1000, false).requests, 5u);
  EXPECT_EQ(lanesFor(far, 10 << 20, 5000, false).requests, 8u);
  EXPECT_EQ(lanesFor(far, 10 << 20, 5000, false).held, 256u << 10);
  EXPECT_TRUE(lanesFor(far, 10 << 20, 5000, false).multiplex);

  // A round trip a round of requests, and the bytes at the speed seen.
  far.bytesPerSecond = 10e6;
  Lanes one;
  one.maxRanges = 1;
  EXPECT_DOUBLE_EQ(fetchSeconds(far, one, 1000000, 1), 0.08 + 0.1);
  one.requests = 4;
  EXPECT_DOUBLE_EQ(fetchSeconds(far, one, 1000000, 9), 3 * 0.08 + 0.1);
  EXPECT_DOUBLE_EQ(fetchSeconds(LineSeen(), one, 1000000, 9), 0);

  // The whole archive against its pieces: with several ranges a request
  // the pieces win unless they are nearly all of it; one a request, their
  // round trips add up.
  const std::uint64_t mb = 1000000;
  EXPECT_FALSE(runIsQuicker(far, 200 * mb, 10 * mb, 900, false));
  EXPECT_TRUE(runIsQuicker(far, 200 * mb, 199 * mb + mb / 2, 10000, false));
  EXPECT_TRUE(runIsQuicker(far, 20 * mb, 10 * mb, 900, true));
  EXPECT_FALSE(runIsQuicker(far, 20 * mb, 10 * mb, 9, true));
  EXPECT_FALSE(runIsQuicker(LineSeen(), 20 * mb, 10 * mb, 900, true));
}

}  // namespace
}  // namespace launcher
