// The test server that keeps the CDNs' range rules, asked with libcurl as
// the launcher asks, its multipart answers read with the launcher's reader.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "multipart.h"
#include "support.h"

namespace testing_support {
namespace {

using Rule = ArchiveServer::Rule;

// The answer to one request, filled in from three places: appendBody adds the body, readHeader the
// four headers, and get() the status once the transfer is over. A header the server did not send
// stays empty, which the check of Accept-Ranges under kNoRanges relies on.
struct Got {
  long status = 0;
  std::string contentType, contentRange, acceptRanges, etag, body;
};

// libcurl may hand over a body in several pieces, so each is appended. Returning anything but the
// full size would make libcurl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count,
                       void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included; a line without a colon is passed over. The data is not NUL-terminated, so the line is
// built from its length.
std::size_t readHeader(char* data, std::size_t size, std::size_t count,
                       void* to) {
  Got* got = static_cast<Got*>(to);
  const std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so "Content-Range" and "content-range" have to match
    // alike.
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Cuts off the line end. If nothing else is left, npos + 1 wraps to 0 and the value becomes
    // empty.
    value.erase(value.find_last_not_of("\r\n") + 1);
    if (name == "content-type") got->contentType = value;
    if (name == "content-range") got->contentRange = value;
    if (name == "accept-ranges") got->acceptRanges = value;
    if (name == "etag") got->etag = value;
  }
  return size * count;
}

// GET `url` with the Range and If-Range headers given ("" for none).
Got get(const std::string& url, const std::string& range,
        const std::string& ifRange = "") {
  Got got;
  CURL* curl = curl_easy_init();
  if (!curl) ADD_FAILURE() << "curl_easy_init";
  if (!curl) return got;
  curl_slist* headers = nullptr;
  // With neither header given the list stays null, which adds nothing to the request.
  // curl_slist_append copies the string, so the temporary may go at once.
  if (!range.empty())
    headers = curl_slist_append(headers, ("Range: " + range).c_str());
  if (!ifRange.empty())
    headers = curl_slist_append(headers, ("If-Range: " + ifRange).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got);
  const CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  // libcurl keeps only a pointer to the list, so it is freed after the transfer, not right after
  // the option is set.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return got;
}

// Both ends are inclusive, as in Content-Range: {0, 9} is ten bytes.
struct Piece {
  std::uint64_t first, last;
  bool operator==(const Piece& other) const {
    return first == other.first && last == other.last;
  }
};

// The pieces a 206 answer holds, each checked against `file`: one from its
// Content-Range, or the parts of its multipart body.
std::vector<Piece> piecesOf(const Got& got, const std::string& file) {
  std::vector<Piece> pieces;
  const std::string boundary = launcher::multipartBoundary(got.contentType);
  if (boundary.empty()) {
    unsigned long long first = 0, last = 0, total = 0;
    EXPECT_EQ(sscanf(got.contentRange.c_str(), "bytes %llu-%llu/%llu", &first,
                     &last, &total),
              3)
        << got.contentRange;
    EXPECT_EQ(total, file.size());
    // The last position counts too, hence the + 1: "bytes 990-999/1000" is compared with the 10
    // bytes from 990.
    EXPECT_EQ(got.body, file.substr(first, last - first + 1));
    pieces.push_back({first, last});
    return pieces;
  }
  std::string part;
  // Compares the bytes gathered so far with the piece announced last. It runs when the next part
  // begins and once more after the feed, or the last part would go unchecked. Before the first
  // part there is nothing to compare.
  auto check = [&] {
    if (!pieces.empty()) {
      EXPECT_EQ(part,
                file.substr(pieces.back().first,
                            pieces.back().last - pieces.back().first + 1));
    }
    part.clear();
  };
  launcher::MultipartReader reader(
      boundary,
      [&](const launcher::MultipartReader::Part& p) {
        check();
        EXPECT_EQ(p.total, file.size());
        pieces.push_back({p.first, p.last});
        return true;
      },
      [&](const char* data, std::size_t size) {
        part.append(data, size);
        return true;
      });
  // The whole body goes in at once. kMore is the result even when the closing delimiter has been
  // read, so finished() is asked separately.
  EXPECT_EQ(reader.feed(got.body.data(), got.body.size()),
            launcher::MultipartReader::Result::kMore)
      << reader.reason();
  EXPECT_TRUE(reader.finished());
  check();
  return pieces;
}

// The same size gives the same bytes, and a shorter file is the start of a longer one. Each run of
// 26 letters is the one before moved on by one: byte 0 is 'a', byte 26 is 'b'. A range sent from a
// slightly wrong offset therefore does not compare equal.
std::string fileOf(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i)
    bytes += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

class ArchiveServerTest : public ::testing::Test {
 protected:
  // Run once before the tests, so that the threads of the last one do not race to set up libcurl
  // themselves.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST_F(ArchiveServerTest, AnswersRangesByTheRule) {
  const std::string file = fileOf(1000);
  struct Case {
    Rule rule;
    const char* range;
    long status;
    // In the order sent, after clipping to the 1000 bytes: "-1" becomes {999, 999}, and a range
    // starting at 2000 is left out.
    std::vector<Piece> pieces;  // of a 206
  } cases[] = {
      {Rule::kNginx, "bytes=0-9", 206, {{0, 9}}},
      {Rule::kNginx, "bytes=-10", 206, {{990, 999}}},
      {Rule::kNginx, "bytes=-2000", 206, {{0, 999}}},
      {Rule::kNginx, "bytes=990-", 206, {{990, 999}}},
      {Rule::kNginx, "bytes=995-2000", 206, {{995, 999}}},
      {Rule::kNginx,
       "bytes=0-9, 100-109,50-59",
       206,
       {{0, 9}, {100, 109}, {50, 59}}},
      {Rule::kNginx, "bytes=0-9,2000-2009,-1", 206, {{0, 9}, {999, 999}}},
      {Rule::kNginx, "bytes=0-599,500-999", 200, {}},
      {Rule::kNginx, "bytes=2000-", 416, {}},
      {Rule::kS3, "bytes=0-9", 206, {{0, 9}}},
      {Rule::kS3, "bytes=100-109,0-9,50-", 206, {{100, 109}}},
      {Rule::kCloudFront, "bytes=0-9,100-109", 206, {{0, 9}, {100, 109}}},
      {Rule::kCloudFront, "bytes=100-109,0-9", 200, {}},
      {Rule::kCloudFront, "bytes=0-9,9-20", 200, {}},
      {Rule::kCloudFront, "bytes=0-599,600-999", 206, {{0, 599}, {600, 999}}},
      {Rule::kCloudflare, "bytes=0-0,2-2,4-4", 206, {{0, 0}, {2, 2}, {4, 4}}},
      {Rule::kCloudflare, "bytes=0-0,2-2,4-4,6-6", 200, {}},
      {Rule::kCloudflare, "bytes=4-4,0-0", 206, {{4, 4}, {0, 0}}},
      {Rule::kNoRanges, "bytes=0-9", 200, {}},
      {Rule::kNoRanges, "bytes=0-9,20-29", 200, {}},
      {Rule::kVarnish, "bytes=0-9", 206, {{0, 9}}},
      {Rule::kVarnish, "bytes=-10", 206, {{990, 999}}},
      {Rule::kVarnish, "bytes=0-9,20-29", 416, {}},
      {Rule::kVarnish, "bytes=0-9,2000-2009", 416, {}},
      {Rule::kLighttpd, "bytes=0-0,2-2,4-4", 206, {{0, 0}, {2, 2}, {4, 4}}},
      {Rule::kLighttpd,
       "bytes=0-0,2-2,4-4,6-6,8-8",
       206,
       {{0, 0}, {2, 2}, {4, 4}}},
  };
  ArchiveServer server;
  server.set("client.zip", file);
  // Three ranges are at the limit and still answered. Beyond it the rules part: kCloudflare sends
  // the whole file for four, kLighttpd the first three of five.
  server.setRangeLimit(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.rule)) + " " + c.range);
    server.setRule(c.rule);
    // The server's log grows over all the cases, so each one checks that it added exactly one
    // entry.
    const std::size_t before = server.requests().size();
    const Got got = get(server.baseUrl() + "client.zip", c.range);
    ASSERT_EQ(got.status, c.status);
    EXPECT_EQ(got.etag, server.etag("client.zip"));
    EXPECT_EQ(got.acceptRanges, c.rule == Rule::kNoRanges ? "" : "bytes");
    if (c.status == 200) {
      EXPECT_EQ(got.body, file);
    } else if (c.status == 206) {
      EXPECT_EQ(piecesOf(got, file), c.pieces);
    } else {
      EXPECT_EQ(got.contentRange, "bytes */1000");
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/client.zip");
    EXPECT_EQ(requests.back().range, c.range);
    EXPECT_EQ(requests.back().status, c.status);
    // Counts the body as sent, so for several ranges the delimiters and part headers are included.
    EXPECT_EQ(requests.back().bytes, got.body.size());
  }
  const auto requests = server.requests();
  EXPECT_EQ(requests.front().ranges, 1u);
  // Each case made one request, so the log has the same indexes as the table.
  EXPECT_EQ(requests[5].ranges, 3u);  // "bytes=0-9, 100-109,50-59"
}

