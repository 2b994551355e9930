// One console line that shows how far a step has got: "\r<label>: <figure>",
// redrawn in place only when its figure changes, ended with a line end.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace launcher {

class ProgressLine {
 public:
  ProgressLine(std::ostream& out, std::string label)
      : out_(out), label_(std::move(label)) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void show(const std::string& figure);
  // "N%" of `done` out of `total`, rounded down; 100 once done reaches it.
  void showShare(std::uint64_t done, std::uint64_t total);
  // The same, rounded to the nearest (a half up): 1 of 3 is "33%", 2 of 3
  // "67%".
  void showRoundedShare(std::uint64_t done, std::uint64_t total);
  // Shows `figure` last, then ends the line.
  void finish(const std::string& figure);
  // Ends the line, if one was drawn.
  void finish();

 private:
  std::ostream& out_;
  const std::string label_;
  std::string shown_;
  bool drawn_ = false;
};

}  // namespace launcher
