// The launchers a release carries: launcher programs, one for each platform
// at most, each the entry "launcher/<platform>/<its file name>" (release.h:
// kLauncherFolderName, launcherPlatform) after every entry of the client,
// from which launchers update themselves.
#pragma once

#include <string>
#include <vector>

#include "content.h"
#include "status.h"

namespace launcher {

// The launchers at `paths` into release->launchers in the order of their
// platforms' names, each recorded runnable whatever its bits say. Refused,
// naming the file, for one that is not a file, whose name checkReleaseName
// refuses or that is neither a Windows nor a Linux program, and for two of
// one platform; fails with the OS's text for one that cannot be read.
Status collectLaunchers(const std::vector<std::string>& paths,
                        Release* release);

}  // namespace launcher
