// The update server's mirrors: up to kMostMirrors addresses of the same
// release, in order of preference, and what a run has learnt of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "release.h"
#include "status.h"

namespace launcher {

struct Answer;

// The host of an address as written, with its port when it has one:
// "updates.example.com", "127.0.0.1:8123".
std::string hostOf(const std::string& base);

// The mirrors that a run's requests are made to. Callers build their
// addresses on first(); the connection (transfer.h) sends each request to
// the mirror in use instead, and moves on to another when one fails.
//
// Mirrors are the same archive when its length and its last bytes agree
// (the end of central directory record with its comment, where a signed
// release's signature is): each mirror's own validator (ETag or
// Last-Modified) is learnt from its answer to those bytes, and stands for
// the validator that the archive was first learnt under, so that callers
// see one validator whichever mirror answers.
class Mirrors {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The end of the archive compared: the longest end of central directory
  // record there is, its comment included.
  static constexpr std::uint64_t kEndBytes = 22 + 65535;

  explicit Mirrors(std::vector<std::string> bases);

  std::size_t size() const { return bases_.size(); }
  const std::string& first() const { return bases_.front(); }
  const std::string& base(std::size_t mirror) const { return bases_[mirror]; }
  std::size_t current() const { return current_; }

  // `url` on mirror `mirror`: first() at its start replaced by that
  // mirror's address; any other address as it is.
  std::string locate(const std::string& url, std::size_t mirror) const;

  // Whether the run may still use `mirror`: it has not been found to serve
  // another archive.
  bool usable(std::size_t mirror) const { return !left_[mirror]; }
  void leave(std::size_t mirror) { left_[mirror] = true; }

  // The failures of one round through the mirrors: one that failed is not
  // tried again in the round. A try that went well ends the round.
  void failed(std::size_t mirror) { failedInRound_[mirror] = true; }
  void newRound();
  // The next mirror after `from`, in order and round again, that is usable
  // and has not failed in this round; kNone when there is none.
  std::size_t next(std::size_t from) const;
  // The first usable mirror in order; kNone when none is.
  std::size_t firstUsable() const;
  void moveTo(std::size_t mirror) { current_ = mirror; }

  // The archive's end, once a mirror answered a request for it: the
  // address it was asked at (built on first()), the archive's length, and
  // its last min(length, kEndBytes) bytes.
  bool endHeld() const { return !endBytes_.empty(); }
  const std::string& archiveUrl() const { return archiveUrl_; }
  std::uint64_t archiveLength() const { return archiveLength_; }
  const std::string& endBytes() const { return endBytes_; }
  // Takes the end that `mirror` answered with its validator, which other
  // mirrors' validators then stand for.
  void holdEnd(std::size_t mirror, const std::string& url, std::uint64_t length,
               std::string bytes, const std::string& validator);
  // Whether `mirror` was found to hold the archive whose end is held, and
  // learnt its validator.
  bool verified(std::size_t mirror) const { return verified_[mirror]; }
  void verify(std::size_t mirror, const std::string& validator);

  // The If-Range to send to `mirror` for `ifRange`: that mirror's own
  // validator where `ifRange` is the archive's.
  std::string ifRangeFor(std::size_t mirror, const std::string& ifRange) const;
  // Gives `answer` from `mirror` the archive's validator where it carries
  // that mirror's own.
  void translate(std::size_t mirror, Answer* answer) const;

  // Judges an end as a mirror answered it, before it is held: a failure,
  // with its short reason, leaves that mirror for the run. Empty: every
  // end is taken.
  std::function<Status(const std::string& bytes)> checkEnd;
  // Tells the player of a failover, one line without its line end.
  std::function<void(const std::string& line)> tell;

 private:
  std::vector<std::string> bases_;
  std::vector<bool> left_, failedInRound_, verified_;
  std::vector<std::string> validators_;
  std::size_t current_ = 0;
  std::size_t endMirror_ = kNone;
  std::string archiveUrl_, endBytes_;
  std::uint64_t archiveLength_ = 0;
};

class StagedRelease;

// kMirrorsFileName (workingfolder.h), beside the record, holds the list of
// the installed signed release's entry kMirrorsEntryName (release.h), in
// mirrorsText's form. Staged by the commit of a signed release: written
// when the archive at `archivePath` has the entry (stored, as Publish
// writes it) and it reads as a list, removed otherwise, so that the file
// always goes with the release installed. Fails with the operation, path
// and reason when the archive or the file cannot be read or written.
Status stageMirrorList(const std::string& archivePath,
                       const std::string& recordPath, StagedRelease* staged);

// The mirrors a run uses: those of the environment variable
// LAUNCHER_UPDATE_BASE_URL when it is set and not empty; else those that
// the installed signed release listed (storedMirrorsPath, when given and
// the file can be read as a list); else those built in (in a test build,
// build.h, those of LAUNCHER_TEST_BUILT_IN_BASE_URL instead when it is set
// and not empty). Refused, with the reason, when the list chosen cannot be
// read (parseMirrors); a stored list that cannot be read is passed over.
Status updateMirrors(const std::string& storedMirrorsPath,
                     std::vector<std::string>* bases);

}  // namespace launcher
