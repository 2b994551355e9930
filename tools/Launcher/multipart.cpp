/*
 * Splits a multipart/byteranges body, fed in pieces of any size, into its parts, and hands each
 * part's range and then its data to two callbacks. multipartBoundary finds the boundary that the
 * reader is built with. feed() passes data on directly and gives the other bytes one by one to
 * take(), which gathers lines for lineEnded(); headersEnded() then opens the data, whose length
 * comes from the Content-Range. The state, the unfinished line and the counts are kept between
 * calls, so a piece may end anywhere. Once a result other than kMore is reached, later calls
 * return it again.
 */
#include "multipart.h"

#include <cctype>
#include <limits>
#include <utility>

namespace launcher {

namespace {

constexpr char kMediaType[] = "multipart/byteranges";
// How much of an unreadable header line a reason quotes.
constexpr std::size_t kQuotedBytes = 80;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Also true when nothing follows `from`.
bool onlySpace(const std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i)
    if (!isSpace(text[i])) return false;
  return true;
}

// Reads the decimal number at `*at`, at least one digit, and moves past it.
bool readNumber(const std::string& text, std::size_t* at,
                std::uint64_t* value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::size_t i = *at;
  std::uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, so v never wraps: after 1844674407370955161 a digit 5 still fits,
    // giving the largest 64-bit value, and a 6 is refused.
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (i == *at) return false;
  *at = i;
  *value = v;
  return true;
}

// "bytes first-last/total", with first <= last < total. The unit is
// case-insensitive; the total must be known, for the caller checks it.
bool parseContentRange(const std::string& value, MultipartReader::Part* part) {
  static const std::string kUnit = "bytes";
  // At least one byte must follow the unit, which keeps the look at value[kUnit.size()] in range.
  if (value.size() <= kUnit.size() ||
      !equalsIgnoringCase(value.substr(0, kUnit.size()), kUnit) ||
      !isSpace(value[kUnit.size()]))
    return false;
  std::size_t at = kUnit.size();
  while (at < value.size() && isSpace(value[at])) ++at;
  MultipartReader::Part read;
  if (!readNumber(value, &at, &read.first) || at == value.size() ||
      value[at++] != '-' || !readNumber(value, &at, &read.last) ||
      at == value.size() || value[at++] != '/' ||
      !readNumber(value, &at, &read.total) || at != value.size())
    return false;
  // With last below total, last - first + 1 cannot overflow and is at least 1; headersEnded() and
  // feed() rely on both.
  if (read.first > read.last || read.last >= read.total) return false;
  *part = read;
  return true;
}

std::string quoted(const std::string& line) {
  return line.size() <= kQuotedBytes ? line
                                     : line.substr(0, kQuotedBytes) + "...";
}

}  // namespace

std::string multipartBoundary(const std::string& contentType) {
  // Without a ';' this is npos: the whole text is then the media type, the loop is skipped and the
  // result is empty.
  std::size_t at = contentType.find(';');
  if (!equalsIgnoringCase(trimmed(contentType.substr(0, at)), kMediaType))
    return "";
  // Parameters: `; name=token` or `; name="quoted \" string"`, in any order.
  while (at != std::string::npos && at < contentType.size()) {
    ++at;  // past the ';'
    const std::size_t equals = contentType.find('=', at);
    if (equals == std::string::npos) return "";
    const std::string name = trimmed(contentType.substr(at, equals - at));
    std::size_t i = equals + 1;
    while (i < contentType.size() && isSpace(contentType[i])) ++i;
    std::string value;
    if (i < contentType.size() && contentType[i] == '"') {
      // A backslash makes the next character count as it stands, so a quote after one does not end
      // the value. The next ';' is sought only past the closing quote, so one inside the quotes is
      // part of the value.
      for (++i; i < contentType.size() && contentType[i] != '"'; ++i) {
        if (contentType[i] == '\\' && i + 1 < contentType.size()) ++i;
        value += contentType[i];
      }
      if (i == contentType.size()) return "";  // no closing quote
      at = contentType.find(';', i + 1);
    } else {
      at = contentType.find(';', i);
      value = trimmed(contentType.substr(
          i, at == std::string::npos ? std::string::npos : at - i));
    }
    if (equalsIgnoringCase(name, "boundary")) return value;
  }
  return "";
}

MultipartReader::MultipartReader(std::string boundary, PartFunction onPart,
                                 DataFunction onData)
    : delimiter_("--" + boundary),
      onPart_(std::move(onPart)),
      onData_(std::move(onData)) {}

MultipartReader::Result MultipartReader::feed(const char* data,
                                              std::size_t size) {
  if (result_ != Result::kMore) return result_;
  // An empty boundary, which is also what multipartBoundary returns when it finds none, leaves
  // only the two dashes.
  if (delimiter_.size() == 2) return malformed("the body has no boundary");
  std::size_t i = 0;
  while (i < size) {
    if (state_ != State::kData) {
      if (take(data[i++]) != Result::kMore) return result_;
      continue;
    }
    // The cast is made only when left_ is the smaller, so it loses nothing. A part of 10 bytes fed
    // 4 at a time goes out as 4, 4 and 2.
    const std::size_t piece =
        left_ < size - i ? static_cast<std::size_t>(left_) : size - i;
    if (!onData_(data + i, piece)) return result_ = Result::kStopped;
    i += piece;
    left_ -= piece;
    // Data ends by count, not by a search for the boundary, so it may itself contain the
    // boundary's text.
    if (left_ == 0) {
      state_ = State::kDataEnd;
      dataEndSeen_ = 0;
    }
  }
  // Still kMore after the closing boundary: this result alone does not tell that the body is
  // complete.
  return result_;
}

