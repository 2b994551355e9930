// Reading the head of an answer of the update server into an Answer
// (transfer.h), one line at a time as libcurl hands the lines over.
#pragma once

#include <string>

#include "transfer.h"

namespace launcher {

// Takes one line of an answer's head into *answer. A status line begins a
// new answer (after a 100 Continue, say) with its status; of the other
// lines, Content-Range (a 206's "bytes first-last/total" or a 416's
// "bytes */total"), Content-Length, Content-Type, a strong ETag and
// Last-Modified are read, names without regard to case; a value that
// cannot be read counts as none sent, and other lines change nothing.
void readHeaderLine(const std::string& line, Answer* answer);

// Whether `text` begins with `prefix`, which is in lower case, whatever the
// case of `text`.
bool startsWithNoCase(const std::string& text, const char* prefix);

}  // namespace launcher
