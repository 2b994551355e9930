// Committing a staged release: the second phase of an update, which puts
// what staging wrote in place. Every change keeps what it replaces or
// removes until the update has committed, so it can be undone; a journal
// (change.h), written before the first change, lets the next start finish
// or undo a commit that was killed or cut off.
#pragma once

#include <string>

#include "change.h"
#include "status.h"

namespace launcher {

// Beside the record, while a commit runs.
constexpr char kJournalFileName[] = "launcher.journal";

// Makes the changes of `staged` (whose files are on stable storage already):
// writes the journal and puts it on stable storage, makes every change in
// order, puts the new names on stable storage, then writes `recordText` to
// the record at `recordPath` (synced) as the mark of a complete update to
// `version`, and finally removes what was kept aside and the journal.
//
// When a change fails, every change is undone, the client folder is the old
// one again, and the status says what failed ("Failed to write file
// Tarvon client/client.exe: Access is denied"). When even an undo fails, the
// journal stays, for the next start to try again, and the status says so.
Status commitRelease(StagedRelease* staged, const std::string& version,
                     const std::string& recordPath,
                     const std::string& recordText);

// Finishes or undoes a commit that a killed run left, from its journal
// beside the record at `recordPath`: when the record names the journal's
// version the update had committed, and what it kept aside goes; otherwise
// every change is undone. Nothing to do without a journal. Only while
// holding the update lock. On failure the journal stays.
Status recoverInterruptedUpdate(const std::string& recordPath);

// Whether a journal is there: a commit was cut off.
bool hasJournal(const std::string& recordPath);

// The installed version from the record at `recordPath` (versionFromText).
// False when there is no record that can be read.
bool readRecord(const std::string& recordPath, std::string* version);

}  // namespace launcher
