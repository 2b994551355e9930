/*
 * Checks the parser of multipart/byteranges bodies and the function that takes the boundary out of
 * a Content-Type. Bodies go through readInPieces(), which feeds them to a MultipartReader cut at
 * chosen offsets and gathers what its two callbacks hear in a Read. The same body must give the
 * same parts, bytes and verdict wherever it is cut, so the tests run it over several sets of cuts.
 * The test of stopping builds its own reader instead, because its callbacks have to refuse.
 */
#include "multipart.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace launcher {
namespace {

// nginx 1.22's answer to "Range: bytes=0-2,10-12,24-" for the 26 letters,
// byte for byte.
const char kNginxBoundary[] = "00000000000000000001";
// The body opens with a CRLF before its first delimiter, so the reader has to take an empty line
// as preamble. The open range "24-" comes back with its end filled in, as 24-25.
const char kNginxBody[] =
    "\r\n--00000000000000000001\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Range: bytes 0-2/26\r\n"
    "\r\n"
    "abc\r\n--00000000000000000001\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Range: bytes 10-12/26\r\n"
    "\r\n"
    "klm\r\n--00000000000000000001\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Range: bytes 24-25/26\r\n"
    "\r\n"
    "yz\r\n--00000000000000000001--\r\n";

// cpp-httplib 0.11's to "Range: bytes=0-1,4-5" for "0123456789": no CRLF
// before the first delimiter.
const char kHttplibBoundary[] = "--cpp-httplib-multipart-data-1ypvBRyW4RGEtbkB";
// The boundary itself begins with two dashes, so the delimiter lines carry four.
const char kHttplibBody[] =
    "----cpp-httplib-multipart-data-1ypvBRyW4RGEtbkB\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Range: bytes 0-1/10\r\n"
    "\r\n"
    "01\r\n"
    "----cpp-httplib-multipart-data-1ypvBRyW4RGEtbkB\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Range: bytes 4-5/10\r\n"
    "\r\n"
    "45\r\n"
    "----cpp-httplib-multipart-data-1ypvBRyW4RGEtbkB--\r\n";

struct Read {
  std::vector<MultipartReader::Part> parts;
  std::vector<std::string> bytes;  // of each part
  // Overwritten by the first feed; readInPieces() makes at least one, even for an empty body.
  MultipartReader::Result result = MultipartReader::Result::kMore;
  bool finished = false;
  std::string reason;
};

// Feeds `body` in the pieces that `cuts` (ascending offsets) make.
Read readInPieces(const std::string& boundary, const std::string& body,
                  const std::vector<std::size_t>& cuts) {
  // The callbacks hold this by reference, so it is declared ahead of the reader that calls them.
  Read read;
  MultipartReader reader(
      boundary,
      [&](const MultipartReader::Part& part) {
        read.parts.push_back(part);
        // Opens an empty string for the part, which the data callback then appends to: a part's
        // data may come in several calls, so parts and bytes stay in step by index.
        read.bytes.emplace_back();
        return true;
      },
      [&](const char* data, std::size_t size) {
        EXPECT_FALSE(read.bytes.empty());
        // The reader may not pass on empty data, not even where a piece ends right at the start of
        // a part's bytes.
        EXPECT_GT(size, 0u);
        read.bytes.back().append(data, size);
        return true;
      });
  std::size_t at = 0;
  std::vector<std::size_t> ends = cuts;
  // The last piece runs to the end of the body. With cuts {1, 50} and 100 bytes the pieces are
  // 0-1, 1-50 and 50-100; with no cuts the body goes in one feed.
  ends.push_back(body.size());
  for (std::size_t end : ends) {
    read.result = reader.feed(body.data() + at, end - at);
    at = end;
    // A refusal ends the feeding, so the result and the reason are those of the piece that caused
    // it.
    if (read.result != MultipartReader::Result::kMore) break;
  }
  read.finished = reader.finished();
  read.reason = reader.reason();
  return read;
}

// Whole, byte by byte, and in random pieces.
std::vector<std::vector<std::size_t>> splits(std::size_t size) {
  // Starts with one empty list of cuts, which is the whole body in one piece.
  std::vector<std::vector<std::size_t>> all{{}};
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < size; ++i) every.push_back(i);
  all.push_back(every);
  // A fixed seed gives the same cuts in each run, so a failure can be repeated.
  std::mt19937 random(20);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i)
      if (random() % 7 == 0) cuts.push_back(i);
    all.push_back(cuts);
  }
  return all;
}

