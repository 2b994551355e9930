// The settings of one launcher program's build, in a file of their own (see
// build.h).
#include "build.h"

#ifndef LAUNCHER_BUILD_VERSION
#define LAUNCHER_BUILD_VERSION "0.0.0"
#endif
#ifndef LAUNCHER_BUILT_IN_RELEASE_KEYS
#define LAUNCHER_BUILT_IN_RELEASE_KEYS ""
#endif
#ifndef LAUNCHER_TEST_OVERRIDES
#define LAUNCHER_TEST_OVERRIDES 0
#endif

namespace launcher {

const char kLauncherBuildVersion[] = LAUNCHER_BUILD_VERSION;
const char kBuiltInReleaseKeys[] = LAUNCHER_BUILT_IN_RELEASE_KEYS;
const bool kTestBuild = LAUNCHER_TEST_OVERRIDES != 0;

}  // namespace launcher
