// The launcher's own version, as its build sets it (LAUNCHER_BUILD_VERSION):
// in a file of its own, so that a build of the launcher may carry another.
#include "selftest.h"

#ifndef LAUNCHER_BUILD_VERSION
#define LAUNCHER_BUILD_VERSION "0.0.0"
#endif

namespace launcher {

const char kLauncherBuildVersion[] = LAUNCHER_BUILD_VERSION;

}  // namespace launcher
