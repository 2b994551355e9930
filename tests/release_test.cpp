#include "release.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(VersionTest, VersionFromText) {
  struct Case {
    std::string text;
    std::string version;
  } cases[] = {
      {"1.4\n", "1.4"},
      {"1.4", "1.4"},      // no line end
      {"1.4\r\n", "1.4"},  // saved on Windows
      {"\xEF\xBB\xBF"
       "1.4\r\n",
       "1.4"},  // saved by an editor, with a BOM
      {" \t\v\f1.4 \t\r\n\n", "1.4"},
      {"release 7\n", "release 7"},  // a blank inside stays
      {"1.4\n2.0\n", "1.4\n2.0"},    // inner line ends stay (refused later)
      {"", ""},
      {" \r\n\t", ""},
      {"\xEF\xBB\xBF", ""},
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},  // a BOM counts only at the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(versionFromText(c.text), c.version);
  }
}

TEST(VersionTest, CheckVersion) {
  struct Case {
    std::string version;
    bool ok;
    std::string err;
  } cases[] = {
      {"1.4", true, ""},
      {"release 7", true, ""},
      {"\xC3\xA9t\xC3\xA9", true, ""},  // UTF-8 is fine
      {"", false, "the version text is empty"},
      {"<html>\n<body>", false, "the version text holds a control character"},
      {std::string("1\0"
                   "2",
                   3),
       false, "the version text holds a control character"},
      {"1.4\x7F", false, "the version text holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.version));
    Status status = checkVersion(c.version);
    EXPECT_EQ(status.ok(), c.ok);
    EXPECT_EQ(status.text(), c.err);
  }
}

// Where each entry goes: below the first entry's top folder, or skipped.
TEST(ReleaseTest, EntriesLieBelowOneTopFolder) {
  using Place = TopFolder::Place;
  struct Case {
    std::string name;
    Place place;
    std::string rest;
  } cases[] = {
      // The launchers' folder, first or not, is never the top folder.
      {"launcher/linux/Launcher", Place::kLaunchers, ""},
      {"client-1.4/", Place::kInside, ""},
      {"client-1.4/client.exe", Place::kInside, "client.exe"},
      {"client-1.4/data/map.pak", Place::kInside, "data/map.pak"},
      {"client-1.4/data/./x", Place::kInside, "data/./x"},
      {"readme.txt", Place::kOutside, ""},
      {"/x/y", Place::kOutside, ""},  // an empty top folder
      {"../x", Place::kOutside, ""},  // ".." as the top folder
      {"./x", Place::kOutside, ""},
      {"other/client.exe", Place::kOutside, ""},  // a second top folder
      {"launcher/windows/Launcher.exe", Place::kLaunchers, ""},
      {"client-1.4//etc/x", Place::kUnsafe, ""},
      {"client-1.4/../x", Place::kUnsafe, ""},
      {"client-1.4/data/../../x", Place::kUnsafe, ""},
      {"client-1.4/..\\x", Place::kUnsafe, ""},
      {"client-1.4/\\server\\x", Place::kUnsafe, ""},
      {"client-1.4/C:/x", Place::kUnsafe, ""},
      {"client-1.4/~launcher-0123456789abcdef.tmp", Place::kUnsafe, ""},
      {"client-1.4/\xFF.txt", Place::kUnsafe, ""},
      // What Windows cannot create stops nothing: skipped on every system.
      {"client-1.4/.. /x", Place::kUnsafe, ""},
      {"client-1.4/.../x", Place::kUnsafe, ""},
      {"client-1.4/data/nul.txt", Place::kUnsafe, ""},
      {"client-1.4/Com7/x", Place::kUnsafe, ""},
      {"client-1.4/data/a?b", Place::kUnsafe, ""},
      {"client-1.4/data/line\nend", Place::kUnsafe, ""},
      {"client-1.4/data./x", Place::kUnsafe, ""},
      {"client-1.4/data/nullable.txt", Place::kInside, "data/nullable.txt"},
      {"client-1.4/.config/x", Place::kInside, ".config/x"},
  };
  TopFolder top;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    std::string rest;
    EXPECT_EQ(top.place(c.name, &rest), c.place);
    if (c.place == Place::kInside) {
      EXPECT_EQ(rest, c.rest);
    }
  }
}

