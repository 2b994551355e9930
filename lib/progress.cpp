/*
 * Turns counts into a percentage and redraws one line with it through show, which skips a figure
 * already drawn; finish resets drawn_, so a later show starts afresh.
 */
#include "progress.h"

namespace launcher {

void ProgressLine::show(const std::string& figure) {
  if (drawn_ && figure == shown_) return;
  shown_ = figure;
  drawn_ = true;
  out_ << "\r" << label_ << ": " << figure << std::flush;
}

void ProgressLine::showShare(std::uint64_t done, std::uint64_t total) {
  // A total of 0 counts as complete, which also keeps it out of the division.
  std::uint64_t share = total == 0 || done >= total ? 100 : done * 100 / total;
  show(std::to_string(share) + "%");
}

void ProgressLine::showRoundedShare(std::uint64_t done, std::uint64_t total) {
  // 100 * done / total + 1/2, rounded down, in integers.
  std::uint64_t share =
      total == 0 || done >= total ? 100 : (200 * done + total) / (2 * total);
  show(std::to_string(share) + "%");
}

void ProgressLine::finish(const std::string& figure) {
  show(figure);
  finish();
}

void ProgressLine::finish() {
  if (drawn_) out_ << std::endl;
  drawn_ = false;
}

}  // namespace launcher
