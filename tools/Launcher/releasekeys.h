// The release keys a launcher trusts. A player's launcher takes them from
// its build only: anything that can set a variable of the player's
// environment could otherwise turn the signature check off.
#pragma once

#include <vector>

#include "signature.h"
#include "status.h"

namespace launcher {

// Read by a test build only (build.h: kTestBuild).
constexpr char kReleaseKeysVariable[] = "LAUNCHER_RELEASE_KEYS";

// What a test build that takes its keys from the environment says on
// standard error, once a run, so that none ships by mistake.
constexpr char kTestBuildKeysNote[] =
    "Test build: the release keys come from the environment";

// The keys whose signed releases the launcher installs: those built in
// (parseTrustedKeys' form); in a test build, kReleaseKeysVariable instead
// when it is set and not empty. No keys: every release is installed, signed
// or not. Refused when a key is malformed.
Status trustedReleaseKeys(std::vector<PublicKey>* keys);

// Whether trustedReleaseKeys takes them from the environment.
bool releaseKeysFromEnvironment();

}  // namespace launcher
