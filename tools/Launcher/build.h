// What the build of a launcher program sets: its version, the release keys
// built in, and whether it is a test build. Defined in build.cpp, which
// each launcher program links on its own (launcher_build), so that the
// tests can build launchers of another version or with other keys.
#pragma once

namespace launcher {

// The launcher's own version (LAUNCHER_BUILD_VERSION): printable ASCII
// without blanks.
extern const char kLauncherBuildVersion[];

// The release keys built in (LAUNCHER_RELEASE_KEYS), as parseTrustedKeys
// (signature.h) reads them; empty for none.
extern const char kBuiltInReleaseKeys[];

// A test build (LAUNCHER_TEST_OVERRIDES): the environment may replace
// settings that a player's launcher takes from its build only.
extern const bool kTestBuild;

}  // namespace launcher
