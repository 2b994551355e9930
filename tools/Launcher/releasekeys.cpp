/*
 * Picks one text of keys, the build's own or, in a test build, a non-empty environment variable's,
 * and parses only that; the two are never merged.
 */
#include "releasekeys.h"

#include <string>

#include "build.h"
#include "platform.h"

namespace launcher {

bool releaseKeysFromEnvironment() {
  return kTestBuild && !environmentVariable(kReleaseKeysVariable).empty();
}

Status trustedReleaseKeys(std::vector<PublicKey>* keys) {
  const std::string text = releaseKeysFromEnvironment()
                               ? environmentVariable(kReleaseKeysVariable)
                               : std::string(kBuiltInReleaseKeys);
  return parseTrustedKeys(text, keys);
}

}  // namespace launcher
