// The launcher's self-test: what a launcher that is about to replace
// another is run in first (platform.h: runSelfTest), to show that it starts
// and loads all it needs on this machine, and which release keys it trusts.
#pragma once

#include <string>
#include <vector>

#include "signature.h"

namespace launcher {

// Set to "1", it makes the launcher run its self-test and nothing else. An
// environment variable rather than an argument, so that no argument meant
// for the client is ever taken for it.
constexpr char kSelfTestVariable[] = "LAUNCHER_SELF_TEST";

// The self-test's line, without its line end: "Launcher <version> keys
// <id>,<id>" with the ids of `keys` (PublicKey::id()) in their order, or
// "Launcher <version> keys none" for no keys.
std::string selfTestLine(const std::string& version,
                         const std::vector<PublicKey>& keys);

// Reads a self-test's output back: exactly one line of selfTestLine's form,
// ended by "\n" or "\r\n", with a version without blanks or control
// characters and each key id 16 lowercase hex digits. False for anything
// else; *version and *keyIds are then unchanged.
bool parseSelfTestLine(const std::string& out, std::string* version,
                       std::vector<std::string>* keyIds);

// The exit status of a self-test that failed.
constexpr int kSelfTestFailed = 3;

// The self-test itself, when kSelfTestVariable is "1": initialises libcurl
// (its global state and a multi handle), libsodium, libzip and libdeflate,
// reads the trusted release keys (releasekeys.h: trustedReleaseKeys), prints
// selfTestLine to standard output and returns 0. Nothing on disk or on the
// network is touched and no argument is looked at. When something cannot
// be loaded it prints "Launcher <version> self-test failed: <reason>" and
// returns kSelfTestFailed; so it does when its line cannot be written.
int runSelfTestMode();

}  // namespace launcher
