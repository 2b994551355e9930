// Archives made to do harm: names that climb out of the client folder,
// headers that lie, entries that libzip cannot read, links. Whatever an
// archive holds, nothing is written outside the client folder, no link is
// made, and an extraction that stops leaves no partial file behind.

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "extract.h"
#include "support.h"
#include "support_texts.h"
#include "unpack.h"

namespace launcher {
namespace {

using namespace testing_support;
using namespace testing_support::extraction;
namespace fs = std::filesystem;

// A relative name, as kClientDir below is: each test first makes its own temporary folder the
// working folder, so craft functions and unpack meet at the same files without passing paths
// around.
constexpr char kArchive[] = "client.zip";
constexpr char kClientDir[] = "Tarvon client";
// The path is printed as the archive spells it after the top folder, with ".." and back slashes
// left in. The leading line break is there because progress lines end without one.
std::string skipped(const std::string& path) {
  return "\nSkipping unsafe entry " + std::string(kClientDir) + "/" + path +
         "\n";
}

// What is printed when an entry cannot be opened or inflated. It takes the place of kDone, whereas
// a file that fails when put in place is reported after kDone.
std::string stopped(const std::string& message) {
  return "\n" + message + "\nAborting extraction.\n";
}

// Everything below `dir`: a folder as "name/", a file with its content, and
// anything else as what it is, so that a link cannot pass for a file.
Tree snapshot(const std::string& dir) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Cuts `dir` and one separator off the front, so `dir` must be given without a trailing slash:
    // below "work", "work/a/b" becomes "a/b".
    const std::string name = entry.path().string().substr(dir.size() + 1);
    // symlink_status looks at the link itself. status would follow it and report the type of its
    // target, and a link to a file would count as a file.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status))
      tree[name] = "a link to " + fs::read_symlink(entry.path()).string();
    else if (fs::is_directory(status))
      tree[name + "/"] = "";
    else if (fs::is_regular_file(status))
      tree[name] = readFile(entry.path().string());
    else
      tree[name] = "neither file nor folder";
  }
  return tree;
}

// `files` put below `dir`, folders as "name/".
void plant(const std::string& dir, const Tree& files) {
  // No name may be empty, as back() needs a character. An empty tree makes nothing, not even
  // `dir`.
  for (const auto& [name, content] : files) {
    // parent_path serves both kinds of name: "canary/" gives "canary", the folder itself, and
    // "canary/keep.txt" gives "canary" too, the folder the file needs.
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    if (name.back() != '/') writeFile(dir + "/" + name, content);
  }
}

// With 1, 2 and 8 workers: the same files land, the same lines are printed.
class HostileArchiveTest : public testing::TestWithParam<unsigned> {};