MultipartReader::Result MultipartReader::take(char c) {
  switch (state_) {
    case State::kData:
      break;  // feed() hands a part's bytes on itself
    case State::kDataEnd:
      // dataEndSeen_ picks the byte expected, first CR and then LF. Both are required here, while
      // lineEnded() accepts a line feed alone.
      if (c != "\r\n"[dataEndSeen_])
        return malformed("no CRLF after the " +
                         std::to_string(part_.last - part_.first + 1) +
                         " bytes of the part " + std::to_string(part_.first) +
                         "-" + std::to_string(part_.last));
      if (++dataEndSeen_ == 2) {
        state_ = State::kDelimiter;
        line_.clear();
      }
      break;
    case State::kClosing:
      // White space, then the line's end; a CR alone is taken as white.
      if (c == '\n') {
        state_ = State::kEpilogue;
        runBytes_ = 0;
      } else if (!isSpace(c) && c != '\r') {
        return malformed("bytes after the closing boundary on its line");
      }
      break;
    case State::kEpilogue:
      // What follows the closing line is ignored, but only up to this limit.
      if (++runBytes_ > kMaxHeaderBytes)
        return malformed("more than " + std::to_string(kMaxHeaderBytes) +
                         " bytes after the closing boundary");
      break;
    case State::kPreamble:
    case State::kHeaders:
    case State::kDelimiter:
      if (c == '\n') return lineEnded();
      line_ += c;
      // runBytes_ runs on across lines, so it limits the preamble, or the headers of one part,
      // together. After a part only a single line is awaited, and its own length is limited below.
      if (state_ != State::kDelimiter && ++runBytes_ > kMaxHeaderBytes)
        return malformed(
            std::string(state_ == State::kPreamble ? "a preamble"
                                                   : "part headers") +
            " longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
      // With the boundary "x", the fifth byte of "--x--" moves on to kClosing without waiting for
      // a line feed.
      if (state_ == State::kDelimiter) {
        // Seen at once, so that a body ending right after it is finished.
        if (line_.size() == delimiter_.size() + 2 &&
            line_.compare(0, delimiter_.size(), delimiter_) == 0 &&
            line_.compare(delimiter_.size(), 2, "--") == 0)
          state_ = State::kClosing;
        else if (line_.size() > kMaxHeaderBytes)
          return malformed("no boundary line after the part " +
                           std::to_string(part_.first) + "-" +
                           std::to_string(part_.last));
      }
      break;
  }
  return result_;
}

MultipartReader::Result MultipartReader::lineEnded() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // Compared before line_ is moved from. A line shorter than the delimiter merely compares
  // unequal.
  const bool isDelimiter = line_.compare(0, delimiter_.size(), delimiter_) == 0;
  const std::string line = std::move(line_);
  line_.clear();
  switch (state_) {
    case State::kPreamble:
    case State::kDelimiter:
      // Only white space may follow the delimiter: with the boundary "x", a line "--xy" is skipped
      // in the preamble but is an error after a part.
      if (isDelimiter && onlySpace(line, delimiter_.size())) {
        state_ = State::kHeaders;
        runBytes_ = 0;
        sawRange_ = false;
      } else if (state_ == State::kDelimiter) {
        return malformed(
            "no boundary line after the part " + std::to_string(part_.first) +
            "-" + std::to_string(part_.last) + ": \"" + quoted(line) + "\"");
      } else if (isDelimiter && line.compare(delimiter_.size(), 2, "--") == 0 &&
                 onlySpace(line, delimiter_.size() + 2)) {
        return malformed("the closing boundary before any part");
      }
      return result_;
    case State::kHeaders:
      break;
    default:
      return result_;  // lines are read in the states above only
  }
  if (line.empty()) return headersEnded();
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos)
    return malformed("a part header without a colon: \"" + quoted(line) + "\"");
  // Other headers are skipped, though they too must have a colon.
  if (!equalsIgnoringCase(trimmed(line.substr(0, colon)), "content-range"))
    return result_;
  if (sawRange_) return malformed("a part with two Content-Range headers");
  const std::string value = trimmed(line.substr(colon + 1));
  if (!parseContentRange(value, &part_))
    return malformed(
        "a part's Content-Range is not \"bytes first-last/total\""
        " with first <= last < total: \"" +
        quoted(value) + "\"");
  sawRange_ = true;
  return result_;
}

MultipartReader::Result MultipartReader::headersEnded() {
  // The range is the only source of the data's length, so without it the part's end could not be
  // found.
  if (!sawRange_) return malformed("a part without a Content-Range");
  // Called before any of the part's data is handed on; returning false ends the reading for good.
  if (!onPart_(part_)) return result_ = Result::kStopped;
  // Both ends are included: 100-149 is 50 bytes.
  left_ = part_.last - part_.first + 1;
  state_ = State::kData;
  return result_;
}

MultipartReader::Result MultipartReader::malformed(std::string why) {
  reason_ = std::move(why);
  return result_ = Result::kMalformed;
}

}  // namespace launcher
