// The result of an operation that can fail: nothing when it worked, or a kind
// of failure and its text. Each layer adds what it was doing and where once,
// with within(); the top level prints text() as it stands.
#pragma once

#include <string>
#include <utility>

namespace launcher {

class [[nodiscard]] Status {
 public:
  enum class Kind {
    kOk,
    kFailed,   // anything without a kind of its own
    kBusy,     // held by another process; may pass
    kExists,   // something is already there
    kRefused,  // input that is not acceptable, whatever is tried again
  };

  Status() = default;
  static Status failed(std::string text) {
    return Status(Kind::kFailed, std::move(text));
  }
  static Status busy(std::string text) {
    return Status(Kind::kBusy, std::move(text));
  }
  static Status exists(std::string text) {
    return Status(Kind::kExists, std::move(text));
  }
  static Status refused(std::string text) {
    return Status(Kind::kRefused, std::move(text));
  }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The same failure, its text led by `context` and ": ". An ok status stays
  // ok.
  Status within(const std::string& context) const {
    if (ok()) return *this;
    return Status(kind_, context + ": " + text_);
  }
  // The same failure, with one more line of text after its own.
  Status followedBy(const std::string& line) const {
    if (ok()) return *this;
    return Status(kind_, text_ + "\n" + line);
  }

 private:
  Status(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::kOk;
  std::string text_;
};

}  // namespace launcher
