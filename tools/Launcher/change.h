// What the two phases of an update hand each other. Staging (extract.h)
// writes every changed file under a temporary name and describes, as a list
// of Changes, how to put them in place; committing (commit.h) makes those
// changes, after writing them down in a journal, so that the next start can
// finish or undo a commit that was killed. The journal's encoding is here,
// beside what it encodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace launcher {

// One change that committing a release makes to the client folder. Paths
// are those the launcher uses (below the client folder).
struct Change {
  enum class Kind {
    kMakeFolder,    // made while staging; undone by removing it if empty
    kReplace,       // `temp` moved over `path`; the old file kept as `spare`
    kRemove,        // a file the installed release had and this one lacks
    kRemoveFolder,  // likewise a folder, removed when it is then empty
    kSetBits,       // an unchanged file whose permission bits change
    kCreate,        // written straight under `path` (first install); undone by
                    // removing it
    kAppend,        // bytes added to the end of `path` in place, after its
                    // first `oldLength`; undone by cutting it back to them
  };
  Kind kind = Kind::kMakeFolder;
  std::string path = {};
  // The bits of the launcher's own names (release.h: ownFileName) of the
  // temporary file (kReplace) and of the old file kept aside until the
  // update has committed (kReplace, kRemove): see tempPath(), sparePath().
  std::uint64_t tempBits = 0, spareBits = 0;
  // The temporary file's own name, when it has one (the download).
  std::string tempName = {};
  // Where the spare lies when not beside `path`, with a final "/": a
  // removed file's is kept in the client folder, which stays.
  std::string spareFolder = {};
  unsigned oldMode = 0, newMode = 0;  // kSetBits
  std::uint64_t oldLength = 0;        // kAppend
  bool spareMade = false;             // committing kept the old file aside
  // kReplace: whether a file (or a link) was at `path` when the journal was
  // written, to be kept aside and put back. Only where none was does
  // undoing remove what is there: with the spare and the temporary file
  // gone, the file at `path` may be the old one that an undo cut off before
  // its end has put back already. A journal of the first version did not
  // say, and reads as true: nothing is removed on a guess.
  bool replacesFile = true;
};
std::string tempPath(const Change& change);
std::string sparePath(const Change& change);

// What staging leaves: every file that must change written in full under a
// temporary name beside its target (finished, for the update to sync), and
// the changes that put them in place, in the order they are to be made.
// Until keep() is called, the temporary files and the folders made for them
// are removed again when the object goes.
class StagedRelease {
 public:
  StagedRelease() = default;
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;
  ~StagedRelease();

  // Adds a finished file of a fixed name (not one of the launcher's own
  // temporary names) to be moved over its target as the last change.
  void addReplacement(const std::string& temp, const std::string& target);
  // The files written (temporary ones, those of kCreate, and those
  // appended to), for syncFiles.
  std::vector<std::string> tempPaths() const;
  // From now on the changes are the caller's (a journal names them).
  void keep();

  std::vector<Change> changes;

 private:
  bool kept_ = false;
};

// The journal of a commit of `version`: a header line, the version, then
// one line per change, in order, of its kind and what undoing it needs.
// Paths may hold any byte; each is written as one word.
std::string encodeJournal(const std::string& version,
                          const std::vector<Change>& changes);

// Reads a journal that encodeJournal wrote, or one of the first version
// (which an older launcher, cut off, may have left), appending its changes
// to *changes. Each has spareMade set: whatever the killed run did, its
// spares are looked for. Fails with "the journal is damaged" on anything
// else.
Status decodeJournal(const std::string& text, std::string* version,
                     std::vector<Change>* changes);

}  // namespace launcher
