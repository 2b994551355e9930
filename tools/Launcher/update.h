// An update of the client in the working folder: checking the update server
// for a newer release and, when there is one, downloading it, checking its
// signature, staging it (extract.h) and committing it (commit.h). What it
// does is told on `out`, line by line, as the player sees it.
#pragma once

#include <ostream>
#include <string>

namespace launcher {

// Finishes or undoes a commit that a killed run left, before the installed
// version is even read, so that the client that starts is wholly one
// release. Left to a launcher that holds the update lock, which is
// updating and sees to it. A failure is told on `out`.
void recoverKilledCommit(std::ostream& out);

// Checks for a release newer than `localVersion` (the record's; "" for none)
// and updates to it. Whatever fails is told on `out` and leaves the
// installed release as it was, for the next start to try again: the client
// starts either way, so nothing is returned.
void update(const std::string& localVersion, std::ostream& out);

}  // namespace launcher
