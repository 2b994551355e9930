// Publish: makes the release that launchers download from a client folder,
// as "client.zip" and "version.txt" in the folder the update server serves.

#include <iostream>
#include <string>
#include <vector>

#include "platform.h"
#include "publish.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args =
      launcher::commandLineArguments(argc, argv);
  if (args.size() != 3) {
    std::cerr << "Usage: Publish <client folder> <version> <output folder>"
              << std::endl;
    return 2;
  }
  launcher::Status status = launcher::publishRelease(
      args[0], args[1], args[2], std::cout, std::cerr);
  if (!status.ok()) {
    std::cerr << status.text() << std::endl;
    return 1;
  }
  return 0;
}