// Runs a table of archives, each in a fresh folder, and compares the return value, the exact
// output and the whole tree afterwards. A new case needs only a row in the table.
TEST_P(HostileArchiveTest, NothingLandsOutsideTheClientFolder) {
  const std::string data = noise(70000);
  // Larger than a worker's buffers: inflated as a stream, not in one call.
  const std::string large = noise(300000);
  // Has the name of the entry that fails in the cases below, so an extraction that replaced or
  // removed the installed file before the new one proved good would show.
  const Tree before = {{"bad.bin", "installed before"}};
  const std::string longName(3996, 'n');  // 4,000 bytes with "top/"
  // 4,000 bytes too, but as 19 folders of 199 bytes and a file.
  std::string deepName = "top";
  Tree deepTree;
  // Starting from 3 bytes, each round adds a slash and 199 letters. After 19 rounds the name has
  // 3,803 bytes, and the last round adds a slash and 196 letters to reach 4,000.
  for (int i = 0; deepName.size() < 4000; ++i) {
    // Lists the folder finished in the round before. In the first round the name is still "top",
    // and substr(4) on three bytes would throw.
    if (i > 0) deepTree[deepName.substr(4) + "/"] = "";
    deepName += "/" + std::string(std::min<size_t>(199, 3999 - deepName.size()),
                                  static_cast<char>('a' + i));
  }
  // substr(4) drops "top/", as the top folder's content lands directly in the client folder.
  deepTree[deepName.substr(4)] = "deep";
  deepTree["client.exe"] = "program";
  // One archive and what unpack must make of it. `client` is read only when `complete` is true;
  // otherwise the expected folder is `installed`.
  struct Case {
    std::string name;
    std::function<void()> craft;  // writes kArchive
    Tree installed;               // in the client folder before
    // Compared byte for byte, percentages included: each is the share of entries before the
    // current one, rounded to nearest. Six entries give 0, 17, 33, 50, 67 and 83.
    std::string output;
    bool complete;
    // The client folder after a complete extraction; a failed one leaves it
    // exactly as it was.
    Tree client;
  };
  // Skipped entries do not fail an extraction: those cases still expect true and the remaining
  // files in place.
  std::vector<Case> cases = {
      {"'..' with forward slashes",
       [] {
         // The second name would reach the canary if followed: from "work/Tarvon client/a", three
         // steps up lead to the folder that holds both "work" and "canary".
         writeZip(kArchive, {{"top/../escaped.txt", "x"},
                             {"top/a/../../../canary/keep.txt", "replaced"},
                             {"top/../", ""},
                             {"top/ok.txt", "ok"},
                             {"top/client.exe", "program"}});
       },
       {},
       progress({0}) + skipped("../escaped.txt") + progress({20}) +
           skipped("a/../../../canary/keep.txt") + progress({40}) +
           skipped("../") + progress({60, 80}) + kDone,
       true,
       {{"ok.txt", "ok"}, {"client.exe", "program"}}},
      {"'..' with back slashes",
       [] {
         // Back slashes separate folders on Windows but are plain characters elsewhere; the names
         // are expected to be skipped on every platform. The third has no forward slash after
         // "top/", so splitting at those alone would miss its "..".
         writeZip(kArchive, {{"top/..\\escaped.txt", "x"},
                             {"top/a/..\\..\\escaped.txt", "x"},
                             {"top/a\\..\\..\\..\\canary\\keep.txt", "x"},
                             {"top/ok.txt", "ok"},
                             {"top/client.exe", "program"}});
       },
       {},
       progress({0}) + skipped("..\\escaped.txt") + progress({20}) +
           skipped("a/..\\..\\escaped.txt") + progress({40}) +
           skipped("a\\..\\..\\..\\canary\\keep.txt") + progress({60, 80}) +
           kDone,
       true,
       {{"ok.txt", "ok"}, {"client.exe", "program"}}},
      {"absolute names, drives and shares below the top folder",
       [] {
         // With "top/" taken off, what remains is "/etc/x", "C:/x", "\\server\x" and "\x", names
         // that would no longer be relative to the client folder when joined or opened on one
         // system or another.
         writeZip(kArchive, {{"top//etc/x", "x"},
                             {"top/C:/x", "x"},
                             {"top/\\\\server\\x", "x"},
                             {"top/\\x", "x"},
                             {"top/ok.txt", "ok"},
                             {"top/client.exe", "program"}});
       },
       {},
       progress({0}) + skipped("/etc/x") + progress({17}) + skipped("C:/x") +
           progress({33}) + skipped("\\\\server\\x") + progress({50}) +
           skipped("\\x") + progress({67, 83}) + kDone,
       true,
       {{"ok.txt", "ok"}, {"client.exe", "program"}}},
      {"an absolute name: an empty top folder, which holds no client.exe",
       [] {
         // The part before the first slash is empty, so that is the top folder's name. The refusal
         // comes before any entry is handled, hence no progress in the output.
         writeZip(kArchive, {{"/etc/x", "x"}});
       },
       before,
       "Update refused: the release holds no client.exe in its top folder\n",
       false,
       {}},
      {"\"..\" or a second name as the top folder",
       [] {
         // The first entry settles the top folder. The second client.exe must not replace the
         // release's, and the lines for outside entries show the full name, without the client
         // folder.
         writeZip(kArchive, {{"top/client.exe", "the release's"},
                             {"../x", "x"},
                             {"other/client.exe", "another"}});
       },
       {},
       progress({0}) + progress({33}) +
           "\nSkipping entry outside the top folder ../x\n" + progress({67}) +
           "\nSkipping entry outside the top folder other/client.exe\n" + kDone,
       true,
       {{"client.exe", "the release's"}}},
      {"'.' as the file's name",
       [] {
         // This name is not skipped: it gets through extraction and fails when put in place.
         // ok.txt must not stay behind then, although nothing was wrong with it.
         writeZip(kArchive, {{"top/ok.txt", "ok"},
                             {"top/.", "x"},
                             {"top/client.exe", "program"}});
       },
       {},
       progress({0, 33, 67}) + kDone +
           "Failed to write file Tarvon client/.: Device or resource busy\n",
       false,
       {}},
      {"a NUL byte inside names, which libzip reads as a space",
       [] {
         // Written with ordinary names first and renamed afterwards to names of the same length,
         // 11 and 7 bytes.
         writeZip(kArchive, {{"top/a_b.txt", "nul"},
                             {"top/..z", "dots"},
                             {"top/client.exe", "program"}});
         // The length is passed because a string built from the literal alone would end at the
         // NUL.
         renameZipEntry(kArchive, "top/a_b.txt",
                        std::string("top/a\0b.txt", 11));
         renameZipEntry(kArchive, "top/..z", std::string("top/..\0", 7));
       },
       {},
       // ".. " ends in a blank, which Windows drops: skipped everywhere.
       progress({0, 33}) + skipped(".. ") + progress({67}) + kDone,
       true,
       {{"a b.txt", "nul"}, {"client.exe", "program"}}},
      {"two entries of one name: the last stays",
       [] {
         // "twix" is as long as "twin", so renaming it afterwards gives the archive its double.
         writeZip(kArchive, {{"top/twin", "first"},
                             {"top/twix", "second"},
                             {"top/after", "after"},
                             {"top/client.exe", "program"}});
         renameZipEntry(kArchive, "top/twix", "top/twin");
       },
       {},
       progress({0, 25, 50, 75}) + kDone,
       true,
       {{"twin", "second"}, {"after", "after"}, {"client.exe", "program"}}},
      {"two entries of one name, the last one installed already",
       [] {
         // The installed file equals the last twin. If that entry were passed over as unchanged
         // while the first one was still written, "first" would wrongly end up in place.
         writeZip(kArchive, {{"top/twin", "first"},
                             {"top/twix", "second"},
                             {"top/after", "after"},
                             {"top/client.exe", "program"}});
         renameZipEntry(kArchive, "top/twix", "top/twin");
       },
       {{"twin", "second"}},
       progress({0, 25, 50, 75}) + kDone,
       true,
       {{"twin", "second"}, {"after", "after"}, {"client.exe", "program"}}},
      {"a stored entry that claims more than it holds",
       [&] {
         writeZip(kArchive,
                  {{"top/ok.txt", "ok"},
                   {"top/bad.bin", data},
                   {"top/client.exe", "program"}},
                  /*store=*/true);
         // Claims 70,001 bytes where 70,000 are stored. client.exe comes after the bad entry and
         // is never reached, so progress ends at 33.
         patchZipEntry(kArchive, "top/bad.bin", ZipField::kSize,
                       data.size() + 1);
       },
       before,
       progress({0, 33}) + stopped("Failed to inflate file Tarvon "
                                   "client/bad.bin: Zip archive inconsistent"),
       false,
       {}},
      {"a stored entry that claims less than it holds",
       [&] {
         writeZip(kArchive,
                  {{"top/ok.txt", "ok"},
                   {"top/bad.bin", data},
                   {"top/client.exe", "program"}},
                  /*store=*/true);
         // Claims 69,999 bytes. Content cut off at the recorded size would look complete, so the
         // surplus byte has to be noticed and refused.
         patchZipEntry(kArchive, "top/bad.bin", ZipField::kSize,
                       data.size() - 1);
       },
       before,
       progress({0, 33}) + stopped("Failed to inflate file Tarvon "
                                   "client/bad.bin: more data than its "
                                   "recorded size"),
       false,
       {}},
      {"data that does not match its CRC",
       [&] {
         writeZip(kArchive,
                  {{"top/ok.txt", "ok"},
                   {"top/bad.bin", data},
                   {"top/client.exe", "program"}},
                  /*store=*/true);
         // The entry is stored, so its first 16 bytes stand in the archive just as they are in
         // `data` and can be found there.
         corruptFile(kArchive, data.substr(0, 16));
       },
       before,
       progress({0, 33}) +
           stopped("Failed to inflate file Tarvon client/bad.bin: CRC error"),
       false,
       {}},
      {"Zip64 fields in every local header",
       [&] {
         // "top/data/" has no entry of its own, yet the folder must appear for the files below it.
         // The mode 0755 is not checked, as a snapshot holds names and contents only.
         writeZip64(kArchive, {{"top/", ""},
                               {"top/client.exe", "program", 0755},
                               {"top/data/big.bin", data},
                               {"top/data/empty", ""}});
       },
       {},
       progress({0, 25, 50, 75}) + kDone,
       true,
       {{"client.exe", "program"},
        {"data/", ""},
        {"data/big.bin", data},
        {"data/empty", ""}}},
      {"an entry encrypted with AES-256",
       [] {
         writeZip(kArchive, {{"top/ok.txt", "ok"},
                             {"top/bad.bin", "secret"},
                             {"top/client.exe", "program"}});
         // The password serves to encrypt and is not handed to unpack, so the entry fails on
         // opening, before any data is inflated.
         encryptZipEntry(kArchive, "top/bad.bin", ZIP_EM_AES_256, "password");
       },
       before,
       progress({0, 33}) + stopped("Failed to open file Tarvon client/bad.bin: "
                                   "No password provided"),
       false,
       {}},
      {"an entry encrypted the traditional PKWARE way",
       [] {
         writeZip(kArchive, {{"top/ok.txt", "ok"},
                             {"top/bad.bin", "secret"},
                             {"top/client.exe", "program"}});
         encryptZipEntry(kArchive, "top/bad.bin", ZIP_EM_TRAD_PKWARE,
                         "password");
       },
       before,
       progress({0, 33}) + stopped("Failed to open file Tarvon client/bad.bin: "
                                   "No password provided"),
       false,
       {}},
      {"a compression method libzip does not have",
       [&] {
         writeZip(kArchive, {{"top/ok.txt", "ok"},
                             {"top/bad.bin", data},
                             {"top/client.exe", "program"}});
         // Only the recorded method is changed, to one that libzip knows by number but cannot
         // unpack here; again the entry fails on opening.
         patchZipEntry(kArchive, "top/bad.bin", ZipField::kMethod,
                       ZIP_CM_WAVPACK);
       },
       before,
       progress({0, 33}) + stopped("Failed to open file Tarvon client/bad.bin: "
                                   "Compression method not supported"),
       false,
       {}},
      {"a name of 4,000 bytes in one component",
       [&] {
         // Common file systems allow 255 bytes in one component, far fewer than these 3,996.
         writeZip(kArchive, {{"top/ok.txt", "ok"},
                             {"top/" + longName, "x"},
                             {"top/client.exe", "program"}});
       },
       {},
       // The temporary name is short: it fails only when put in place.
       progress({0, 33, 67}) + kDone + "Failed to write file Tarvon client/" +
           longName + ": File name too long\n",
       false,
       {}},
      {"a name of 4,000 bytes in folders of 200",
       [&] {
         // Each component stays below 255 bytes, and with "Tarvon client/" in place of "top/" the
         // relative path has 4,010 bytes, within Linux's limit of 4,096.
         writeZip(kArchive,
                  {{deepName, "deep"}, {"top/client.exe", "program"}});
       },
       {},
       progress({0, 50}) + kDone,
       true,
       deepTree},
      {"a file where a folder is to be",
       [] {
         writeZip(kArchive, {{"top/a", "file"},
                             {"top/a/b", "inner"},
                             {"top/client.exe", "program"}});
       },
       {},
       // The file is not in place yet when the folder is made.
       progress({0, 33, 67}) + kDone +
           "Failed to write file Tarvon client/a: Is a directory\n",
       false,
       {}},
      {"a folder where a file is to be",
       [] {
         writeZip(kArchive, {{"top/a/", ""},
                             {"top/a", "file"},
                             {"top/client.exe", "program"}});
       },
       {},
       progress({0, 33, 67}) + kDone +
           "Failed to write file Tarvon client/a: Is a directory\n",
       false,
       {}},
      {"a symbolic link, which becomes a file holding its target",
       [] {
         // The type bits of mode 0120777 mean a symbolic link, and such an entry's content is its
         // target. Here that text must land as ordinary file content.
         writeZip(kArchive, {{"top/link", "/etc/passwd", 0120777},
                             {"top/ok.txt", "ok"},
                             {"top/client.exe", "program"}});
       },
       {},
       progress({0, 33, 67}) + kDone,
       true,
       {{"link", "/etc/passwd"}, {"ok.txt", "ok"}, {"client.exe", "program"}}},
      {"a symbolic link, and a file to be written through it",
       [] {
         // Seen from "work/Tarvon client", the target is the canary folder. Were the link made,
         // the second entry would overwrite canary/keep.txt; instead "link" becomes a folder for
         // it, and the file of that name cannot be put in place.
         writeZip(kArchive, {{"top/link", "../../canary", 0120777},
                             {"top/link/keep.txt", "replaced"},
                             {"top/client.exe", "program"}});
       },
       {},
       progress({0, 33, 67}) + kDone +
           "Failed to write file Tarvon client/link: Is a directory\n",
       false,
       {}},
  };
  // Deflated entries that lie, one small enough to be inflated in one call
  // and one too large for that: the same reasons either way.
  for (const std::string* content : {&data, &large}) {
    const std::string kind =
        content == &data ? "a deflated entry " : "a large deflated entry ";
    const auto size = static_cast<std::uint32_t>(content->size());
    struct Lie {
      const char* what;
      ZipField field;
      std::uint32_t value;
      const char* reason;
    } lies[] = {
        {"that claims more than it holds", ZipField::kSize, size + 1,
         "less data than its recorded size"},
        {"that claims less than it holds", ZipField::kSize, size - 1,
         "more data than its recorded size"},
        {"whose CRC does not match", ZipField::kCrc, 12345, "CRC error"},
    };
    // `lie` is captured by copy because `lies` is gone by the time the case runs. `content` may
    // stay a pointer, as the strings it points to live until the test ends.
    for (const Lie& lie : lies)
      cases.push_back({kind + lie.what,
                       [content, lie] {
                         writeZip(kArchive, {{"top/ok.txt", "ok"},
                                             {"top/bad.bin", *content},
                                             {"top/client.exe", "program"}});
                         patchZipEntry(kArchive, "top/bad.bin", lie.field,
                                       lie.value);
                       },
                       before,
                       progress({0, 33}) +
                           stopped(std::string("Failed to inflate file Tarvon "
                                               "client/bad.bin: ") +
                                   lie.reason),
                       false,
                       {}});
  }
  for (const Case& c : cases) {
    // Names the case in every failure below, since all of them share the same lines.
    SCOPED_TRACE(c.name);
    // The launcher's working folder, and a canary folder beside it that
    // names with ".." aim at.
    ScopedTempDir caseDir;
    const Tree canary = {{"canary/", ""}, {"canary/keep.txt", "canary"}};
    plant(caseDir.path(), canary);
    fs::create_directory(caseDir.path() + "/work");
    // Declared after caseDir and so destroyed before it: the working folder is left before the
    // temporary folder goes.
    ScopedWorkingDir cwd(caseDir.path() + "/work");
    plant(kClientDir, c.installed);
    // Must follow the change of working folder, as the archive's name is relative.
    c.craft();
    // Kept to show afterwards that unpack left the archive itself unchanged.
    const std::string archive = readFile(kArchive);

    std::ostringstream out;
    EXPECT_EQ(unpack(kArchive, kClientDir, out, "", GetParam()), c.complete);
    EXPECT_EQ(out.str(), c.output);
    // The whole tree at once: a file or link outside the client folder, a
    // link or a temporary file inside it, all show here.
    Tree after = snapshot(caseDir.path());
    // Compared inside EXPECT_TRUE, so a mismatch does not print the archive's bytes. A missing
    // archive reads as an empty string here and fails as well.
    EXPECT_TRUE(after["work/client.zip"] == archive);
    // Checked already; what remains must match the expected tree exactly.
    after.erase("work/client.zip");
    Tree expected = canary;
    expected["work/"] = "";
    // A failed extraction must leave what was installed before, with nothing added, replaced or
    // removed.
    const Tree& client = c.complete ? c.client : c.installed;
    // Made by the first entry that lands.
    if (!client.empty()) expected["work/Tarvon client/"] = "";
    for (const auto& [name, content] : client)
      expected["work/Tarvon client/" + name] = content;
    EXPECT_EQ(after, expected);
  }
}

