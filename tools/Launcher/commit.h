// Committing a staged release: the second phase of an update, which puts
// what staging wrote in place. Every change keeps what it replaces or
// removes until the update has committed, so it can be undone; a journal
// (change.h), written before the first change, lets the next start finish
// or undo a commit that was killed or cut off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "change.h"
#include "files.h"
#include "status.h"
#include "workingfolder.h"

namespace launcher {

// kReleaseStateFileName (workingfolder.h), beside the record: the highest
// release number installed, kept by a launcher that checks signatures, so
// that it never goes back to an older release. Replaced by the commit of an
// update, with the rest. kJournalFileName is there while a commit runs.

// What the state file holds: the number of the release installed and the
// version it was signed for.
struct InstalledRelease {
  std::uint64_t number = 0;
  std::string version;
};

// The state file's text: "launcher-release-v1", the number in decimal and
// the version, each on a line of its own.
std::string encodeInstalledRelease(const InstalledRelease& installed);
// Reads what encodeInstalledRelease wrote, strictly; false for anything
// else (a damaged file), leaving *installed unchanged.
bool decodeInstalledRelease(std::string_view text, InstalledRelease* installed);

// The state file beside the record at `recordPath`. False when it is
// missing, cannot be read or is damaged: then any release is taken, and its
// commit writes the file anew, so that a damaged file never stops an
// update for good.
bool readInstalledRelease(const std::string& recordPath,
                          InstalledRelease* installed);

// Whether `release` of `version`, signed, may replace `installed`: refused
// with the reason (to follow "Update refused: ") when its number is lower
// ("the release is older than the installed one (release 6, installed
// 7)"), or the same with another version ("release 7 is already installed
// as version 1.4").
Status checkReleaseOrder(const InstalledRelease& installed,
                         std::uint64_t release, const std::string& version);

// Hands `file`, written in full as the new contents of `path`, to
// `staged`: finished, to be synced with the staged files, and moved over
// `path` exactly when the record changes. Fails with the operation, path
// and reason; the file is removed then.
Status stageWrittenFile(TempFile* file, const std::string& path,
                        StagedRelease* staged);

// Writes `bytes` under a temporary name beside `path` (to be synced with
// the staged files) and adds to `staged` the change that moves it over
// `path`, so that it changes exactly when the record does. Fails with the
// operation, path and reason.
Status stageFileContents(const std::string& path, const std::string& bytes,
                         StagedRelease* staged);

// Writes the state file for `installed` under a temporary name beside the
// record at `recordPath` (to be synced with the staged files) and adds to
// `staged` the change that moves it into place, so that it changes exactly
// when the record does. Fails with the operation, path and reason.
Status stageInstalledRelease(const InstalledRelease& installed,
                             const std::string& recordPath,
                             StagedRelease* staged);

// Where a test cuts a commit or a recovery off, as a kill would: after its
// `afterSteps`th step that changes the disk (the journal or the record
// written, a file kept aside, renamed or removed, a folder made or removed,
// bits set, a file cut back; 0: never). `atCut` runs there, when set (a
// test build's launcher ends itself: cutOffFromEnvironment); once it
// returns, the call changes nothing more, cleans nothing up and fails with
// kCutOffText.
struct CutOff {
  int afterSteps = 0;
  void (*atCut)() = nullptr;
};
constexpr char kCutOffText[] = "cut off";

// Read by a test build only (build.h: kTestBuild): the step of its commit,
// or of its recovery of a commit cut off, after which the launcher ends
// itself at once, with kCutOffExitStatus (a SIGKILL's status in a shell).
constexpr char kCutCommitVariable[] = "LAUNCHER_TEST_CUT_COMMIT";
constexpr char kCutRecoveryVariable[] = "LAUNCHER_TEST_CUT_RECOVERY";
constexpr int kCutOffExitStatus = 137;

// The cut that `variable` asks for in a test build; none in a player's
// build, or when it is unset or not a number.
CutOff cutOffFromEnvironment(const char* variable);

// Makes the changes of `staged` (whose files are on stable storage already):
// notes in the journal whether a file is at each path to be replaced,
// writes it and puts it on stable storage, makes every change in order,
// puts the new names on stable storage, then writes `recordText` to the
// record at `recordPath` (synced) as the mark of a complete update to
// `version`, and finally removes what was kept aside and the journal.
//
// When a change fails, every change is undone, the client folder is the old
// one again, and the status says what failed ("Failed to write file
// Tarvon client/client.exe: Access is denied"). When even an undo fails, the
// journal stays, for the next start to try again, and the status says so.
Status commitRelease(StagedRelease* staged, const std::string& version,
                     const std::string& recordPath,
                     const std::string& recordText,
                     const CutOff& cut = CutOff());

// Writes the journal of `changes` to `version` beside the record at
// `recordPath`, on stable storage, before they are made outside a commit
// (an archive appended to in place: appendedarchive.h), so that a run
// killed from then on is undone at the next start as a killed commit is.
// Fails with the operation, the journal's path and the reason.
Status writeJournal(const std::string& recordPath, const std::string& version,
                    const std::vector<Change>& changes);
// Removes the journal beside the record at `recordPath`, once what it names
// is undone. Fails with the operation, the path and the reason.
Status removeJournal(const std::string& recordPath);

// Finishes or undoes a commit that a killed run left, from its journal
// beside the record at `recordPath`: when the record names the journal's
// version the update had committed, and what it kept aside goes; otherwise
// every change is undone. Nothing to do without a journal. Only while
// holding the update lock. On failure the journal stays. A recovery that is
// itself cut off, at any step and any number of times, is finished by the
// next one alike: the tree ends wholly the old release or wholly the new.
Status recoverInterruptedUpdate(const std::string& recordPath,
                                const CutOff& cut = CutOff());

// Whether a journal is there: a commit was cut off.
bool hasJournal(const std::string& recordPath);

// Whether a journal is there that can be read: a commit that its recovery
// could not finish or undo, whose temporary and kept-aside files are still
// needed. (A damaged journal tells nothing of them.)
bool hasReadableJournal(const std::string& recordPath);

// The installed version from the record at `recordPath` (versionFromText).
// False when there is no record that can be read.
bool readRecord(const std::string& recordPath, std::string* version);

}  // namespace launcher
