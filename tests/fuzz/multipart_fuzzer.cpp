// libFuzzer target: arbitrary bytes as a multipart/byteranges answer, the
// way a hostile server sends one to a download that asked for several
// ranges. The input is one byte of the boundary's length (n, up to 255),
// one byte that chooses how the body is cut into pieces, n bytes of the
// boundary, then the body. The reader is fed the body in those pieces, and
// must keep its promises: every part's Content-Range is well formed, its
// bytes come within it and whole before the next part or the closing
// delimiter, a refused body says why, and a reader that has stopped takes
// nothing more. A broken promise aborts, which libFuzzer reports as a
// crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "multipart.h"

namespace {

using launcher::MultipartReader;

void check(bool promise, const char* what) {
  if (promise) return;
  fprintf(stderr, "multipart_fuzzer: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const std::size_t boundarySize = data[0];
  std::uint32_t cut = data[1] | 1u;
  if (size - 2 < boundarySize) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 2;
  const std::string boundary(bytes, boundarySize);
  const std::string body(bytes + boundarySize, size - 2 - boundarySize);

  // The same text as a Content-Type: only multipart/byteranges has one.
  const std::string found = launcher::multipartBoundary(boundary);
  check(found.size() <= boundary.size(), "a boundary longer than its header");
  if (!found.empty() && found.find_first_of("\"\\") == std::string::npos)
    check(launcher::multipartBoundary("multipart/byteranges; boundary=\"" +
                                      found + "\"") == found,
          "a boundary that does not survive quoting");

  bool inPart = false;
  std::uint64_t left = 0;
  int parts = 0;
  bool callbacksAllowed = true;
  MultipartReader reader(
      boundary,
      [&](const MultipartReader::Part& next) {
        check(callbacksAllowed, "a callback after the reading stopped");
        check(!inPart || left == 0, "a part before the last one ended");
        check(next.first <= next.last && next.last < next.total,
              "a part outside its total");
        left = next.last - next.first + 1;
        inPart = true;
        // Stops now and then, as a caller that finds a part it did not ask
        // for does.
        return ++parts % 97 != 0;
      },
      [&](const char* piece, std::size_t pieceSize) {
        check(callbacksAllowed, "a callback after the reading stopped");
        check(inPart && pieceSize > 0 && pieceSize <= left,
              "bytes outside a part");
        check(piece >= body.data() &&
                  piece + pieceSize <= body.data() + body.size(),
              "bytes from outside the body");
        left -= pieceSize;
        return true;
      });

  std::size_t at = 0;
  MultipartReader::Result result = MultipartReader::Result::kMore;
  while (at < body.size() && result == MultipartReader::Result::kMore) {
    cut = cut * 1103515245u + 12345u;  // pieces of 1 to 64 bytes, or the rest
    const std::size_t piece =
        (cut >> 16) % 8 == 0 ? body.size() - at : 1 + (cut >> 8) % 64;
    const std::size_t take =
        piece < body.size() - at ? piece : body.size() - at;
    result = reader.feed(body.data() + at, take);
    at += take;
  }
  if (reader.finished()) check(!inPart || left == 0, "finished inside a part");
  if (result == MultipartReader::Result::kMalformed)
    check(!reader.reason().empty(), "refused without a reason");
  else
    check(reader.reason().empty(), "a reason without a refusal");
  if (result != MultipartReader::Result::kMore) {
    callbacksAllowed = false;
    check(reader.feed(body.data(), body.size()) == result,
          "a stopped reader that reads on");
  }
  return 0;
}
