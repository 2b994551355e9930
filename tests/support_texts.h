// The launcher's console texts that tests in several files compare its
// output with, byte for byte: a change to one of them is a change the
// players see, made here once.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The last line of an update that failed and left the client as it was.
inline const std::string kIncomplete =
    "Update incomplete; it will be tried again at the next start.\n";

// The extraction's progress line, for the tests of the extraction itself
// (`using namespace testing_support::extraction`): short names keep their
// tables of cases readable.
namespace extraction {

// The line redrawn at each of `figures`, without its end:
// "\rExtracting files: 25%" for 25.
inline std::string progress(const std::vector<int>& figures) {
  std::string text;
  for (int figure : figures)
    text += "\rExtracting files: " + std::to_string(figure) + "%";
  return text;
}

// The line at its end.
inline const std::string kDone = "\rExtracting files: 100%\n";

// The whole line of a staging of `entries` entries: each one's figure, its
// share of them rounded, then the end.
inline std::string progressOf(int entries) {
  std::vector<int> figures;
  for (int i = 0; i < entries; ++i)
    figures.push_back((200 * i + entries) / (2 * entries));
  return progress(figures) + kDone;
}

}  // namespace extraction

// A first update of LauncherTest's release (four entries) to 1.4, after the
// line about the local client.
inline const std::string kInstallOutput =
    "Latest client version: 1.4\n"
    "Downloading newer client . . .\n"
    "\rDownloading client: 100%\n"
    "\rExtracting files: 0%\rExtracting files: 25%\rExtracting files: 50%"
    "\rExtracting files: 75%\rExtracting files: 100%\n";

}  // namespace testing_support
