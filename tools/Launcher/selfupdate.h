// The launcher's update of itself. A release may carry launchers, one per
// platform, under the reserved top folder "launcher/<platform>/" of its
// archive (release.h: kLauncherFolderName), covered by its signature. Once
// the release is installed, the launcher for this platform, when it is
// another than the running one, is written beside it, run in its self-test
// mode, and put in place only when that passes; the running launcher goes on
// as always, and the new one runs from the next start.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "signature.h"
#include "workingfolder.h"

namespace launcher {

// kSelfUpdateRecordName (workingfolder.h) holds the release, and the
// running launcher's file (its size and time), for which the question was
// settled, so that a start after it costs nothing.

// The longest a new launcher's self-test may take.
constexpr int kSelfTestSeconds = 5;

// Puts the launcher that the installed release's archive (`archivePath`,
// of release `version`) carries for this platform in place of the running
// one, when it differs from it (by size and CRC-32), the release is signed
// by one of `trustedKeys` (checked again unless `verifiedNow`: this run
// installed it and checked its signature), the new launcher passes its
// self-test and trusts that key too. Says in one line what it did, or why
// not; a lasting reason not to is said once per release, while a file that
// another program held (a virus scanner) is tried again at the next start.
// Never fails the run: the client starts whatever happens here.
void updateLauncher(const std::string& archivePath, const std::string& version,
                    const std::vector<PublicKey>& trustedKeys, bool verifiedNow,
                    std::ostream& out);

// Whether updateLauncher has anything to ask for release `version`: not
// when it settled the question for it and the very file that runs now,
// which costs a start nothing more than reading the record.
bool launcherToCheck(const std::string& version);

// Removes what an earlier launcher update left beside the launcher's file,
// where that is not the working folder (whose leftovers go with the
// update's): the old launcher moved aside (Windows), a new one that a
// killed run did not finish. A file still running stays. Only while
// holding the update lock; what cannot be removed is listed in *failed.
void removeLauncherLeftovers(std::vector<std::string>* failed);

}  // namespace launcher
