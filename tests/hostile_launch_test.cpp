// End to end with releases made to do harm: the launcher installs what is
// safe and names what it skipped; a release it cannot unpack leaves the old
// version recorded. Only names that every system treats alike, since these
// cases also run against the Windows build.

#include "launcher_fixture.h"

namespace {

using namespace testing_support;

// An empty subclass gives these cases a suite name of their own to filter by. GoogleTest builds a
// new fixture object for each test, so each starts with empty folders and its own update server.
class LauncherHostileArchiveTest : public LauncherTest {};

TEST_F(LauncherHostileArchiveTest, UnsafeNamesAreSkippedAndTheRestInstalled) {
  // Followed from the client folder, "../escaped.txt" would land in the working folder, and
  // "data/../../../escaped.txt" one folder above that. Backslashes separate folders only on
  // Windows; elsewhere they would be plain characters of a file name, yet the entry must be
  // skipped there too. client.exe and notes.txt come after refused entries, so an extraction that
  // stopped at the first refusal would fail here.
  publish("1.4\n", {{"client-1.4/", ""},
                    {"client-1.4/../escaped.txt", "x"},
                    {"client-1.4/client.exe", sampleClient(), 0755},
                    {"client-1.4/data/..\\..\\escaped.txt", "x"},
                    {"client-1.4/data/../../../escaped.txt", "x"},
                    {"client-1.4//etc/escaped.txt", "x"},
                    {"client-1.4/C:/escaped.txt", "x"},
                    {"client-1.4/\\\\server\\share\\escaped.txt", "x"},
                    {"client-1.4/data/", ""},
                    {"client-1.4/data/notes.txt", "release 1.4"}});
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  // Each of the ten entries is worth 10%, folders and skipped ones included: the top folder brings
  // 10%, the first skip 20%, client.exe 30%. A skip message first ends the redrawn progress line,
  // hence the "\n" before it. The names show "Tarvon client" where the archive has its own top
  // folder.
  EXPECT_EQ(
      result.out,
      "No local client found\n"
      "Latest client version: 1.4\n"
      "Downloading newer client . . .\n"
      "\rDownloading client: 100%\n"
      "\rExtracting files: 0%\rExtracting files: 10%\n"
      "Skipping unsafe entry Tarvon client/../escaped.txt\n"
      "\rExtracting files: 20%\rExtracting files: 30%\n"
      "Skipping unsafe entry Tarvon client/data/..\\..\\escaped.txt\n"
      "\rExtracting files: 40%\n"
      "Skipping unsafe entry Tarvon client/data/../../../escaped.txt\n"
      "\rExtracting files: 50%\n"
      "Skipping unsafe entry Tarvon client//etc/escaped.txt\n"
      "\rExtracting files: 60%\n"
      "Skipping unsafe entry Tarvon client/C:/escaped.txt\n"
      "\rExtracting files: 70%\n"
      "Skipping unsafe entry Tarvon client/\\\\server\\share\\escaped.txt\n"
      "\rExtracting files: 80%\rExtracting files: 90%"
      "\rExtracting files: 100%\n");
  EXPECT_EQ(result.err, "");
  // Skipped entries do not make the update a failed one: the version is recorded, so the next
  // start does not download it again.
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_EQ(readTree(clientDir()), (Tree{{"client.exe", sampleClient()},
                                         {"data/notes.txt", "release 1.4"}}));
  // The tree above holds files only; this listing would also show an empty folder made for a
  // skipped entry, such as "etc" or "C:".
  EXPECT_EQ(listDir(clientDir()),
            (std::vector<std::string>{"client.exe", "data"}));
  // The exact listing covers the names that climb one level out of the client folder, and shows
  // that no temporary download stays behind.
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"Tarvon client", "client.zip",
                                      "launcher.files", "launcher.lock",
                                      "launcher.self", "version.txt"}));
  // Three steps up from data end here, above the working folder, where the listing does not reach.
  EXPECT_FALSE(exists(dir.path() + "/../escaped.txt"));
  // clientRun waits up to five seconds for the client's record. A single field means that it ran
  // in its own folder and got no arguments.
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// Names that Windows refuses or changes would stop every update there
// ("Path not found", "Invalid name"): they are skipped on every system, with
// the name as UTF-8 bytes whatever the console.
TEST_F(LauncherHostileArchiveTest, NamesWindowsRefusesAreSkipped) {
  // Windows drops blanks and dots at the end of a name, so ".. " could turn into "..". nul and aux
  // are device names there, whatever their case or extension, and "?" is not allowed in a name.
  // The literal is split after \xA9 because the "e" that follows would be read as another hex
  // digit.
  publish("1.4\n", {{"client-1.4/", ""},
                    {"client-1.4/.. /x.txt", "x"},
                    {"client-1.4/.../x.txt", "x"},
                    {"client-1.4/client.exe", sampleClient(), 0755},
                    {"client-1.4/data/", ""},
                    {"client-1.4/data/nul.txt", "x"},
                    {"client-1.4/data/notes.txt", "release 1.4"},
                    {"client-1.4/data/what?.txt", "x"},
                    {"client-1.4/donn\xC3\xA9"
                     "es/Aux.pak",
                     "x"}});
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  // Nine entries, with the figures rounded to the nearest percent: the fifth gives 5/9 = 55.6,
  // shown as 56, and the sixth 66.7, shown as 67.
  EXPECT_EQ(result.out,
            "No local client found\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "\rDownloading client: 100%\n"
            "\rExtracting files: 0%\rExtracting files: 11%\n"
            "Skipping unsafe entry Tarvon client/.. /x.txt\n"
            "\rExtracting files: 22%\n"
            "Skipping unsafe entry Tarvon client/.../x.txt\n"
            "\rExtracting files: 33%\rExtracting files: 44%"
            "\rExtracting files: 56%\n"
            "Skipping unsafe entry Tarvon client/data/nul.txt\n"
            "\rExtracting files: 67%\rExtracting files: 78%\n"
            "Skipping unsafe entry Tarvon client/data/what?.txt\n"
            "\rExtracting files: 89%\n"
            "Skipping unsafe entry Tarvon client/donn\xC3\xA9"
            "es/Aux.pak\n"
            "\rExtracting files: 100%\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_EQ(readTree(clientDir()), (Tree{{"client.exe", sampleClient()},
                                         {"data/notes.txt", "release 1.4"}}));
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// On a terminal (a console under Wine) the same names show as the same
// characters: the launcher runs through script(1), which gives it one.
TEST_F(LauncherHostileArchiveTest, NamesBeyondAsciiShowOnATerminal) {
  publish("1.4\n", {{"client-1.4/client.exe", sampleClient(), 0755},
                    {"client-1.4/donn\xC3\xA9"
                     "es/Aux.pak",
                     "x"}});
  std::string command;
  // script hands the command to a shell as one string, so each word is quoted to keep a path with
  // blanks whole. This holds only for words without a single quote.
  for (const std::string& word : launcherCommand())
    command += "'" + word + "' ";
  // run() cannot wrap the launcher in another program, so the two variables it would set are set
  // here. Of script's flags, -e passes on the launcher's exit code, which is checked below;
  // without it the code would be script's own.
  ProcessOptions options;
  options.env["LAUNCHER_UPDATE_BASE_URL"] = server.baseUrl();
  options.env["SAMPLE_CLIENT_RECORD"] = record();
  ProcessResult result =
      runProcess({"script", "-qec", command, "/dev/null"}, dir.path(), options);
  EXPECT_EQ(result.exitCode, 0);
  // The terminal's line ends and a console's cursor sequences aside.
  std::string shown = std::regex_replace(
      result.out, std::regex("\x1B\\[[0-9;?]*[A-Za-z]|\r+(?=\n)"), "");
  // The leading "\n" requires the message to start a line of its own, not to follow a progress
  // figure.
  EXPECT_NE(shown.find("\nSkipping unsafe entry Tarvon client/donn\xC3\xA9"
                       "es/Aux.pak\n"),
            std::string::npos)
      << testing::PrintToString(result.out);
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// The archive stops at a damaged entry after a changed one: the record
// keeps the old version, the changed file too, nothing half written stays,
// and the client there still starts.
TEST_F(LauncherHostileArchiveTest, DamagedReleaseKeepsTheOldVersion) {
  // releaseEntries gives the top folder, client.exe, data/ and notes.txt. Inserting at index 3
  // puts maps.txt after its folder and before notes.txt, so that it is reached before the damage.
  std::vector<ZipEntry> installed = releaseEntries("client-1.3", "release 1.3");
  installed.insert(installed.begin() + 3,
                   {"client-1.3/data/maps.txt", "maps of 1.3"});
  install("1.3\n", installed);
  // install() left a real archive here; a text that no download could produce shows below that the
  // file was not replaced.
  writeFile(work("client.zip"), "the old archive");
  const std::string notes = "release 1.4, stored so that it can be damaged";
  std::vector<ZipEntry> damaged = releaseEntries("client-1.4", notes);
  damaged.insert(damaged.begin() + 3,
                 {"client-1.4/data/maps.txt", "maps of 1.4"});
  // publish() would write and serve the archive in one go, so its steps are spelled out with the
  // damage between them. Stored without compression, the text of notes stands in the file as it
  // is, where corruptFile can find it.
  writeZip(side.path() + "/release.zip", damaged, /*store=*/true);
  corruptFile(side.path() + "/release.zip", notes);
  server.serve("/version.txt", "1.4\n");
  server.serve("/client.zip", readFile(side.path() + "/release.zip"));

  ProcessResult result = run();
  // The exit code tells whether the client started, not whether the update succeeded.
  EXPECT_EQ(result.exitCode, 0);
  // Four of the five entries pass, 4/5 = 80%, before notes.txt fails its checksum.
  EXPECT_EQ(result.out,
            " Local client version: 1.3\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "\rDownloading client: 100%\n"
            "\rExtracting files: 0%\rExtracting files: 20%"
            "\rExtracting files: 40%\rExtracting files: 60%"
            "\rExtracting files: 80%\n"
            "Failed to inflate file Tarvon client/data/notes.txt: CRC error\n"
            "Aborting extraction.\n" +
                kIncomplete);
  EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
  EXPECT_EQ(readFile(work("client.zip")), "the old archive");
  // maps.txt was unpacked intact before the failure, yet its 1.3 text is still there: a release
  // takes effect as a whole or not at all.
  EXPECT_EQ(readTree(clientDir()), (Tree{{"client.exe", sampleClient()},
                                         {"data/maps.txt", "maps of 1.3"},
                                         {"data/notes.txt", "release 1.3"}}));
  // launcher.files and launcher.self, which a completed install leaves, are missing here.
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"Tarvon client", "client.zip",
                                      "launcher.lock", "version.txt"}));
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

}  // namespace
