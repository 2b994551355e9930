// The release format: what Publish writes and the launcher reads. The
// names of the files, the version rules, which entry names a release may
// hold, and how permission bits are recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"
#include "workingfolder.h"

namespace launcher {

// The reserved top folder of a release archive that carries launchers: each
// is the entry "launcher/<platform>/<file name>", after every entry of the
// client, in the central directory and in the bytes Publish writes with it;
// the segment tables (segments.h: kSegmentTablesName) come after them all.
// Launchers take the archive's top folder to be that of its first entry, so
// older ones skip these; none unpacks it into the client folder.
constexpr char kLauncherFolderName[] = "launcher";
// The stored entry of a release that lists its mirrors, in the text form of
// the launcher's LAUNCHER_UPDATE_BASE_URL: from the commit of a signed
// release that carries it, those the launcher asks (docs/server.md).
constexpr char kMirrorsEntryName[] = "launcher/mirrors";

// The most mirrors a list names.
constexpr std::size_t kMostMirrors = 4;

// Reads a list of mirrors, the update server's addresses in order of
// preference: addresses separated by blanks (spaces, tabs, line ends), each
// an http:// or https:// address, given a "/" at its end when it has none.
// Refused, with the reason, when it names none, more than kMostMirrors, or
// one that is not such an address.
Status parseMirrors(const std::string& text, std::vector<std::string>* bases);

// The list in the form parseMirrors reads: the addresses, one blank apart.
std::string mirrorsText(const std::vector<std::string>& bases);
// How many of a launcher's first bytes launcherPlatform is given: the
// headers that tell its format lie well within them.
constexpr std::size_t kLauncherHeadSize = 4096;

// A version text is one short line; anything longer is not one.
constexpr std::size_t kMaxVersionTextBytes = 4096;
// Publish's own limit, well within the launcher's.
constexpr std::size_t kMaxReleaseVersionBytes = 128;

// The version in a version text: a leading UTF-8 byte order mark dropped,
// then leading and trailing white space (blank, tab, line feed, vertical
// tab, form feed, carriage return) removed.
std::string versionFromText(std::string_view text);

// Whether `version` can be an update's version: refused when it is empty or
// holds a control byte.
Status checkVersion(const std::string& version);

// Whether Publish may release `version`: what checkVersion takes, and also
// at most kMaxReleaseVersionBytes of UTF-8 without white space, "/" or "\".
// The text says why not, for the operator.
Status checkReleaseVersion(const std::string& version);

bool isUtf8(std::string_view text);

// Whether one name of a file or folder (no separators) may stand in a
// release. Publish refuses a folder that holds any other; the launcher skips
// entries with any other as unsafe, on every system: a name that is not
// UTF-8, "..", one that holds "\" (a separator on Windows) or ":" (a drive
// or a stream on Windows), the names Windows refuses or changes (one that
// holds <>"|?* or a control character, ends in a dot or a blank, or is a
// device name such as CON or nul.txt), and the names the launcher gives its
// own files. So a release installs alike on every system.
Status checkReleaseName(std::string_view name);

// Where the entries of an archive go. Every entry lies below one top folder,
// whatever its name but kLauncherFolderName: that of the first entry that
// lies in one. Feed it the entries in archive order.
class TopFolder {
 public:
  enum class Place {
    kInside,   // *rest is the part below the top folder ("" for itself)
    kOutside,  // not below the top folder: skipped
    kUnsafe,   // below it, but a part of its name may not stand in a release
    // In kLauncherFolderName: the launchers the release carries, never the
    // client's files, and never the top folder.
    kLaunchers,
  };
  Place place(const std::string& entryName, std::string* rest);

 private:
  std::string name_;
};

// The names the launcher and Publish give the files they write beside
// another before moving them into place ("tmp"), and the old files they keep
// until an update has committed ("old"): "~launcher-<16 hex digits>.<kind>".
// A fixed length whatever the target's name; checkReleaseName refuses names
// of that form, so no release file can be taken for one.
std::string ownFileName(std::uint64_t bits, const char* kind);
// Whether `name` is one of those; with a kind, of that kind only. Any text
// may follow the kind when `prefixOnly` is set (libzip's temporary files are
// named after Publish's).
bool isOwnFileName(std::string_view name, const char* kind = nullptr,
                   bool prefixOnly = false);

// Permission bits as an archive records them: the Unix file type and bits
// in the upper half of the external attributes of a ZIP_OPSYS_UNIX entry.
// Windows has no execute bit to read, so files named *.exe are recorded
// runnable by whoever may read them, wherever the archive is made.
std::uint32_t recordedAttributes(const std::string& name, bool isFolder,
                                 unsigned mode);
// The bits to give the file that an entry unpacks to: false when there are
// none (not recorded on Unix, or not a regular file: a link entry, unpacked
// as a file holding its text, must not come out writable and runnable by
// everyone).
bool permissionsFromAttributes(std::uint8_t host, std::uint32_t attributes,
                               unsigned* mode);

// The platform a launcher program is built for, told by its format from
// `head`, the file's first kLauncherHeadSize bytes (or all of it when it is
// shorter): "windows" for a PE file ("MZ", then "PE\0\0" at the offset in
// bytes 0x3C to 0x3F, little-endian, within `head`), "linux" for an ELF
// file (0x7F "ELF"). Refused for anything else, with a text that says what
// the file is not, to follow its name ("is not a Windows program ...").
Status launcherPlatform(std::string_view head, std::string* platform);

// `text` with every control byte (below 0x20, and 0x7F) written as \xNN, for
// a console: an archive's names cannot move the cursor or change colours.
std::string printable(std::string_view text);

}  // namespace launcher
