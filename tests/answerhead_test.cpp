/*
 * Checks how an HTTP answer's head, fed line by line to readHeaderLine, ends up as fields of one
 * Answer. Each test builds a head as plain strings, passes it through readHead and compares the
 * resulting flags and values. The cases cover field names in mixed case, malformed numbers and
 * ranges, weak ETags and a second status line.
 */
#include "answerhead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// The head's lines as libcurl hands them over, each with its CRLF.
Answer readHead(const std::vector<std::string>& lines) {
  Answer answer;
  // The same Answer goes through every line in order, so a later line can add to or reset what
  // earlier ones set.
  for (const std::string& line : lines) readHeaderLine(line + "\r\n", &answer);
  return answer;
}

TEST(AnswerHeadTest, ReadsTheFieldsWhateverTheCaseOfTheirNames) {
  // X-Other carries a well-formed range on purpose: 1, 2 and 3 must not replace 10, 19 and 100.
  // The spaces around the length must not spoil it.
  const Answer answer = readHead({
      "HTTP/1.1 206 Partial Content",
      "content-RANGE: bytes 10-19/100",
      "Content-Length:   10  ",
      "Content-Type: multipart/byteranges; boundary=x",
      "ETAG: \"v1\"",
      "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT",
      "X-Other: bytes 1-2/3",
  });
  EXPECT_EQ(answer.status, 206);
  EXPECT_TRUE(answer.hasContentRange);
  EXPECT_EQ(answer.first, 10u);
  EXPECT_EQ(answer.last, 19u);
  EXPECT_EQ(answer.total, 100u);
  EXPECT_TRUE(answer.hasLength);
  EXPECT_EQ(answer.length, 10u);
  EXPECT_TRUE(answer.multipart);
  EXPECT_EQ(answer.contentType, "multipart/byteranges; boundary=x");
  EXPECT_EQ(answer.etag, "\"v1\"");
  EXPECT_EQ(answer.lastModified, "Tue, 01 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(answer.validator(), "\"v1\"");
}

// Only a range that lies within its total, written in digits, counts; a
// 416's "*/total" is the length of what the server has.
TEST(AnswerHeadTest, ReadsOnlyAContentRangeThatHolds) {
  struct Case {
    const char* value;
    bool range, unsatisfied;
    std::uint64_t total;
  };
  // The last position is inclusive: 0-0/1 is one whole byte, while 5-10/10 fails because the last
  // byte of 10 is number 9. The twenty nines exceed 64 bits, whose maximum is
  // 18446744073709551615.
  const Case cases[] = {
      {"bytes 0-0/1", true, false, 1},
      {"BYTES 5-9/10", true, false, 10},
      {"bytes 9-5/10", false, false, 10},
      {"bytes 5-10/10", false, false, 10},
      {"bytes 5-/10", false, false, 0},
      {"bytes -5/10", false, false, 0},
      {"bytes 5-9/*", false, false, 0},
      {"bytes 5-9", false, false, 0},
      {"bytes 0-1/99999999999999999999", false, false, 0},
      {"bytes */1000", false, true, 1000},
      {"bytes */x", false, false, 0},
      {"items 0-1/10", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Answer answer = readHead({"HTTP/1.1 206 Partial Content",
                                    std::string("Content-Range: ") + c.value});
    EXPECT_EQ(answer.hasContentRange, c.range);
    EXPECT_EQ(answer.hasUnsatisfiedRange, c.unsatisfied);
    // Where neither flag is expected, the table's total goes unchecked.
    if (c.range || c.unsatisfied) {
      EXPECT_EQ(answer.total, c.total);
    }
  }
}

TEST(AnswerHeadTest, AWeakETagIsNoValidator) {
  const Answer answer = readHead(
      {"HTTP/1.1 200 OK", "ETag: W/\"v1\"", "Last-Modified: Tue, 01 Dec 2026"});
  EXPECT_EQ(answer.etag, "");
  // With no strong ETag kept, the validator falls back to Last-Modified.
  EXPECT_EQ(answer.validator(), "Tue, 01 Dec 2026");
}

// The head of a 100 Continue is not the answer's.
TEST(AnswerHeadTest, AStatusLineBeginsANewAnswer) {
  // The second status line has neither a minor version nor a reason phrase, yet must still discard
  // the early ETag and length.
  const Answer answer =
      readHead({"HTTP/1.1 100 Continue", "ETag: \"early\"", "Content-Length: 5",
                "", "HTTP/2 200", "Content-Type: application/zip"});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.etag, "");
  EXPECT_FALSE(answer.hasLength);
  EXPECT_FALSE(answer.multipart);
  EXPECT_EQ(answer.contentType, "application/zip");
}

TEST(AnswerHeadTest, AContentLengthThatIsNoNumberIsNone) {
  for (const char* value : {"", "12a", "-1", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(
        readHead({"HTTP/1.1 200 OK", std::string("Content-Length: ") + value})
            .hasLength);
  }
}

}  // namespace
}  // namespace launcher