// Compares the body byte for byte, including the line break before the first delimiter. "24-" is
// sent as 24-25, the last of 26 letters.
TEST_F(ArchiveServerTest, SendsSeveralRangesInNginxsForm) {
  ArchiveServer server;
  server.set("f", "abcdefghijklmnopqrstuvwxyz");
  const Got got = get(server.baseUrl() + "f", "bytes=0-2,24-");
  ASSERT_EQ(got.status, 206);
  const std::string boundary = launcher::multipartBoundary(got.contentType);
  ASSERT_EQ(boundary.size(), 20u) << got.contentType;
  const std::string delimiter = "\r\n--" + boundary;
  EXPECT_EQ(got.body, delimiter +
                          "\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Range: bytes 0-2/26\r\n\r\nabc" +
                          delimiter +
                          "\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Range: bytes 24-25/26\r\n\r\nyz" +
                          delimiter + "--\r\n");
}

TEST_F(ArchiveServerTest, AnswersIfRangeByTheCurrentValidator) {
  ArchiveServer server;
  server.set("client.zip", fileOf(100));
  const std::string url = server.baseUrl() + "client.zip";
  const std::string old = server.etag("client.zip");
  // The quotes belong to the validator and go back unchanged in If-Range.
  ASSERT_EQ(old.front(), '"');
  ASSERT_EQ(old.back(), '"');

  // The same bytes again keep the validator.
  server.set("client.zip", fileOf(100));
  EXPECT_EQ(server.etag("client.zip"), old);
  EXPECT_EQ(get(url, "bytes=0-9", old).status, 206);
  EXPECT_EQ(get(url, "bytes=0-9", "\"other\"").status, 200);

  // With new contents the old validator must bring the whole new file, so that a client never
  // joins pieces of two versions.
  server.set("client.zip", fileOf(200));
  EXPECT_NE(server.etag("client.zip"), old);
  const Got replaced = get(url, "bytes=0-9", old);
  EXPECT_EQ(replaced.status, 200);
  EXPECT_EQ(replaced.body, fileOf(200));
  EXPECT_EQ(get(url, "bytes=0-9", server.etag("client.zip")).status, 206);
  EXPECT_EQ(get(server.baseUrl() + "other.zip", "").status, 404);
}

TEST_F(ArchiveServerTest, AnswersSeveralConnectionsAtOnce) {
  constexpr int kConnections = 4;
  constexpr auto kDelay = std::chrono::milliseconds(300);
  ArchiveServer server;
  const std::string file = fileOf(1 << 20);
  server.set("client.zip", file);
  server.setDelay(kDelay);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, and they are read after the
  // joins, so no lock is needed.
  std::vector<Got> gots(kConnections);
  for (int i = 0; i < kConnections; ++i)
    threads.emplace_back([&, i] {
      gots[i] = get(server.baseUrl() + "client.zip",
                    "bytes=" + std::to_string(i * 1000) + "-");
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(server.peakInFlight(), kConnections);
  // One after another, four answers delayed by 300 ms each would take at least 1200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDelay * kConnections);
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(gots[i].status, 206);
    EXPECT_EQ(gots[i].body, file.substr(i * 1000));
  }
}

}  // namespace
}  // namespace testing_support
