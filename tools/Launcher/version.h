// Version texts: what the server publishes in "version.txt" and what the
// local record holds. Versions have no order; two are the same when their
// bytes are.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

// The version in a version text: a leading UTF-8 byte order mark dropped, then
// leading and trailing white space (blank, tab, line feed, vertical tab, form
// feed, carriage return) removed.
std::string versionFromText(std::string_view text);

// Whether `version` can be an update's version. False, with the reason in
// *err, when it is empty or holds a control byte.
bool checkVersion(const std::string& version, std::string* err);

}  // namespace launcher
