// Reading a multipart/byteranges body (RFC 9110 14.6, RFC 2046 5.1.1), the
// answer of a server to a request for several byte ranges, as it arrives:
// in pieces of any size, split anywhere, with constant memory whatever the
// body's size. The reader checks the body's form only; whether the parts
// are the ranges asked for is its caller's to judge, from each Part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace launcher {

// The boundary parameter of a Content-Type value such as
// `multipart/byteranges; boundary=3d6b6a416f9b5` (quoted or not, any case
// of the type and of the parameter's name); "" when it has none or is not
// multipart/byteranges.
std::string multipartBoundary(const std::string& contentType);

// Reads a multipart/byteranges body as it arrives. A part's length is known
// from its Content-Range, so its bytes are never searched for the boundary:
// after exactly last - first + 1 of them come CRLF and the next delimiter.
// Accepts a preamble before the first delimiter (nginx sends a CRLF there,
// cpp-httplib nothing), header names in any case, other headers, white
// space after the boundary on its line, and a short epilogue.
class MultipartReader {
 public:
  struct Part {
    std::uint64_t first = 0, last = 0, total = 0;  // its Content-Range
  };
  // Told of each part once its headers are read; false stops the reading
  // (feed returns kStopped).
  using PartFunction = std::function<bool(const Part& part)>;
  // Given the part's bytes, in order, in pieces; false stops the reading.
  using DataFunction = std::function<bool(const char* data, std::size_t size)>;

  // The longest run of header bytes taken: a preamble, the headers of one
  // part, an epilogue. Real servers send about a hundred.
  static constexpr std::size_t kMaxHeaderBytes = 8192;

  MultipartReader(std::string boundary, PartFunction onPart,
                  DataFunction onData);

  enum class Result {
    kMore,       // all taken; more may come (or the body is finished)
    kStopped,    // a callback returned false
    kMalformed,  // not a well-formed body; reason() says why
  };
  // Takes the next bytes of the body. Once it has answered kStopped or
  // kMalformed it answers so again, taking nothing more.
  Result feed(const char* data, std::size_t size);

  // Whether the closing delimiter ("--boundary--") has been read.
  bool finished() const {
    return state_ == State::kClosing || state_ == State::kEpilogue;
  }
  // Why the body is malformed, "" while it is not.
  const std::string& reason() const { return reason_; }

 private:
  enum class State {
    kPreamble,   // lines up to the first delimiter
    kHeaders,    // a part's header lines, up to the empty one
    kData,       // a part's bytes
    kDataEnd,    // the CRLF that ends a part's bytes
    kDelimiter,  // the delimiter line after a part
    kClosing,    // the rest of the closing delimiter's line
    kEpilogue,   // what follows the closing delimiter's line
  };
  // Takes one byte outside a part's bytes.
  Result take(char c);
  Result lineEnded();
  Result headersEnded();
  Result malformed(std::string why);

  const std::string delimiter_;  // "--" and the boundary
  PartFunction onPart_;
  DataFunction onData_;
  State state_ = State::kPreamble;
  Result result_ = Result::kMore;
  std::string line_;             // the line being read, up to kMaxHeaderBytes
  std::size_t runBytes_ = 0;     // of the preamble, headers or epilogue so far
  std::size_t dataEndSeen_ = 0;  // of the CRLF after a part's bytes
  bool sawRange_ = false;
  Part part_;
  std::uint64_t left_ = 0;  // of the part's bytes
  std::string reason_;
};

}  // namespace launcher
