/*
 * Holds the rules a release must meet, as functions over version texts, entry names, permission
 * bits, program formats and mirror lists. An entry name goes through TopFolder::place, which
 * splits off the top folder and puts the remaining parts through checkReleaseName; that in turn
 * rests on isUtf8, isDeviceName and isOwnFileName. TopFolder is the one type with state, the top
 * folder's name, so its answers depend on the order of the entries. The other functions work from
 * their arguments alone.
 */
#include "release.h"

#include <cctype>
#include <sstream>

#include "coding.h"

namespace launcher {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kOwnPrefix = "~launcher-";
constexpr std::size_t kOwnDigits = 16;
// ZIP_OPSYS_UNIX: the system that made an entry, in its "version made by".
constexpr std::uint8_t kUnixHost = 3;
// File types in the upper half of Unix external attributes (S_IFMT).
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kUnixRegularFile = 0100000;
constexpr unsigned kReadBits = 0444;

// The two program formats a launcher comes in.
constexpr std::string_view kElfMagic = "\177ELF";
constexpr std::string_view kMzMagic = "MZ";
// The length is given because the signature ends in two zero bytes: built from the bare literal,
// the view would stop after "PE" and match more files.
constexpr std::string_view kPeSignature("PE\0\0", 4);
// Where an MZ header keeps the offset of the PE signature (e_lfanew).
constexpr std::size_t kPeOffsetAt = 0x3C;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Besides "\\", ":" and the control characters.
constexpr std::string_view kRefusedByWindows = "<>\"|?*";

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether Windows takes `name` for a device: CON, PRN, AUX, NUL, COM1 to
// COM9 or LPT1 to LPT9 (the digits 1, 2 and 3 also as superscripts), in any
// case, alone or before a dot, blanks between them ignored.
bool isDeviceName(std::string_view name) {
  // Only the part before the first dot counts: "con .tar.gz" gives "con ", then "con" without the
  // blank, then "CON". Without a dot, find gives npos and substr takes the whole name.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = asciiUpper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
    return true;
  if (stem.size() < 4) return false;
  const std::string_view port = std::string_view(stem).substr(0, 3);
  if (port != "COM" && port != "LPT") return false;
  // What follows the port name must be one ASCII digit or one superscript, which takes two bytes
  // in UTF-8: "COM10" leaves "10" and is no device. The size test above keeps this from being
  // empty.
  const std::string_view digit = std::string_view(stem).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
         digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string versionFromText(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(kWhiteSpace);
  return std::string(text.substr(first, last - first + 1));
}

Status checkVersion(const std::string& version) {
  if (version.empty()) return Status::refused("the version text is empty");
  for (unsigned char c : version)
    if (isControl(c))
      return Status::refused("the version text holds a control character");
  return Status();
}

Status checkReleaseVersion(const std::string& version) {
  if (version.empty()) return Status::refused("the version is empty");
  if (version.size() > kMaxReleaseVersionBytes)
    return Status::refused("the version is longer than 128 bytes");
  for (char c : version) {
    if (kWhiteSpace.find(c) != std::string_view::npos)
      return Status::refused("the version holds white space");
    if (isControl(static_cast<unsigned char>(c)))
      return Status::refused("the version holds a control character");
    if (c == '/' || c == '\\')
      return Status::refused("the version holds \"/\" or \"\\\"");
  }
  if (!isUtf8(version)) return Status::refused("the version is not UTF-8");
  // What the launcher itself takes, which the rules above are stricter than.
  return checkVersion(version);
}

bool isUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    // least is the smallest code point that needs this length, which exposes overlong forms: C0 AF
    // decodes to 0x2F, below 0x80, and is refused.
    std::uint32_t code, least;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points beyond Unicode.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// The refusals have no subject, so a caller can put the name before them. An empty name passes,
// while "." is refused for its final dot; TopFolder::place passes over both before it asks.
Status checkReleaseName(std::string_view name) {
  if (!isUtf8(name)) return Status::refused("is not UTF-8");
  if (name == "..") return Status::refused("is \"..\"");
  if (name.find_first_of("\\:") != std::string_view::npos)
    return Status::refused("holds \"\\\" or \":\", which the launcher skips");
  for (char c : name)
    if (isControl(static_cast<unsigned char>(c)) ||
        kRefusedByWindows.find(c) != std::string_view::npos)
      return Status::refused(
          "holds one of <>\"|?* or a control character, which Windows "
          "refuses");
  if (!name.empty() && (name.back() == '.' || name.back() == ' '))
    return Status::refused("ends in a dot or a blank, which Windows drops");
  if (isDeviceName(name))
    return Status::refused(
        "is a device name on Windows (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 "
        "to LPT9, with any extension)");
  if (isOwnFileName(name, nullptr, true))
    return Status::refused(
        "has the form of the launcher's own files, which the launcher skips");
  return Status();
}

TopFolder::Place TopFolder::place(const std::string& entryName,
                                  std::string* rest) {
  const size_t slash = entryName.find('/');
  if (slash == std::string::npos) return Place::kOutside;
  const std::string top = entryName.substr(0, slash);
  if (top.empty() || top == "." || top == "..") return Place::kOutside;
  // Must come before name_ is set: an archive that starts with launcher entries would otherwise
  // make theirs the top folder and put the client's files outside.
  if (top == kLauncherFolderName) return Place::kLaunchers;
  // Settled by the first entry that gets here, then kept: after "client/bin/a", which gives
  // "bin/a" in *rest, "other/b" is outside. A name without a slash settles nothing.
  if (name_.empty()) name_ = top;
  if (top != name_) return Place::kOutside;
  *rest = entryName.substr(slash + 1);
  // "top//etc/x" would be "/etc/x" below the client folder.
  if (!rest->empty() && rest->front() == '/') return Place::kUnsafe;
  std::string_view parts = *rest;
  // Checks the parts between slashes one at a time. "data/x/" gives "data", "x" and an empty last
  // part, so a folder's entry is judged like a file's.
  for (;;) {
    const size_t end = parts.find('/');
    const std::string_view part = parts.substr(0, end);
    // Empty and "." parts add nothing to a path.
    if (!part.empty() && part != "." && !checkReleaseName(part).ok())
      return Place::kUnsafe;
    if (end == std::string_view::npos) return Place::kInside;
    parts.remove_prefix(end + 1);
  }
}

std::string ownFileName(std::uint64_t bits, const char* kind) {
  static const char kHex[] = "0123456789abcdef";
  std::string name(kOwnPrefix);
  // Takes the lowest four bits first, so the digits stand in reverse: 0x1A gives "a1" and fourteen
  // zeros. The count of digits is fixed, whatever the value.
  for (std::size_t i = 0; i < kOwnDigits; ++i, bits >>= 4)
    name += kHex[bits & 15];
  return name + "." + kind;
}

bool isOwnFileName(std::string_view name, const char* kind, bool prefixOnly) {
  if (name.substr(0, kOwnPrefix.size()) != kOwnPrefix) return false;
  name.remove_prefix(kOwnPrefix.size());
  if (name.size() < kOwnDigits + 1 || name[kOwnDigits] != '.') return false;
  for (std::size_t i = 0; i < kOwnDigits; ++i)
    if (!isLowerHex(name[i])) return false;
  name.remove_prefix(kOwnDigits + 1);
  if (prefixOnly)
    return !kind || name.substr(0, std::string_view(kind).size()) == kind;
  return kind ? name == kind : name == "tmp" || name == "old";
}

std::uint32_t recordedAttributes(const std::string& name, bool isFolder,
                                 unsigned mode) {
  // Drops the file type and set-user-ID bits that a caller's mode may carry, so they cannot mix
  // with the type chosen below.
  mode &= 0777;
  if (!isFolder && name.size() >= 4) {
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Shifting the read bits by two turns them into execute bits for the same classes: 0644 gains
    // 0444 >> 2 = 0111 and becomes 0755, while 0640 becomes 0750.
    if (suffix == ".exe") mode |= (mode & kReadBits) >> 2;
  }
  const unsigned type = isFolder ? kUnixFolder : kUnixRegularFile;
  return static_cast<std::uint32_t>(type | mode) << 16;
}

bool permissionsFromAttributes(std::uint8_t host, std::uint32_t attributes,
                               unsigned* mode) {
  if (host != kUnixHost) return false;
  const unsigned type = (attributes >> 16) & kUnixTypeMask;
  *mode = (attributes >> 16) & 0777;
  // Type 0 passes, for entries that record bits without a type. *mode may already be set when the
  // answer is false, so only a true answer makes it usable.
  return *mode != 0 && (type == 0 || type == kUnixRegularFile);
}

Status launcherPlatform(std::string_view head, std::string* platform) {
  if (head.substr(0, kElfMagic.size()) == kElfMagic) {
    *platform = "linux";
    return Status();
  }
  if (head.substr(0, kMzMagic.size()) != kMzMagic)
    return Status::refused(
        "is not a Windows program (PE) or a Linux program (ELF)");
  // An MZ file without the PE signature is a DOS program, or not a program.
  if (head.size() >= kPeOffsetAt + 4) {
    const std::uint64_t at = decodeFixed32(head.data() + kPeOffsetAt);
    // Testing at against the size first keeps the subtraction from wrapping when the header points
    // beyond head.
    if (at <= head.size() && head.size() - at >= kPeSignature.size() &&
        head.substr(static_cast<std::size_t>(at), kPeSignature.size()) ==
            kPeSignature) {
      *platform = "windows";
      return Status();
    }
  }
  return Status::refused(
      "is not a Windows program (PE): it starts with \"MZ\" but has no PE "
      "signature where its header points, within its first " +
      std::to_string(kLauncherHeadSize) + " bytes");
}

std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  // An escape byte followed by "[2J" comes out as "\x1B[2J". Bytes from 0x80 up are kept, so UTF-8
  // names stay readable. A backslash is not doubled, so the result cannot be turned back with
  // certainty.
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (isControl(byte)) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix) {
  for (std::size_t i = 0; prefix[i]; ++i)
    if (i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  return true;
}

}  // namespace

Status parseMirrors(const std::string& text, std::vector<std::string>* bases) {
  // Gathered apart and moved into *bases at the end, so a refused list leaves the caller's as it
  // was.
  std::vector<std::string> found;
  std::istringstream words(text);
  for (std::string url; words >> url;) {
    if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://"))
      return Status::refused(
          "the update server address is not an http:// or https:// "
          "address: " +
          printable(url));
    if (url.back() != '/') url += '/';
    found.push_back(url);
  }
  if (found.empty())
    return Status::refused("the update server address is empty");
  if (found.size() > kMostMirrors)
    return Status::refused("the update server address lists more than " +
                           std::to_string(kMostMirrors) +
                           " mirrors: " + printable(text));
  *bases = std::move(found);
  return Status();
}

std::string mirrorsText(const std::vector<std::string>& bases) {
  std::string text;
  for (const std::string& base : bases)
    text += (text.empty() ? "" : " ") + base;
  return text;
}

}  // namespace launcher
