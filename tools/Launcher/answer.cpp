#include "answer.h"

#include <algorithm>

namespace launcher {
namespace {

constexpr long kPartial = 206;
constexpr long kNotSatisfiable = 416;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool sameValidator(const Answer& answer, const std::string& validator) {
  return answer.validator().empty() || answer.validator() == validator;
}

// A 206 of one range, that of `first`..`last` of `total` bytes.
bool isRange(const Answer& answer, std::uint64_t first, std::uint64_t last,
             std::uint64_t total) {
  return answer.hasContentRange && !answer.multipart && answer.first == first &&
         answer.last == last && answer.total == total;
}

}  // namespace

Reply judgeAnswer(const Asked& asked, const Answer& answer) {
  if (!isSuccess(answer.status)) {
    if (asked.kind != Asked::Kind::kRanges || answer.status != kNotSatisfiable)
      return Reply::kFailed;
    // Another length, or another validator: not the archive planned for.
    return sameValidator(answer, asked.validator) &&
                   (!answer.hasUnsatisfiedRange || answer.total == asked.total)
               ? Reply::kRefused
               : Reply::kOdd;
  }
  switch (asked.kind) {
    case Asked::Kind::kArchive:
      // Whatever is not a 206 is the whole archive, maybe another one than
      // that of the kept bytes.
      if (answer.status != kPartial) return Reply::kWhole;
      // The rest ends at the archive's last byte; `last + 1` as the total
      // may be 0 for an archive of unknown length, which no range matches.
      return answer.hasContentRange && !answer.multipart &&
                     answer.first == asked.first &&
                     answer.last + 1 == asked.total &&
                     answer.total == asked.total &&
                     sameValidator(answer, asked.validator)
                 ? Reply::kAsAsked
                 : Reply::kOdd;
    case Asked::Kind::kEnd:
      if (answer.status != kPartial)
        return answer.hasContentRange ? Reply::kOdd : Reply::kWhole;
      // An archive shorter than the end asked for comes whole.
      return answer.hasContentRange && !answer.multipart &&
                     answer.last + 1 == answer.total &&
                     answer.total - answer.first ==
                         std::min(answer.total, asked.suffix)
                 ? Reply::kAsAsked
                 : Reply::kOdd;
    case Asked::Kind::kPiece:
      if (answer.status != kPartial)
        return answer.hasContentRange ? Reply::kOdd : Reply::kWhole;
      return isRange(answer, asked.first, asked.last, asked.total) &&
                     sameValidator(answer, asked.validator)
                 ? Reply::kAsAsked
                 : Reply::kOdd;
    case Asked::Kind::kRanges:
      if (answer.status != kPartial) {
        if (answer.hasContentRange) return Reply::kOdd;
        return !answer.validator().empty() &&
                       answer.validator() == asked.validator
                   ? Reply::kIgnored
                   : Reply::kWhole;
      }
      if (!sameValidator(answer, asked.validator)) return Reply::kOdd;
      if (answer.multipart) return Reply::kAsAsked;
      return isRange(answer, asked.first, asked.last, asked.total)
                 ? Reply::kFirstOnly
                 : Reply::kOdd;
  }
  return Reply::kOdd;
}

}  // namespace launcher
