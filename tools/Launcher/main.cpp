// The launcher: updates the client when the update server has a newer one,
// and starts it with the launcher's own arguments.

#include <iostream>
#include <string>
#include <vector>

#include "commit.h"
#include "platform.h"
#include "release.h"
#include "releasekeys.h"
#include "selftest.h"
#include "update.h"

namespace {

using namespace launcher;

// Starts the client in its folder with the launcher's arguments, without
// waiting for it.
bool startClient(const std::vector<std::string>& args) {
  const std::string program =
      std::string(kClientFolderName) + "/" + kClientProgramName;
  std::string cwd;
  Status status = currentDirectory(&cwd);
  // Nothing installed: the OS's reason would name some other cause.
  FileInfo info;
  if (status.ok() && fileInfo(program, &info).ok() &&
      info.kind == FileKind::kMissing)
    status = Status::failed(program + " is not there");
  if (status.ok())
    status =
        startDetached(cwd + "/" + program, args, cwd + "/" + kClientFolderName)
            .within(program);
  if (!status.ok())
    std::cout << "Failed to start client: " << status.text() << std::endl;
  return status.ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (releaseKeysFromEnvironment())
    std::cerr << kTestBuildKeysNote << std::endl;
  // Before anything that reads the arguments or touches a file.
  if (environmentVariable(kSelfTestVariable) == "1") return runSelfTestMode();
  Utf8Console console;
  const std::vector<std::string> args = commandLineArguments(argc, argv);
  recoverKilledCommit(std::cout);
  std::string localVersion;
  if (readRecord(kVersionFileName, &localVersion))
    std::cout << " Local client version: " << printable(localVersion)
              << std::endl;
  else
    std::cout << "No local client found" << std::endl;
  update(localVersion, std::cout);
  return startClient(args) ? 0 : 1;
}