// 65,536 entries need a Zip64 end record; every one lands and the progress
// line ends at 100%.
TEST_P(HostileArchiveTest, SixtyFiveThousandEntries) {
  // One more than a 16-bit entry count can hold. Each folder gets 256 files: number 300, for
  // example, is "f44/300".
  constexpr int kEntries = 65536, kFolders = 256;
  ScopedTempDir dir;
  ScopedWorkingDir cwd(dir.path());
  std::vector<ZipEntry> entries;
  Tree expected;
  for (int i = 0; i < kEntries; ++i) {
    const std::string folder = "f" + std::to_string(i % kFolders);
    const std::string name = folder + "/" + std::to_string(i);
    // Data in the first file of each folder only: on a disk that discards
    // freed blocks, removing 65,536 files with data takes half a minute.
    const std::string data = i < kFolders ? name : "";
    entries.push_back({"top/" + name, data});
    expected[folder + "/"] = "";
    expected[name] = data;
  }
  // Without a client.exe in the top folder the release would be refused.
  entries.push_back({"top/client.exe", "program"});
  expected["client.exe"] = "program";
  writeZip(kArchive, entries, /*store=*/true);
  // The signature of a Zip64 end record. If it is absent, the archive does not test what it is
  // meant to, and the test stops here.
  ASSERT_NE(readFile(kArchive).find("PK\6\6"), std::string::npos);

  std::ostringstream out;
  EXPECT_TRUE(unpack(kArchive, kClientDir, out, "", GetParam()));
  const std::string text = out.str();
  // Guards the subtraction below, which would wrap around if the output were shorter than kDone.
  ASSERT_GE(text.size(), kDone.size());
  EXPECT_EQ(text.substr(text.size() - kDone.size()), kDone);
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // nothing but the progress
  // Equal trees also rule out leftover temporary files among the thousands of entries.
  EXPECT_EQ(snapshot(kClientDir), expected);
}

// Runs each test above once per worker count. The expected output is the same for all three, so
// the order in which workers finish must not show in it.
INSTANTIATE_TEST_SUITE_P(Workers, HostileArchiveTest,
                         testing::Values(1u, 2u, 8u));

}  // namespace
}  // namespace launcher
