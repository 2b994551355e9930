/*
 * Trims a raw version text down to the bytes that count and tells whether the result can name an
 * update, judging bytes alone and no number format.
 */
#include "version.h"

namespace launcher {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

}  // namespace

std::string versionFromText(std::string_view text) {
  // The mark goes first because it is not white space and would shield blanks behind it: mark, "
  // 1.2\n" gives "1.2".
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(kWhiteSpace);
  return std::string(text.substr(first, last - first + 1));
}

bool checkVersion(const std::string& version, std::string* err) {
  if (version.empty()) {
    *err = "the version text is empty";
    return false;
  }
  // Read as unsigned, bytes from 0x80 up pass; as negative chars they would fall below 0x20.
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7F) {
      *err = "the version text holds a control character";
      return false;
    }
  }
  return true;
}

}  // namespace launcher
