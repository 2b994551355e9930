/*
 * Checks how judgeAnswer sorts an HTTP answer, given what was asked, into a Reply, with no server
 * involved. Small builders make a 206, 200, 416 or error Answer by filling in its fields, and
 * wrappers take an Answer by value, change one aspect and return it, so they nest within a table
 * row. The single test pairs five requests with such answers and runs each pair through
 * judgeAnswer. Most rows differ from an accepted answer in one respect, so a wrong verdict points
 * at the check concerned.
 */
#include "answer.h"

#include <gtest/gtest.h>

#include <string>

namespace launcher {
namespace {

// A 206 of bytes first..last of total, with `etag` as its validator.
Answer partial(std::uint64_t first, std::uint64_t last, std::uint64_t total,
               const std::string& etag = "\"a\"") {
  Answer answer;
  answer.status = 206;
  answer.hasContentRange = true;
  answer.first = first;
  answer.last = last;
  answer.total = total;
  answer.etag = etag;
  return answer;
}

// Leaves the range, total and validator as they were. For the request of several ranges, the range
// kept (100..199) is the first one asked for. The same change makes an answer to a request for one
// range odd.
Answer multipart(Answer answer) {
  answer.multipart = true;
  return answer;
}

// Clears only the flag: first, last and total still hold matching numbers, so the kOdd these rows
// expect has to come from the flag and not from a comparison of the numbers.
Answer withoutContentRange(Answer answer) {
  answer.hasContentRange = false;
  return answer;
}

// Differs from passing "" as the etag: an answer with no validator at all is accepted for a
// request that has one, while an answer that offers only a date is expected to be odd. Wrap it
// around the finished answer, since the builders set an etag by default.
Answer lastModifiedOnly(Answer answer) {
  answer.etag.clear();
  answer.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
  return answer;
}

// A 200 of the whole archive, with a Content-Range when `total` is not 0.
Answer whole(std::uint64_t total = 0) {
  Answer answer;
  answer.status = 200;
  answer.hasContentRange = total > 0;
  // The last byte's position counts from 0: a total of 1000 gives 999. The test for 0 keeps the
  // unsigned subtraction from wrapping round to the largest value.
  answer.last = total > 0 ? total - 1 : 0;
  answer.total = total;
  return answer;
}

// A 416 of an archive of `total` bytes ("bytes */<total>"; none when 0).
Answer unsatisfiable(std::uint64_t total, const std::string& etag = "\"a\"") {
  Answer answer;
  answer.status = 416;
  // With a total of 0 the answer gives no length to compare, and a refusal of several ranges still
  // counts as kRefused; a total of 2000 against the 1000 asked for makes it kOdd.
  answer.hasUnsatisfiedRange = total > 0;
  answer.total = total;
  answer.etag = etag;
  return answer;
}

// An error page.
Answer failure(long status) {
  Answer answer;
  answer.status = status;
  return answer;
}

// Needed for whole(), which sets no etag. The validator decides what a 200 to several ranges
// means: "a", as asked, is kIgnored, while "b" or none is kWhole.
Answer named(Answer answer, const std::string& etag) {
  answer.etag = etag;
  return answer;
}

// Ranges are inclusive at both ends, so the last 256 bytes of 1000 are 744..999; starting at 743
// or 745 is odd. An archive of 100 bytes is shorter than that, and 0..99 is then as asked. A 416
// is a plain failure for a single range but kRefused for several, provided that its validator and
// length, where given, agree with the request.
TEST(JudgeAnswerTest, EveryRequestOfTheDownload) {
  // The rest of a kept download: bytes 100.. of 1000, validator "a".
  const Asked rest = Asked::archive(100, 1000, "\"a\"");
  // A download from the start, of an archive not yet known.
  const Asked plain = Asked::archive(0, 0, "");
  // The last 256 bytes.
  const Asked end = Asked::end(256);
  // Bytes 100..199 of the archive of 1000 bytes, validator "a".
  const Asked piece = Asked::piece(100, 199, 1000, "\"a\"");
  // Several ranges in one request, the first of them 100..199.
  const Asked ranges = Asked::ranges(100, 199, 1000, "\"a\"");
  // The rows are initialised by position, so the order of these members must match them.
  struct Case {
    const char* name;
    Asked asked;
    Answer answer;
    Reply reply;
  } cases[] = {
      {"rest", rest, partial(100, 999, 1000), Reply::kAsAsked},
      {"rest without validator", rest, partial(100, 999, 1000, ""),
       Reply::kAsAsked},
      {"rest of another archive", rest, partial(100, 999, 1000, "\"b\""),
       Reply::kOdd},
      {"rest by Last-Modified", rest, lastModifiedOnly(partial(100, 999, 1000)),
       Reply::kOdd},
      {"rest from another byte", rest, partial(0, 999, 1000), Reply::kOdd},
      {"rest short of the end", rest, partial(100, 998, 1000), Reply::kOdd},
      {"rest of another length", rest, partial(100, 999, 2000), Reply::kOdd},
      {"rest in parts", rest, multipart(partial(100, 999, 1000)), Reply::kOdd},
      {"rest with no range", rest, withoutContentRange(partial(100, 999, 1000)),
       Reply::kOdd},
      {"rest answered whole", rest, whole(), Reply::kWhole},
      {"rest answered whole with a range", rest, whole(1000), Reply::kWhole},
      {"plain", plain, whole(), Reply::kWhole},
      {"plain answered by a range", plain, partial(0, 9, 10), Reply::kOdd},
      {"rest not satisfiable", rest, unsatisfiable(1000), Reply::kFailed},
      {"plain not found", plain, failure(404), Reply::kFailed},

      {"end", end, partial(744, 999, 1000), Reply::kAsAsked},
      {"end of a small archive", end, partial(0, 99, 100, ""), Reply::kAsAsked},
      {"end longer than asked", end, partial(743, 999, 1000), Reply::kOdd},
      {"end shorter than asked", end, partial(745, 999, 1000), Reply::kOdd},
      {"end short of the end", end, partial(744, 998, 1000), Reply::kOdd},
      {"end in parts", end, multipart(partial(744, 999, 1000)), Reply::kOdd},
      {"end with no range", end, withoutContentRange(partial(744, 999, 1000)),
       Reply::kOdd},
      {"end answered whole", end, whole(), Reply::kWhole},
      {"end answered whole with a range", end, whole(1000), Reply::kOdd},
      {"end not satisfiable", end, unsatisfiable(1000), Reply::kFailed},

      {"piece", piece, partial(100, 199, 1000), Reply::kAsAsked},
      {"piece without validator", piece, partial(100, 199, 1000, ""),
       Reply::kAsAsked},
      {"piece by Last-Modified", piece,
       lastModifiedOnly(partial(100, 199, 1000)), Reply::kOdd},
      {"piece of another archive", piece, partial(100, 199, 1000, "\"b\""),
       Reply::kOdd},
      {"piece from another byte", piece, partial(101, 199, 1000), Reply::kOdd},
      {"piece to another byte", piece, partial(100, 299, 1000), Reply::kOdd},
      {"piece of another length", piece, partial(100, 199, 2000), Reply::kOdd},
      {"piece in parts", piece, multipart(partial(100, 199, 1000)),
       Reply::kOdd},
      {"piece with no range", piece,
       withoutContentRange(partial(100, 199, 1000)), Reply::kOdd},
      {"piece of a changed archive", piece, whole(), Reply::kWhole},
      {"piece answered whole with a range", piece, whole(1000), Reply::kOdd},
      // One range a server does not satisfy is not one of its archive.
      {"piece not satisfiable", piece, unsatisfiable(1000), Reply::kFailed},
      {"piece: server busy", piece, failure(503), Reply::kFailed},

      {"ranges in parts", ranges, multipart(partial(100, 199, 1000)),
       Reply::kAsAsked},
      {"ranges in parts of another archive", ranges,
       multipart(partial(100, 199, 1000, "\"b\"")), Reply::kOdd},
      {"ranges: the first alone", ranges, partial(100, 199, 1000),
       Reply::kFirstOnly},
      {"ranges: another one alone", ranges, partial(200, 299, 1000),
       Reply::kOdd},
      {"ranges: the first of another archive", ranges,
       partial(100, 199, 1000, "\"b\""), Reply::kOdd},
      {"ranges ignored", ranges, named(whole(), "\"a\""), Reply::kIgnored},
      {"ranges of a changed archive", ranges, named(whole(), "\"b\""),
       Reply::kWhole},
      {"ranges answered whole with no validator", ranges, whole(),
       Reply::kWhole},
      {"ranges answered whole with a range", ranges,
       named(whole(1000), "\"a\""), Reply::kOdd},
      // Ranges within the archive that a cache will not take together.
      {"ranges refused", ranges, unsatisfiable(1000), Reply::kRefused},
      {"ranges refused without validator", ranges, unsatisfiable(1000, ""),
       Reply::kRefused},
      {"ranges refused with no length", ranges, unsatisfiable(0),
       Reply::kRefused},
      {"ranges refused by Last-Modified", ranges,
       lastModifiedOnly(unsatisfiable(1000)), Reply::kOdd},
      {"ranges refused of another length", ranges, unsatisfiable(2000),
       Reply::kOdd},
      {"ranges refused of another archive", ranges,
       unsatisfiable(1000, "\"b\""), Reply::kOdd},
      {"ranges not found", ranges, failure(404), Reply::kFailed},
      {"ranges: server busy", ranges, failure(503), Reply::kFailed},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure's message, as each row fails at the same line. EXPECT_EQ
    // lets the loop go on, so one run reports each row that is wrong.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeAnswer(c.asked, c.answer), c.reply);
  }
}

}  // namespace
}  // namespace launcher
