/*
 * Fills one Answer from head lines that come in one by one. Each call of readHeaderLine adds to
 * what the earlier ones left, until a status line wipes it. Other lines are split at their first
 * colon, and the trimmed value is parsed according to the name. The numbers of a range or length
 * may be half set after a failed parse, so they count only together with their has... flag.
 */
#include "answerhead.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace launcher {
namespace {

std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n";
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

bool parseNumber(const std::string& text, std::uint64_t* value) {
  // Nineteen digits at most: 9999999999999999999 is still below 2^64, so the multiplication below
  // cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "bytes <first>-<last>/<total>", or a 416's "bytes */<total>"
void parseContentRange(const std::string& value, Answer* answer) {
  if (!startsWithNoCase(value, "bytes ")) return;
  if (value.compare(6, 2, "*/") == 0) {
    answer->hasUnsatisfiedRange = parseNumber(value.substr(8), &answer->total);
    return;
  }
  const size_t dash = value.find('-', 6), slash = value.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash)
    return;
  // For "bytes 0-99/200" the dash is at 7 and the slash at 10, which gives first 0, last 99 and
  // total 200. A total of "*" is no number, so such a range counts as not sent.
  answer->hasContentRange =
      parseNumber(value.substr(6, dash - 6), &answer->first) &&
      parseNumber(value.substr(dash + 1, slash - dash - 1), &answer->last) &&
      parseNumber(value.substr(slash + 1), &answer->total) &&
      answer->first <= answer->last && answer->last < answer->total;
}

}  // namespace

bool startsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7F may
    // be.
    if (i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  }
  return true;
}

void readHeaderLine(const std::string& line, Answer* answer) {
  // A new status line begins a new answer (after a 100 Continue, say).
  if (startsWithNoCase(line, "http/")) {
    *answer = Answer();
    const size_t blank = line.find(' ');
    // "HTTP/1.1 206 Partial Content" gives 206, as strtol stops at the next blank.
    if (blank != std::string::npos)
      answer->status = std::strtol(line.c_str() + blank + 1, nullptr, 10);
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string name = line.substr(0, colon);
  const std::string value = trimmed(line.substr(colon + 1));
  // The length is compared too, since a prefix match alone would take "etag-extra" for "etag".
  auto is = [&name](const char* wanted) {
    return name.size() == std::char_traits<char>::length(wanted) &&
           startsWithNoCase(name, wanted);
  };
  if (is("content-range")) {
    parseContentRange(value, answer);
  } else if (is("content-length")) {
    answer->hasLength = parseNumber(value, &answer->length);
  } else if (is("content-type")) {
    answer->multipart = startsWithNoCase(value, "multipart/");
    answer->contentType = value;
  } else if (is("etag")) {
    // A weak validator does not promise the same bytes.
    answer->etag = startsWithNoCase(value, "w/") ? "" : value;
  } else if (is("last-modified")) {
    answer->lastModified = value;
  }
}

}  // namespace launcher
