#include "change.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace launcher {
namespace {

using Kind = Change::Kind;

// Everything of a change that the journal keeps.
auto fields(const Change& change) {
  return std::make_tuple(change.kind, change.path, change.tempBits,
                         change.spareBits, change.tempName, change.spareFolder,
                         change.oldMode, change.newMode, change.replacesFile);
}

Change change(Kind kind, const std::string& path) {
  Change made;
  made.kind = kind;
  made.path = path;
  return made;
}

// A commit of every kind of change, as staging and the update make them.
std::vector<Change> everyKind() {
  Change made = change(Kind::kMakeFolder, "Tarvon client/data");
  Change replaced = change(Kind::kReplace, "Tarvon client/my file%.txt");
  replaced.tempBits = 0x1f;
  replaced.spareBits = 0xabcdef0123456789;
  Change removed = change(Kind::kRemove, "Tarvon client/old.txt");
  removed.spareBits = 2;
  removed.spareFolder = "Tarvon client/";
  Change folder = change(Kind::kRemoveFolder, "Tarvon client/gone");
  Change bits = change(Kind::kSetBits, "Tarvon client/run.sh");
  bits.oldMode = 0644;
  bits.newMode = 0755;
  Change created = change(Kind::kCreate, "Tarvon client/new.txt");
  Change archive = change(Kind::kReplace, "client.zip");
  archive.spareBits = 3;
  archive.tempName = "client.zip.partial";
  archive.replacesFile = false;  // a first install's
  return {made, replaced, removed, folder, bits, created, archive};
}

// A journal that a killed launcher left is read by the next one, which may
// be a newer build: the text is part of the interface.
TEST(JournalTest, EncodingIsPinned) {
  EXPECT_EQ(encodeJournal("1.4 beta", everyKind()),
            "launcher-journal-v2\n"
            "1.4%20beta\n"
            "made Tarvon%20client/data\n"
            "replace Tarvon%20client/my%20file%25.txt 1f abcdef0123456789 % % "
            "file\n"
            "remove Tarvon%20client/old.txt 2 Tarvon%20client/\n"
            "rmdir Tarvon%20client/gone\n"
            "bits Tarvon%20client/run.sh 644 755\n"
            "create Tarvon%20client/new.txt\n"
            "replace client.zip 0 3 % client.zip.partial none\n");
}

// A journal that an older launcher left when it was cut off is still read.
// It does not say whether a file was where each replacement went: as if
// one was, so that undoing it removes nothing on a guess.
TEST(JournalTest, FirstVersionIsRead) {
  std::string version;
  std::vector<Change> read;
  ASSERT_TRUE(
      decodeJournal("launcher-journal-v1\n"
                    "1.4\n"
                    "made Tarvon%20client/data\n"
                    "replace Tarvon%20client/a.txt 1f 2 % %\n"
                    "replace client.zip 0 3 % client.zip.partial\n"
                    "remove Tarvon%20client/old.txt 4 Tarvon%20client/\n",
                    &version, &read)
          .ok());
  EXPECT_EQ(version, "1.4");
  std::vector<Change> expected = {
      change(Kind::kMakeFolder, "Tarvon client/data"),
      change(Kind::kReplace, "Tarvon client/a.txt"),
      change(Kind::kReplace, "client.zip"),
      change(Kind::kRemove, "Tarvon client/old.txt")};
  expected[1].tempBits = 0x1f;
  expected[1].spareBits = 2;
  expected[2].spareBits = 3;
  expected[2].tempName = "client.zip.partial";
  expected[3].spareBits = 4;
  expected[3].spareFolder = "Tarvon client/";
  ASSERT_EQ(read.size(), expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields(read[i]), fields(expected[i]));
    EXPECT_TRUE(read[i].replacesFile);
  }
}

TEST(JournalTest, EveryFieldComesBack) {
  std::string everyByte;
  // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
  // loop.
  for (int byte = 1; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  struct Case {
    const char* name;
    std::string text;  // as a path, a folder, a name and the version
  } cases[] = {
      {"empty", ""},
      {"a percent sign alone", "%"},
      {"what reads as an escape", "%41%%"},
      {"blanks and line ends", " a b\r\n\t"},
      {"a NUL byte", std::string("a\0b", 3)},
      {"every other byte", everyByte},
      {"UTF-8", "Tarvon client/K\xC3\xA4se/\xE6\x97\xA5.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Change> changes = everyKind();
    for (Change& written : changes) {
      written.path = c.text + written.path;
      // Set on every kind, even those whose spare folder is not written; the expected value is
      // cleared for them below.
      written.spareFolder = c.text;
      if (written.kind == Kind::kReplace) written.tempName = c.text;
    }
    // The widest value, sixteen hex digits.
    changes[1].tempBits = std::numeric_limits<std::uint64_t>::max();
    // All twelve mode bits, with set-user-ID, set-group-ID and sticky among them.
    changes[4].oldMode = 07777;
    // The text alone as a path, which in the first case is an empty one.
    changes.push_back(change(Kind::kMakeFolder, c.text));

    std::string version;
    std::vector<Change> read;
    ASSERT_TRUE(
        decodeJournal(encodeJournal(c.text, changes), &version, &read).ok());
    EXPECT_EQ(version, c.text);
    // Stops here on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(read.size(), changes.size());
    for (size_t i = 0; i < read.size(); ++i) {
      SCOPED_TRACE(i);
      // Only what undoing needs: a folder made or removed has no spare.
      Change expected = changes[i];
      if (expected.kind != Kind::kReplace && expected.kind != Kind::kRemove)
        expected.spareFolder.clear();
      if (expected.kind != Kind::kReplace) expected.tempName.clear();
      EXPECT_EQ(fields(read[i]), fields(expected));
      // Whether the killed run kept the old file aside is not known.
      EXPECT_TRUE(read[i].spareMade);
    }
  }
}

TEST(JournalTest, DamagedJournalIsRefused) {
  const std::string header = "launcher-journal-v2\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another header", "launcher-journal-v3\n1.4\n"},
      {"no version", header},
      {"an escape cut short", header + "1.4%2\n"},
      {"a percent sign at the end", header + "1.4%\n"},
      {"no hex digits", header + "1.%G0\n"},
      {"a bad escape in a path", header + "1.4\nmade a%Z1\n"},
      {"a blank line", header + "1.4\n\nmade a\n"},
      {"an unknown kind", header + "1.4\nmove a\n"},
      {"a kind without a path", header + "1.4\nmade\n"},
      {"a replacement without its temporary name",
       header + "1.4\nreplace a 1 2 %\n"},
      {"a replacement without what was there",
       header + "1.4\nreplace a 1 2 % %\n"},
      {"a replacement that found something else",
       header + "1.4\nreplace a 1 2 % % folder\n"},
      {"a replacement without its spare", header + "1.4\nreplace a 1\n"},
      {"bits that are not hex", header + "1.4\nreplace a zz 2 % % file\n"},
      {"a removal without its spare's folder", header + "1.4\nremove a 2\n"},
      {"one mode", header + "1.4\nbits a 644\n"},
      {"a mode that is not octal", header + "1.4\nbits a 9 9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string version;
    std::vector<Change> changes;
    Status status = decodeJournal(c.text, &version, &changes);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.text(), "the journal is damaged");
  }
}

}  // namespace
}  // namespace launcher
