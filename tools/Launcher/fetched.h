// How a fetch of bytes of the archive ended: the one outcome of the fetch
// of ranges (rangefetch.h) and of the update by ranges (rangedupdate.h).
#pragma once

#include <string>
#include <utility>

#include "status.h"

namespace launcher {

// Done; or the plan ends (the archive changed on the server, or an answer
// that was not asked for: the archive then comes in one plain download);
// or failed, either in the transfer (after its tries: libcurl's reason or
// the server's status) or in delivering the bytes (a write that failed:
// the writer's own status, which names its file), as Decoded tells a bad
// stream from a failed sink.
class [[nodiscard]] Fetched {
 public:
  enum class Kind { kDone, kPlanEnds, kTransferFailed, kDeliveryFailed };

  Fetched() = default;  // done
  static Fetched planEnds() { return Fetched(Kind::kPlanEnds, Status()); }
  static Fetched transferFailed(Status status) {
    return Fetched(Kind::kTransferFailed, std::move(status));
  }
  static Fetched deliveryFailed(Status status) {
    return Fetched(Kind::kDeliveryFailed, std::move(status));
  }

  Kind kind() const { return kind_; }
  bool done() const { return kind_ == Kind::kDone; }
  bool failed() const {
    return kind_ == Kind::kTransferFailed || kind_ == Kind::kDeliveryFailed;
  }
  // The failure as it came; ok when it did not fail.
  const Status& failure() const { return status_; }
  // The failure: a transfer's within `transferContext` ("Failed to download
  // <url>"), a delivery's as it came; ok when it did not fail.
  Status status(const std::string& transferContext) const {
    return kind_ == Kind::kTransferFailed ? status_.within(transferContext)
                                          : status_;
  }

 private:
  Fetched(Kind kind, Status status) : kind_(kind), status_(std::move(status)) {}

  Kind kind_ = Kind::kDone;
  Status status_;
};

}  // namespace launcher