// A body read to its end still yields kMore, and only finished() tells that the closing delimiter
// was seen. The case with delimiters inside a part shows that the reader must go by the length in
// Content-Range: 0-13 covers all 14 bytes of "\r\n--B\r\n--B--\r\n", where a search for the
// boundary would end the part at once.
TEST(MultipartTest, ReadsWellFormedBodiesHoweverSplit) {
  using Part = MultipartReader::Part;
  // 100000 bytes, to match the range 5-100004 of its case (100004 - 5 + 1).
  const std::string large(100000, 'x');
  struct Case {
    const char* name;
    std::string boundary, body;
    std::vector<Part> parts;
    std::vector<std::string> bytes;
  } cases[] = {
      {"nginx",
       kNginxBoundary,
       kNginxBody,
       {{0, 2, 26}, {10, 12, 26}, {24, 25, 26}},
       {"abc", "klm", "yz"}},
      {"cpp-httplib",
       kHttplibBoundary,
       kHttplibBody,
       {{0, 1, 10}, {4, 5, 10}},
       {"01", "45"}},
      {"a preamble, header names in any case, other headers, white space "
       "after the boundary, no CRLF at the end",
       "B",
       "this is a preamble\r\nof two lines\r\n--B \t\r\n"
       "content-RANGE:bytes   7-9/100 \r\nX-Other: 1\r\n\r\n"
       "\r\n-\r\n--B\r\nCONTENT-TYPE: a/b\r\nContent-Range: BYTES 99-99/100"
       "\r\n\r\nZ\r\n--B--",
       {{7, 9, 100}, {99, 99, 100}},
       {"\r\n-", "Z"}},
      {"a part's bytes that look like delimiters, and an epilogue",
       "B",
       "--B\r\nContent-Range: bytes 0-13/14\r\n\r\n\r\n--B\r\n--B--\r\n\r\n"
       "--B--\r\nan epilogue\r\n",
       {{0, 13, 14}},
       {"\r\n--B\r\n--B--\r\n"}},
      {"a large part",
       "q",
       "--q\r\nContent-Range: bytes 5-100004/1000000\r\n\r\n" + large +
           "\r\n--q--\r\n",
       {{5, 100004, 1000000}},
       {large}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The large body gets just two ways of cutting, as feeding it byte by byte and in 20 random
    // ways would be slow. The cut at 1 splits the first delimiter's dashes; the one at 50 falls
    // four bytes into the data, which starts at 46.
    const auto all = c.body.size() < 1000
                         ? splits(c.body.size())
                         : std::vector<std::vector<std::size_t>>{{}, {1, 50}};
    for (const auto& cuts : all) {
      const Read read = readInPieces(c.boundary, c.body, cuts);
      ASSERT_EQ(read.result, MultipartReader::Result::kMore) << read.reason;
      EXPECT_TRUE(read.finished);
      // Must be an ASSERT: the loop below indexes read.parts by the expected count.
      ASSERT_EQ(read.parts.size(), c.parts.size());
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        EXPECT_EQ(read.parts[i].first, c.parts[i].first);
        EXPECT_EQ(read.parts[i].last, c.parts[i].last);
        EXPECT_EQ(read.parts[i].total, c.parts[i].total);
      }
      EXPECT_EQ(read.bytes, c.bytes);
    }
  }
}

TEST(MultipartTest, IsNotFinishedBeforeTheClosingDelimiter) {
  const std::string body = kNginxBody;
  const std::size_t closing = body.rfind("--00000000000000000001--");
  // The closing delimiter is 24 characters long: two dashes, 20 digits, two dashes. At closing +
  // 23 its last dash is still to come, so it could yet be an ordinary boundary line; at closing +
  // 24 the reader is finished, without waiting for the CRLF.
  for (std::size_t size : {std::size_t{0}, closing, closing + 23}) {
    SCOPED_TRACE(size);
    const Read read = readInPieces(kNginxBoundary, body.substr(0, size), {});
    EXPECT_EQ(read.result, MultipartReader::Result::kMore);
    EXPECT_FALSE(read.finished);
  }
  EXPECT_TRUE(
      readInPieces(kNginxBoundary, body.substr(0, closing + 24), {}).finished);
}