TEST(ReleaseTest, OwnFileNamesHaveOneFixedForm) {
  const std::string name = ownFileName(0x0123456789abcdefull, "tmp");
  EXPECT_EQ(name.size(), std::string("~launcher-0123456789abcdef.tmp").size());
  EXPECT_TRUE(isOwnFileName(name, "tmp"));
  EXPECT_FALSE(isOwnFileName(name, "old"));
  EXPECT_TRUE(isOwnFileName(name));
  EXPECT_FALSE(isOwnFileName(name + ".x"));
  EXPECT_TRUE(isOwnFileName(name + ".x", "tmp", true));
  EXPECT_FALSE(checkReleaseName(name).ok());
  EXPECT_FALSE(checkReleaseName(name + ".AbC123").ok());
  EXPECT_TRUE(checkReleaseName("~launcher-notes.txt").ok());
}

// What Publish records is what the launcher reads back.
TEST(ReleaseTest, PermissionBitsRoundTrip) {
  struct Case {
    std::string name;
    bool isFolder;
    unsigned mode;
    bool hasBits;
    unsigned unpacked;
  } cases[] = {
      {"client.exe", false, 0644, true, 0755},  // runnable on every system
      {"TOOL.EXE", false, 0640, true, 0750},
      {"run.sh", false, 0755, true, 0755},
      {"data.pak", false, 0600, true, 0600},
      {"data", true, 0755, false, 0},  // folders are made, not chmod-ed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned mode = 0;
    EXPECT_EQ(permissionsFromAttributes(
                  3, recordedAttributes(c.name, c.isFolder, c.mode), &mode),
              c.hasBits);
    if (c.hasBits) {
      EXPECT_EQ(mode, c.unpacked);
    }
  }
  unsigned mode = 0;
  EXPECT_FALSE(permissionsFromAttributes(3, 0120777u << 16, &mode));  // link
  EXPECT_FALSE(permissionsFromAttributes(0, 0100644u << 16, &mode));  // DOS
}

// The head of a PE file: "MZ", the offset of the PE signature at 0x3C, and
// the signature there, as linkers write them (MinGW's at 0x80).
std::string peHead(std::uint32_t signatureAt, std::size_t size) {
  std::string head(size, '\0');
  head.replace(0, 2, "MZ");
  for (int i = 0; i < 4; ++i)
    head[0x3C + i] = static_cast<char>(signatureAt >> (8 * i));
  if (signatureAt + 4 <= size)
    head.replace(signatureAt, 4, std::string("PE\0\0", 4));
  return head;
}

// A launcher's platform from its file's first bytes.
TEST(ReleaseTest, LauncherPlatformFromTheFileFormat) {
  const std::string notAProgram =
      "is not a Windows program (PE) or a Linux program (ELF)";
  const std::string noPe =
      "is not a Windows program (PE): it starts with \"MZ\" but has no PE "
      "signature where its header points, within its first 4096 bytes";
  // An ELF header of a 64-bit x86 executable, its first 20 bytes.
  const std::string elf("\177ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0\x3E\0", 20);
  std::string wrongSignature = peHead(0x80, 4096);
  wrongSignature[0x81] = 'X';
  struct Case {
    const char* name;
    std::string head;
    std::string platform;  // "" when refused
    std::string err;
  } cases[] = {
      {"ELF", elf, "linux", ""},
      {"ELF, only its magic", "\177ELF", "linux", ""},
      {"PE", peHead(0x80, 4096), "windows", ""},
      {"PE, the signature last in the head", peHead(4092, 4096), "windows", ""},
      {"PE, a short file", peHead(0x40, 0x44), "windows", ""},
      {"empty", "", "", notAProgram},
      {"a script", "#!/bin/sh\nexec client\n", "", notAProgram},
      {"a ZIP archive", "PK\3\4", "", notAProgram},
      {"ELF cut short", "\177EL", "", notAProgram},
      {"MZ alone", "MZ", "", noPe},
      {"MZ without the PE signature",
       std::string("MZ") + std::string(200, '\0'), "", noPe},
      {"the PE signature wrong", wrongSignature, "", noPe},
      {"the PE offset beyond the head", peHead(4093, 4096), "", noPe},
      {"the PE offset far beyond", peHead(0xFFFFFFF0u, 4096), "", noPe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string platform = "unchanged";
    Status status = launcherPlatform(c.head, &platform);
    EXPECT_EQ(status.ok(), c.err.empty());
    EXPECT_EQ(status.text(), c.err);
    EXPECT_EQ(platform, c.err.empty() ? c.platform : "unchanged");
  }
}

TEST(ReleaseTest, PrintableNamesHoldNoControlBytes) {
  EXPECT_EQ(printable("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(printable("a\x1B[2Jb\r\n\x7F"), "a\\x1B[2Jb\\x0D\\x0A\\x7F");
}

}  // namespace
}  // namespace launcher
