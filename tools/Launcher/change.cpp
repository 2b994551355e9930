/*
 * Turns a list of changes into the journal's text and back, and clears away a staged release that
 * was not kept. encodeJournal writes a header line, the version, then one line per change with its
 * fields parted by blanks; decodeJournal reads the same layout, so the two must be changed
 * together. Encoded fields hold no blanks or line ends, which is what lets the reader split lines
 * into words. tempPath and sparePath derive file names from a change's fields, so a decoded change
 * leads to the same files as the one written.
 */
#include "change.h"

#include <sstream>

#include "files.h"
#include "platform.h"
#include "release.h"

namespace launcher {
namespace {

// The second version says, of each replacement, whether a file was there.
constexpr char kJournalHeader[] = "launcher-journal-v2";
// Still read, so that a journal in the older layout can be decoded; encodeJournal writes the
// second version.
constexpr char kFirstJournalHeader[] = "launcher-journal-v1";

// A journal names paths that may hold any byte; blanks, line ends, control
// bytes and "%" are written as %XX.
std::string encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // "a b%" becomes "a%20b%25". Bytes above 0x7F pass unchanged, so UTF-8 names stay readable.
    if (byte <= 0x20 || byte == 0x7F || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  // An empty field would vanish between two blanks, and the reader would take the next field in
  // its place.
  return out.empty() ? "%" : out;  // "%" alone: the empty text
}

// Takes upper case digits alone, as encode writes them; -1 for anything else.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode(const std::string& text, std::string* out) {
  out->clear();
  if (text == "%") return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // Both digits must be there: in "%41" at i = 0, 2 is less than the size 3, and the byte is 4 *
    // 16 + 1 = 65, "A". "%4" is refused.
    if (i + 2 >= text.size()) return false;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// These words are part of the journal's format: decodeChange compares against the same ones, so a
// changed word makes existing journals unreadable.
const char* kindWord(Change::Kind kind) {
  switch (kind) {
    case Change::Kind::kMakeFolder:
      return "made";
    case Change::Kind::kReplace:
      return "replace";
    case Change::Kind::kRemove:
      return "remove";
    case Change::Kind::kRemoveFolder:
      return "rmdir";
    case Change::Kind::kSetBits:
      return "bits";
    case Change::Kind::kCreate:
      return "create";
    case Change::Kind::kAppend:
      return "append";
  }
  return "";
}

// One line of encodeJournal's, or of the first version's when `first`.
bool decodeChange(const std::string& line, bool first, Change* change) {
  std::istringstream words(line);
  std::string kind, path;
  if (!(words >> kind >> path) || !decode(path, &change->path)) return false;
  // Whatever the run did before it was cut off, its spares are looked for.
  change->spareMade = true;
  // Name bits and lengths are in hex, matching std::hex in encodeJournal.
  words >> std::hex;
  if (kind == "made") {
    change->kind = Change::Kind::kMakeFolder;
  } else if (kind == "replace" || kind == "remove") {
    change->kind =
        kind == "replace" ? Change::Kind::kReplace : Change::Kind::kRemove;
    if (change->kind == Change::Kind::kReplace && !(words >> change->tempBits))
      return false;
    std::string spareFolder;
    if (!(words >> change->spareBits >> spareFolder) ||
        !decode(spareFolder, &change->spareFolder))
      return false;
    std::string tempName, found;
    if (change->kind == Change::Kind::kReplace &&
        (!(words >> tempName) || !decode(tempName, &change->tempName)))
      return false;
    // The first version ends at the temp name, so for it replacesFile keeps its default.
    if (change->kind == Change::Kind::kReplace && !first) {
      if (!(words >> found) || (found != "file" && found != "none"))
        return false;
      change->replacesFile = found == "file";
    }
  } else if (kind == "create") {
    change->kind = Change::Kind::kCreate;
  } else if (kind == "append") {
    change->kind = Change::Kind::kAppend;
    if (!(words >> change->oldLength)) return false;
  } else if (kind == "rmdir") {
    change->kind = Change::Kind::kRemoveFolder;
  } else if (kind == "bits") {
    change->kind = Change::Kind::kSetBits;
    // Modes are in octal, as encodeJournal writes them: "644" is read as 0644.
    if (!(words >> std::oct >> change->oldMode >> change->newMode))
      return false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// A name given outright wins over one built from the bits; the built one lies in the target's own
// folder.
std::string tempPath(const Change& change) {
  if (!change.tempName.empty()) return change.tempName;
  return folderOf(change.path) + ownFileName(change.tempBits, "tmp");
}

std::string sparePath(const Change& change) {
  return (change.spareFolder.empty() ? folderOf(change.path)
                                     : change.spareFolder) +
         ownFileName(change.spareBits, "old");
}

// Undoes what staging put on disk, unless keep() was called. Removals, mode changes and appends
// are passed over here. Failures are dropped, as a destructor has no way to report them.
StagedRelease::~StagedRelease() {
  if (kept_) return;
  // Written files first, then the folders made for them, deepest first.
  for (const Change& change : changes)
    if (change.kind == Change::Kind::kReplace)
      (void)removeFile(tempPath(change));
    else if (change.kind == Change::Kind::kCreate)
      (void)removeFile(change.path);
  // Walked backwards so that "a/b" goes before "a" when "a" was recorded first; a folder that
  // still holds another cannot be removed as empty.
  for (auto change = changes.rbegin(); change != changes.rend(); ++change)
    if (change->kind == Change::Kind::kMakeFolder)
      (void)removeEmptyDirectory(change->path);
}

void StagedRelease::addReplacement(const std::string& temp,
                                   const std::string& target) {
  // As tempName is set below, tempPath returns that name and does not build one from bits.
  Change change{Change::Kind::kReplace, target, 0, ownNameBits()};
  change.tempName = temp;
  changes.push_back(change);
}

// The files that hold new content, whatever kind of change brings them. They are to reach the disk
// before the commit: tests/unpack.h hands them to syncFiles ahead of commitRelease.
std::vector<std::string> StagedRelease::tempPaths() const {
  std::vector<std::string> paths;
  for (const Change& change : changes)
    if (change.kind == Change::Kind::kReplace)
      paths.push_back(tempPath(change));
    else if (change.kind == Change::Kind::kCreate ||
             change.kind == Change::Kind::kAppend)
      paths.push_back(change.path);
  return paths;
}

void StagedRelease::keep() { kept_ = true; }

std::string encodeJournal(const std::string& version,
                          const std::vector<Change>& changes) {
  std::ostringstream text;
  text << kJournalHeader << "\n" << encode(version) << "\n";
  for (const Change& change : changes) {
    // The order of the fields from here on is the order in which decodeChange reads them. std::hex
    // holds for the bits and the old length, so an append after 4096 bytes ends in "1000".
    text << kindWord(change.kind) << " " << encode(change.path) << std::hex;
    if (change.kind == Change::Kind::kReplace) text << " " << change.tempBits;
    if (change.kind == Change::Kind::kReplace ||
        change.kind == Change::Kind::kRemove)
      text << " " << change.spareBits << " " << encode(change.spareFolder);
    if (change.kind == Change::Kind::kReplace)
      text << " " << encode(change.tempName) << " "
           << (change.replacesFile ? "file" : "none");
    // std::oct replaces the hex set above for the two modes, and std::dec at the end of the line
    // resets the stream.
    if (change.kind == Change::Kind::kSetBits)
      text << " " << std::oct << change.oldMode << " " << change.newMode;
    if (change.kind == Change::Kind::kAppend) text << " " << change.oldLength;
    text << std::dec;
    text << "\n";
  }
  return text.str();
}

Status decodeJournal(const std::string& text, std::string* version,
                     std::vector<Change>* changes) {
  // Any line that cannot be read fails the whole journal, an empty one included. Changes decoded
  // before it are already in *changes by then, so the caller must go by the status.
  const Status malformed = Status::failed("the journal is damaged");
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) ||
      (line != kJournalHeader && line != kFirstJournalHeader))
    return malformed;
  const bool first = line == kFirstJournalHeader;
  if (!std::getline(lines, line) || !decode(line, version)) return malformed;
  while (std::getline(lines, line)) {
    Change change;
    if (!decodeChange(line, first, &change)) return malformed;
    // Added to whatever *changes held before; it is not cleared here.
    changes->push_back(change);
  }
  return Status();
}

}  // namespace launcher
