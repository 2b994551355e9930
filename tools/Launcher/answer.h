// What an answer of the update server to a request for the archive means
// for the download: judged from the answer's head alone, with no I/O, so
// that every rule is in one place.
#pragma once

#include <cstdint>
#include <string>

#include "transfer.h"

namespace launcher {

// What a request for the archive asked for.
struct Asked {
  enum class Kind {
    // The whole archive, or its rest after the first `first` bytes that a
    // download of the archive of `total` bytes and `validator` kept.
    kArchive,
    // The last `suffix` bytes, of an archive not yet known.
    kEnd,
    // Bytes first..last (inclusive) of the archive of `total` bytes whose
    // validator, sent as If-Range, is `validator`.
    kPiece,
    // Several ranges in one request, first..last being the first of them;
    // as kPiece otherwise.
    kRanges,
  };
  Kind kind = Kind::kArchive;
  std::uint64_t first = 0, last = 0, suffix = 0;
  std::uint64_t total = 0;
  std::string validator;

  static Asked archive(std::uint64_t kept, std::uint64_t total,
                       const std::string& validator) {
    return {Kind::kArchive, kept, 0, 0, total, validator};
  }
  static Asked end(std::uint64_t suffix) {
    return {Kind::kEnd, 0, 0, suffix, 0, ""};
  }
  static Asked piece(std::uint64_t first, std::uint64_t last,
                     std::uint64_t total, const std::string& validator) {
    return {Kind::kPiece, first, last, 0, total, validator};
  }
  static Asked ranges(std::uint64_t first, std::uint64_t last,
                      std::uint64_t total, const std::string& validator) {
    return {Kind::kRanges, first, last, 0, total, validator};
  }
};

// What the download does with an answer.
enum class Reply {
  kAsAsked,  // the bytes asked for: take them
  // The whole archive from its first byte (a 2xx that is not a 206): the
  // download, for kArchive and kEnd; for kPiece the archive changed.
  kWhole,
  // Not what was asked for (another range, another archive's validator, a
  // multipart answer, a part that claims to be the whole): for kArchive
  // the kept bytes go; for kEnd and kPiece the plan ends.
  kOdd,
  // For kRanges only: a 206 of the first range alone, which a server that
  // answers one range per request sends (Amazon S3 does).
  kFirstOnly,
  // For kRanges only: the whole archive (200) with the very validator
  // asked for: the server does not take several ranges in one request, or
  // not that many.
  kIgnored,
  // For kRanges only: 416 Range Not Satisfiable, of an archive of the
  // length and validator asked for (or naming neither): the ranges lie
  // within it, so it is their number that the server refuses. A cache does
  // this (varnish: one range a request, 416 to several).
  kRefused,
  // Not a 2xx, and none of the above: the request failed, as its status
  // says (and may be made again when that status may pass).
  kFailed,
};

// Judges `answer` to `asked`. A range answer that names no validator says
// nothing against the one asked for. For kRanges, a multipart answer is
// kAsAsked here; its parts are judged as they come.
Reply judgeAnswer(const Asked& asked, const Answer& answer);

}  // namespace launcher