// Each case breaks one rule and expects the exact reason. The number 18446744073709551616 is 2^64,
// one more than 64 bits hold, and must be refused rather than wrap round to 0.
TEST(MultipartTest, RefusesMalformedBodies) {
  // Ends with the blank line that closes the headers. The case of two Content-Range headers cuts
  // off those last two characters, so that the second header lands in the same block.
  const std::string range = "Content-Range: bytes 0-2/26\r\n\r\n";
  // As long as the limit by itself, so whatever a case adds to it goes over.
  const std::string longHeader(MultipartReader::kMaxHeaderBytes, 'h');
  struct Case {
    std::string boundary, body, reason;
  } cases[] = {
      {"", "--\r\n", "the body has no boundary"},
      {"B", "--B--\r\n", "the closing boundary before any part"},
      {"B", std::string(MultipartReader::kMaxHeaderBytes + 1, 'p'),
       "a preamble longer than 8192 bytes"},
      {"B", "--B\r\nX: " + longHeader, "part headers longer than 8192 bytes"},
      {"B", "--B\r\nContent-Type: a/b\r\n\r\nabc",
       "a part without a Content-Range"},
      {"B", "--B\r\nnot a header\r\n",
       "a part header without a colon: \"not "
       "a header\""},
      {"B", "--B\r\n" + range.substr(0, range.size() - 2) + range,
       "a part with two Content-Range headers"},
      {"B", "--B\r\nContent-Range: bytes 3-2/26\r\n\r\n",
       "a part's Content-Range is not \"bytes first-last/total\" with first <= "
       "last < total: \"bytes 3-2/26\""},
      {"B", "--B\r\nContent-Range: bytes 0-26/26\r\n\r\n",
       "a part's Content-Range is not \"bytes first-last/total\" with first <= "
       "last < total: \"bytes 0-26/26\""},
      {"B", "--B\r\nContent-Range: bytes 0-2/*\r\n\r\n",
       "a part's Content-Range is not \"bytes first-last/total\" with first <= "
       "last < total: \"bytes 0-2/*\""},
      {"B", "--B\r\nContent-Range: bytes 0-18446744073709551616/26\r\n\r\n",
       "a part's Content-Range is not \"bytes first-last/total\" with first <= "
       "last < total: \"bytes 0-18446744073709551616/26\""},
      {"B", "--B\r\nContent-Range: items 0-2/26\r\n\r\n",
       "a part's Content-Range is not \"bytes first-last/total\" with first <= "
       "last < total: \"items 0-2/26\""},
      {"B", "--B\r\n" + range + "abcd\r\n--B--\r\n",
       "no CRLF after the 3 bytes of the part 0-2"},
      {"B", "--B\r\n" + range + "abc\r\n--C\r\n",
       "no boundary line after the part 0-2: \"--C\""},
      {"B", "--B\r\n" + range + "abc\r\n--Bx\r\n",
       "no boundary line after the part 0-2: \"--Bx\""},
      {"B", "--B\r\n" + range + "abc\r\n" + longHeader + "h",
       "no boundary line after the part 0-2"},
      {"B", "--B\r\n" + range + "abc\r\n--B--x",
       "bytes after the closing boundary on its line"},
      {"B",
       "--B\r\n" + range + "abc\r\n--B--\r\n" +
           std::string(MultipartReader::kMaxHeaderBytes + 1, 'e'),
       "more than 8192 bytes after the closing boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    for (const auto& cuts :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 7, 12, 40}}) {
      // Cuts past the end would make readInPieces() read beyond the body. Short bodies, such as
      // the 7 bytes of "--B--\r\n", are therefore fed whole only.
      if (!cuts.empty() && cuts.back() >= c.body.size()) continue;
      const Read read = readInPieces(c.boundary, c.body, cuts);
      EXPECT_EQ(read.result, MultipartReader::Result::kMalformed);
      EXPECT_EQ(read.reason, c.reason);
    }
  }
}

TEST(MultipartTest, StopsWhenACallbackSaysSo) {
  const std::string body = kNginxBody;
  // Stops at the n-th call of the part or the data function.
  for (bool inPart : {true, false}) {
    for (int stopAt = 1; stopAt <= 3; ++stopAt) {
      SCOPED_TRACE(std::string(inPart ? "part " : "data ") +
                   std::to_string(stopAt));
      int parts = 0, data = 0;
      MultipartReader reader(
          kNginxBoundary,
          [&](const MultipartReader::Part&) {
            // Counts only while inPart is set, since && skips the increment otherwise. With stopAt
            // 2 the first call returns true and the second false, which tells the reader to stop.
            return !(inPart && ++parts == stopAt);
          },
          [&](const char*, std::size_t) {
            return !(!inPart && ++data == stopAt);
          });
      // In a single feed the three parts give three data calls, so each stopAt up to 3 is reached.
      EXPECT_EQ(reader.feed(body.data(), body.size()),
                MultipartReader::Result::kStopped);
      EXPECT_FALSE(reader.finished());
      EXPECT_EQ(inPart ? parts : data, stopAt);
      // Stays stopped, calling nobody.
      EXPECT_EQ(reader.feed(body.data(), body.size()),
                MultipartReader::Result::kStopped);
      EXPECT_EQ(inPart ? parts : data, stopAt);
    }
  }
}

// An empty result stands for no usable boundary, which the reader refuses in turn. Type and
// parameter names match in any case, and a quoted value may hold semicolons and escaped quotes,
// which come back without their backslashes.
TEST(MultipartTest, FindsTheBoundary) {
  struct Case {
    const char* contentType;
    const char* boundary;
  } cases[] = {
      {"multipart/byteranges; boundary=00000000000000000001",
       "00000000000000000001"},
      {"Multipart/ByteRanges;BOUNDARY=abc", "abc"},
      {"multipart/byteranges; charset=x; boundary=\"a;b \\\"c\\\"\"; x=y",
       "a;b \"c\""},
      {"multipart/byteranges; boundary = abc ; x=y", "abc"},
      {"multipart/byteranges", ""},
      {"multipart/byteranges; boundary=\"unclosed", ""},
      {"multipart/form-data; boundary=abc", ""},
      {"application/octet-stream", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(multipartBoundary(c.contentType), c.boundary);
  }
}

}  // namespace
}  // namespace launcher
