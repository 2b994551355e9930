// Publish: the release it makes from a client folder, installed whole by the
// launcher; the archive's layout, the same bytes for the same folder, and
// what it refuses or fails at without touching the release already there.
//
// LAUNCHER_TEST_PUBLISH_COMMAND (words split at blanks) replaces the Publish
// under test, so that the LauncherPublishTest cases run against the Windows
// build under Wine.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "coding.h"
#include "launcher_fixture.h"
#include "publish.h"
#include "release.h"
#include "releasewriter.h"
#include "segments.h"
#include "zipreader.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// One file or folder of a client folder that a test stages; a name ending in
// "/" is a folder.
struct Staged {
  std::string name;
  std::string data;
  unsigned mode = 0;  // 0: 0755 for a folder, 0644 for a file
};

void stage(const std::string& root, const std::vector<Staged>& items) {
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));
  for (const Staged& item : items) {
    const std::string path = root + "/" + item.name;
    if (item.name.back() == '/') {
      fs::create_directories(path);
    } else {
      fs::create_directories(fs::path(path).parent_path());
      writeFile(path, item.data);
    }
    unsigned mode = item.mode                 ? item.mode
                    : item.name.back() == '/' ? 0755
                                              : 0644;
    fs::permissions(path, fs::perms(mode));
  }
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// Every entry of an archive in its order: name, Unix file type and bits,
// method, and whatever else is not as Publish writes every entry.
std::vector<std::string> archiveLayout(const std::string& path) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), &zip_discard);
  if (!archive) return {"cannot open " + path};
  std::vector<std::string> layout;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0 ||
        zip_file_get_external_attributes(archive.get(), index, 0, &host,
                                         &attributes) != 0)
      return {"cannot read entry " + std::to_string(i)};
    std::ostringstream entry;
    entry << stat.name << " " << std::oct << (attributes >> 16) << " "
          << (stat.comp_method == ZIP_CM_DEFLATE ? "deflate"
              : stat.comp_method == ZIP_CM_STORE ? "store"
                                                 : "other method");
    if (host != ZIP_OPSYS_UNIX) entry << " not from Unix";
    if (stat.mtime != launcher::archiveTime()) entry << " another time";
    // A segment table is the one field Publish writes, to large files.
    const zip_int16_t segmentTables = zip_file_extra_fields_count_by_id(
        archive.get(), index, launcher::kSegmentFieldId, ZIP_FL_CENTRAL);
    if (segmentTables > 0) entry << " segmented";
    if (zip_file_extra_fields_count(archive.get(), index,
                                    ZIP_FL_LOCAL | ZIP_FL_CENTRAL) !=
        std::max<zip_int16_t>(segmentTables, 0))
      entry << " extra fields";
    layout.push_back(entry.str());
  }
  return layout;
}

// The bytes of every entry of an archive, read with libzip, by name.
Tree archiveData(const std::string& path) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), &zip_discard);
  if (!archive) return {{"", "cannot open " + path}};
  Tree data;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(archive.get(), index, 0), &zip_fclose);
    std::string& bytes = data[zip_get_name(archive.get(), index, 0)];
    char buffer[65536];
    for (zip_int64_t n;
         file && (n = zip_fread(file.get(), buffer, sizeof buffer)) > 0;)
      bytes.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// The names of an archive's entries as its central directory lists them,
// read with the launcher's reader; "out of order" in their place when an
// entry's local header does not lie after the one before.
std::vector<std::string> directoryOrder(const std::string& path) {
  launcher::FileHandle file;
  std::uint64_t size = 0;
  launcher::ArchiveIndex index;
  launcher::Status status =
      launcher::readArchiveIndex(path, &file, &size, &index);
  if (!status.ok()) return {status.text()};
  std::vector<std::string> names;
  std::uint64_t last = 0;
  for (const launcher::ArchiveEntry& entry : index.entries) {
    names.push_back(names.empty() || entry.headerOffset > last
                        ? index.name(entry)
                        : "out of order: " + index.name(entry));
    last = entry.headerOffset;
  }
  return names;
}

// The first bytes of a Windows program as MinGW's linker lays them out (the
// MZ header pointing at the PE signature at 0x80, an x86-64 file header),
// then `size` bytes of noise.
std::string windowsProgram(std::size_t size, std::uint32_t seed = 1) {
  std::string bytes = "MZ" + std::string(0x3A, '\0');
  bytes += std::string("\x80\0\0\0", 4) + std::string(0x40, '\0');
  bytes += std::string("PE\0\0\x64\x86", 6);
  return bytes + noise(size, seed);
}

// The Linux Publish in a folder of its own: links, pipes, resource limits
// and the OS's own texts are Linux's.
class PublishTest : public testing::Test {
 protected:
  ProcessResult runPublish(const std::vector<std::string>& args,
                           const ProcessOptions& options = ProcessOptions()) {
    std::vector<std::string> argv = {PUBLISH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, dir.path(), options);
  }
  std::string path(const std::string& name) const {
    return dir.path() + "/" + name;
  }

  ScopedTempDir dir;
};

// The order is the names' byte order within each folder, depth first, with a
// folder's entry right before its content; the bits are the files' own, a
// program's made runnable.
TEST_F(PublishTest, ArchiveLayout) {
  stage(path("staging"), {{"client.exe", "program", 0755},
                          {"a/", "", 0700},
                          {"a/inner.txt", "inner", 0600},
                          {"a.txt", "after the folder a"},
                          {"B.txt", "upper case first"},
                          {"empty/", "", 0755},
                          {"tool.EXE", "a program without its bit", 0644},
                          {"zero.dat", ""},
                          {"\xC3\xA9t\xC3\xA9.txt", "beyond ASCII"}});
  std::ostringstream out, progress;
  launcher::Status status = launcher::publishRelease(
      path("staging"), "2.0", path("releases"), nullptr, out, progress);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(archiveLayout(path("releases/client.zip")),
            (std::vector<std::string>{
                "client/ 40755 store",
                "client/B.txt 100644 deflate",
                "client/a/ 40700 store",
                "client/a/inner.txt 100600 deflate",
                "client/a.txt 100644 deflate",
                "client/client.exe 100755 deflate",
                "client/empty/ 40755 store",
                "client/tool.EXE 100755 deflate",
                "client/zero.dat 100644 deflate",
                "client/\xC3\xA9t\xC3\xA9.txt 100644 deflate",
            }));
  // libzip turns the time into DOS time in the local time zone.
  const std::time_t time = launcher::archiveTime();
  const std::tm local = *std::localtime(&time);
  EXPECT_EQ(std::vector<int>({local.tm_year, local.tm_mon, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec}),
            std::vector<int>({100, 0, 1, 0, 0, 0}));

  const std::string archiveSize =
      grouped(fs::file_size(path("releases/client.zip")));
  const std::string wrote = "Wrote " + path("releases");
  EXPECT_EQ(out.str(),
            "Release 2.0: 7 files and 2 folders, 83 bytes, "
            "compressed to " +
                archiveSize + " bytes\n" + wrote + "/client.zip\n" + wrote +
                "/version.txt\n");
  EXPECT_EQ(progress.str(), "");
  EXPECT_EQ(readFile(path("releases/version.txt")), "2.0\n");
  ScopedTempDir installed;
  std::ostringstream extraction;
  ASSERT_TRUE(
      unpack(path("releases/client.zip"), installed.path(), extraction));
  EXPECT_EQ(readTree(installed.path()), readTree(path("staging")));
}

// Names and entries the launcher would not unpack as they are: the path is
// named, and nothing is written, not even the missing output folder.
TEST_F(PublishTest, RefusesWhatTheLauncherCannotUnpack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& staging)> spoil;
    std::string err;
  } cases[] = {
      {"a link to a file",
       [](const std::string& s) {
         fs::create_symlink("../notes.txt", s + "/data/levels/notes");
       },
       "Cannot publish: staging/data/levels/notes is a link or a special "
       "file\n"},
      {"a link to a folder",
       [](const std::string& s) { fs::create_symlink("data", s + "/more"); },
       "Cannot publish: staging/more is a link or a special file\n"},
      {"the program a link",
       [](const std::string& s) {
         fs::rename(s + "/client.exe", s + "/data/client.exe");
         fs::create_symlink("data/client.exe", s + "/client.exe");
       },
       "Cannot publish: staging/client.exe is a link or a special file\n"},
      {"a named pipe",
       [](const std::string& s) { mkfifo((s + "/data/pipe").c_str(), 0644); },
       "Cannot publish: staging/data/pipe is a link or a special file\n"},
      {"a back slash",
       [](const std::string& s) { writeFile(s + "/data/a\\b.txt", ""); },
       "Cannot publish: the name of staging/data/a\\b.txt holds \"\\\" or "
       "\":\", which the launcher skips\n"},
      {"a colon", [](const std::string& s) { fs::create_directory(s + "/C:"); },
       "Cannot publish: the name of staging/C: holds \"\\\" or \":\", which "
       "the launcher skips\n"},
      {"not UTF-8",
       [](const std::string& s) { writeFile(s + "/data/\xFF.txt", ""); },
       "Cannot publish: the name of staging/data/\xFF.txt is not UTF-8\n"},
      {"a character Windows refuses",
       [](const std::string& s) { writeFile(s + "/data/why?.txt", ""); },
       "Cannot publish: the name of staging/data/why?.txt holds one of "
       "<>\"|?* or a control character, which Windows refuses\n"},
      {"a final dot",
       [](const std::string& s) { fs::create_directory(s + "/data/more."); },
       "Cannot publish: the name of staging/data/more. ends in a dot or a "
       "blank, which Windows drops\n"},
      {"a device name",
       [](const std::string& s) { writeFile(s + "/data/Nul.txt", ""); },
       "Cannot publish: the name of staging/data/Nul.txt is a device name on "
       "Windows (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with any "
       "extension)\n"},
      {"names that differ only in case",
       [](const std::string& s) { writeFile(s + "/data/LEVELS", ""); },
       "Cannot publish: staging/data/LEVELS and staging/data/levels differ "
       "only in case, which Windows does not tell apart\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir scratch;
    const std::string staging = scratch.path() + "/staging";
    stage(staging, {{"client.exe", "program", 0755},
                    {"notes.txt", "notes"},
                    {"data/levels/1.txt", "level 1"}});
    c.spoil(staging);
    ProcessResult result = runProcess({PUBLISH_PATH, "staging", "1.4", "out"},
                                      scratch.path(), ProcessOptions());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(exists(scratch.path() + "/out"));
  }
}

// One rule for names, from both sides: Publish refuses a folder holding a
// name exactly when the launcher would skip an entry of that name.
TEST_F(PublishTest, RefusesExactlyTheNamesTheLauncherSkips) {
  // Each name, and whether it is refused (and skipped).
  const std::pair<std::string, bool> names[] = {
      {"plain.txt", false},
      {"\xC3\xA9t\xC3\xA9.txt", false},
      // Looks like a temporary name of older launchers.
      {"a.0123abcd.tmp", false},
      {"~launcher-notes.txt", false},
      {"a\\b.txt", true},
      {"C:", true},
      {"\xFF.txt", true},
      {"~launcher-0123456789abcdef.tmp", true},
      {"~launcher-0123456789abcdef.old", true},
      // libzip's, named after one.
      {"~launcher-0123456789abcdef.tmp.Ab12Cd", true},
      // Names Windows refuses or changes, and their near misses.
      {"con", true},
      {"NUL.txt", true},
      {"Aux.tar.gz", true},
      {"prn .txt", true},
      {"COM1", true},
      {"lpt9.log", true},
      {"COM\xC2\xB9", true},  // a superscript one
      {"COM0", false},
      {"LPT10", false},
      {"CONSOLE", false},
      {"con-notes.txt", false},
      {"nul_", false},
      {"notes.", true},
      {"notes ", true},
      {"...", true},
      {".. ", true},
      {".hidden", false},
      {" leading blank", false},
      {"a<b", true},
      {"a>b", true},
      {"say \"hi\"", true},
      {"a|b", true},
      {"why?", true},
      {"*.txt", true},
      {"tab\there", true},
      {"del\x7F", true},
      {"caf\xC3\xA9 \xE2\x82\xAC.txt", false},
  };
  for (const auto& [name, refused] : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    launcher::TopFolder top;
    std::string rest;
    const bool skipped = top.place("client-1.4/data/" + name, &rest) ==
                         launcher::TopFolder::Place::kUnsafe;
    ScopedTempDir scratch;
    stage(scratch.path() + "/staging",
          {{"client.exe", "program", 0755}, {"data/" + name, "x"}});
    std::ostringstream out, progress;
    launcher::Status status = launcher::publishRelease(
        scratch.path() + "/staging", "1.4", scratch.path() + "/out", nullptr,
        out, progress);
    EXPECT_EQ(skipped, refused);
    EXPECT_EQ(!status.ok(), skipped) << status.text();
    if (skipped) {
      EXPECT_EQ(status.kind(), launcher::Status::Kind::kRefused);
      EXPECT_FALSE(exists(scratch.path() + "/out"));
    }
  }
}

// A Publish that was killed left its temporary files; the next one removes
// them, and only them.
TEST_F(PublishTest, RemovesLeftoversOfAKilledRun) {
  stage(path("staging"), {{"client.exe", "program", 0755}});
  fs::create_directory(path("releases"));
  const std::vector<std::string> leftovers = {
      "~launcher-0123456789abcdef.tmp",
      "~launcher-0123456789abcdef.tmp.Ab12Cd"};
  for (const std::string& name : leftovers)
    writeFile(path("releases/" + name), "left by a killed run");
  writeFile(path("releases/notes.txt"), "the operator's");
  ProcessResult result = runPublish({"staging", "1.4", "releases"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(listDir(path("releases")),
            (std::vector<std::string>{"client.zip", "notes.txt", "publish.lock",
                                      "version.txt"}));
}

// The release writer writes the entries it is given in their order, whichever
// of the release's they are (an appended release writes the changed ones
// alone, to a scratch archive never committed). Until commit() the archive
// is a temporary file beside its path; a writer that goes uncommitted
// leaves nothing there and the file at its path as it was.
TEST_F(PublishTest, ReleaseWriterWritesTheEntriesGivenAndLeavesNoScratch) {
  const std::string large(5000, 'x');
  stage(path("staging"),
        {{"client.exe", "program", 0755}, {"large.dat", large}});
  fs::create_directory(path("releases"));
  const std::string archive = path("releases/client.zip");
  writeFile(archive, "the release before");
  launcher::Release release;
  release.version = "2.0";
  release.top = {"client/", path("staging"), true, 0, 0755};
  release.items = {
      {"client/client.exe", path("staging/client.exe"), false, 7, 0755},
      {"client/large.dat", path("staging/large.dat"), false, large.size(),
       0644}};
  launcher::SegmentLayout layout;
  layout.above = 1000;
  layout.min = 256;
  layout.average = 1024;
  layout.max = 2048;
  std::ostringstream progress;
  {
    launcher::ReleaseWriter scratch(release,
                                    {&release.items[1], &release.items[0]},
                                    archive, nullptr, 0, layout, progress);
    launcher::Status status = scratch.write();
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(fs::path(scratch.writtenPath()).parent_path(),
              fs::path(path("releases")));
    EXPECT_EQ(scratch.size(), fs::file_size(scratch.writtenPath()));
    EXPECT_EQ(
        archiveLayout(scratch.writtenPath()),
        (std::vector<std::string>{"client/large.dat 100644 deflate segmented",
                                  "client/client.exe 100755 deflate",
                                  "launcher/segments 100644 store"}));
  }
  EXPECT_EQ(listDir(path("releases")),
            (std::vector<std::string>{"client.zip"}));
  EXPECT_EQ(readFile(archive), "the release before");

  launcher::ReleaseWriter writer(release, launcher::everyEntry(release),
                                 archive, nullptr, 0, layout, progress);
  launcher::Status status = writer.write();
  if (status.ok()) status = writer.commit();
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(listDir(path("releases")),
            (std::vector<std::string>{"client.zip"}));
  EXPECT_EQ(writer.size(), fs::file_size(archive));
  EXPECT_EQ(
      directoryOrder(archive),
      (std::vector<std::string>{"client/", "client/client.exe",
                                "client/large.dat", "launcher/segments"}));
  EXPECT_EQ(archiveData(archive).at("client/large.dat"), large);
  EXPECT_EQ(progress.str(), "");
}

// A failure part way leaves no temporary file and the old release as it was.
TEST_F(PublishTest, FailureLeavesTheOldReleaseAlone) {
  stage(path("staging"), {{"client.exe", "program", 0755}});
  struct Case {
    const char* name;
    std::string output;
    std::function<void()> prepare;
    std::string err;
    bool archiveReplaced;  // only the last rename failed
  } cases[] = {
      {"the archive's name taken by a folder", "releases",
       [this] {
         fs::remove(path("releases/client.zip"));
         fs::create_directories(path("releases/client.zip/old"));
       },
       "Failed to write file releases/client.zip: Is a directory\n", false},
      {"the version's name taken by a folder", "releases",
       [this] {
         fs::remove(path("releases/version.txt"));
         fs::create_directories(path("releases/version.txt/old"));
       },
       "Failed to write file releases/version.txt: Is a directory; "
       "releases/client.zip is already the new one\n",
       true},
      {"no parent folder", "nowhere/releases", [] {},
       "Failed to create folder nowhere/releases: No such file or "
       "directory\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("releases"));
    fs::create_directory(path("releases"));
    writeFile(path("releases/client.zip"), "the old archive");
    writeFile(path("releases/version.txt"), "1.3\n");
    c.prepare();
    const Tree before = readTree(path("releases"));
    ProcessResult result = runPublish({"staging", "1.4", c.output});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    Tree after = readTree(path("releases"));
    // The lock stays, empty, in a folder that Publish could write to.
    if (c.output == "releases") {
      EXPECT_EQ(after["publish.lock"], "");
    }
    after.erase("publish.lock");
    if (c.archiveReplaced) {
      EXPECT_EQ(after["client.zip"].substr(0, 2), "PK");
      after["client.zip"] = before.at("client.zip");
    }
    EXPECT_EQ(after, before);
    EXPECT_FALSE(exists(path("nowhere")));
  }
}

// Each launcher lies below launcher/<its platform>, told by its format
// whatever its name, the platforms in the order of their names and after
// every entry of the client, in the directory and in the bytes; its bits
// are recorded runnable.
TEST_F(PublishTest, LaunchersGoLastBelowTheirPlatform) {
  stage(path("staging"), {{"client.exe", "program", 0755},
                          {"data/notes.txt", "notes"},
                          {"zz.txt", "last by its name"}});
  fs::copy_file(LAUNCHER_PATH, path("Launcher"));
  fs::permissions(path("Launcher"), fs::perms(0750));
  fs::create_directory(path("windows build"));
  writeFile(path("windows build/Tarvon.exe"), windowsProgram(5000));
  fs::permissions(path("windows build/Tarvon.exe"), fs::perms(0644));
  ProcessResult result =
      runPublish({"--launcher", "windows build/Tarvon.exe", "--launcher",
                  "Launcher", "staging", "1.4", "releases"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string archive = path("releases/client.zip");
  EXPECT_EQ(result.out,
            "Release 1.4: 3 files and 1 folder, 28 bytes, compressed to " +
                grouped(fs::file_size(archive)) +
                " bytes\n"
                "Launcher launcher/linux/Launcher: " +
                grouped(fs::file_size(LAUNCHER_PATH)) +
                " bytes\n"
                "Launcher launcher/windows/Tarvon.exe: 5,134 bytes\n"
                "Wrote releases/client.zip\n"
                "Wrote releases/version.txt\n");
  // A launcher build as large as this test's is segmented, and the tables
  // come last.
  const bool segmented = fs::file_size(LAUNCHER_PATH) > launcher::kSegmentAbove;
  std::vector<std::string> layout = {
      "client/ 40755 store",
      "client/client.exe 100755 deflate",
      "client/data/ 40755 store",
      "client/data/notes.txt 100644 deflate",
      "client/zz.txt 100644 deflate",
      std::string("launcher/linux/Launcher 100750 deflate") +
          (segmented ? " segmented" : ""),
      "launcher/windows/Tarvon.exe 100755 deflate"};
  std::vector<std::string> order = {"client/",
                                    "client/client.exe",
                                    "client/data/",
                                    "client/data/notes.txt",
                                    "client/zz.txt",
                                    "launcher/linux/Launcher",
                                    "launcher/windows/Tarvon.exe"};
  if (segmented) {
    layout.push_back("launcher/segments 100644 store");
    order.push_back("launcher/segments");
  }
  EXPECT_EQ(archiveLayout(archive), layout);
  EXPECT_EQ(directoryOrder(archive), order);
  const Tree data = archiveData(archive);
  EXPECT_TRUE(data.at("launcher/linux/Launcher") == readFile(LAUNCHER_PATH));
  EXPECT_TRUE(data.at("launcher/windows/Tarvon.exe") ==
              readFile(path("windows build/Tarvon.exe")));
}

// A signed release's mirrors are a stored entry after the launchers and
// before the segment tables, in a fresh archive and in one appended; a
// release without them has none.
TEST_F(PublishTest, MirrorsAreAStoredEntryAfterTheLaunchers) {
  stage(path("staging"),
        {{"client.exe", "program", 0755}, {"data/notes.txt", "notes"}});
  ASSERT_EQ(runPublish({"--new-key", "a.key"}).exitCode, 0);
  fs::copy_file(LAUNCHER_PATH, path("Launcher"));
  const bool segmented = fs::file_size(LAUNCHER_PATH) > launcher::kSegmentAbove;
  struct Case {
    const char* version;
    std::vector<std::string> mirrors;  // the option
    const char* listed;                // the entry's bytes, "" for none
    bool appended;
  } cases[] = {
      {"1.4",
       {"--mirrors", "http://a.example/ \t https://b.example:8443/cdn"},
       "http://a.example/ https://b.example:8443/cdn/\n",
       false},
      {"1.5", {"--mirrors", "http://c.example/"}, "http://c.example/\n", true},
      {"1.6", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    writeFile(path("staging/data/notes.txt"),
              std::string("notes ") + c.version);
    std::vector<std::string> args = {"--key", "a.key"};
    if (!c.appended) args.insert(args.end(), {"--release-number", "1"});
    args.insert(args.end(), {"--launcher", "Launcher"});
    args.insert(args.end(), c.mirrors.begin(), c.mirrors.end());
    args.insert(args.end(), {"staging", c.version, "releases"});
    ProcessResult result = runPublish(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.find("Appended") != std::string::npos, c.appended)
        << result.out;
    const std::string line =
        std::string("Mirrors launcher/mirrors: ") + c.listed;
    EXPECT_EQ(result.out.find(line) != std::string::npos, *c.listed != '\0')
        << result.out;
    const std::string archive = path("releases/client.zip");
    std::vector<std::string> order = {"client/", "client/client.exe",
                                      "client/data/", "client/data/notes.txt",
                                      "launcher/linux/Launcher"};
    if (*c.listed) order.push_back("launcher/mirrors");
    if (segmented) order.push_back("launcher/segments");
    // Appended, the unchanged entries lie where they were, in the old bytes.
    std::vector<std::string> listed = directoryOrder(archive);
    for (std::string& name : listed)
      if (c.appended && name.rfind("out of order: ", 0) == 0) name.erase(0, 14);
    EXPECT_EQ(listed, order);
    if (*c.listed) {
      EXPECT_EQ(archiveData(archive)["launcher/mirrors"], c.listed);
      if (!c.appended) {
        EXPECT_EQ(archiveLayout(archive)[5], "launcher/mirrors 100644 store");
      }
    }
  }
}

// A launcher that is not one, that cannot be read, whose name the launcher
// would skip, or a second one of a platform: the file is named, and nothing
// is written.
TEST_F(PublishTest, RefusesLaunchersItCannotCarry) {
  const std::string notAProgram =
      " is not a Windows program (PE) or a Linux program (ELF)\n";
  struct Case {
    const char* name;
    std::vector<std::string> launchers;
    std::string err;
  };
  std::vector<Case> cases = {
      {"missing",
       {"nowhere/Launcher"},
       "Failed to read file nowhere/Launcher: No such file or directory\n"},
      {"a folder",
       {"build"},
       "Cannot publish: the launcher build is a folder, not a file\n"},
      {"a link",
       {"link"},
       "Cannot publish: the launcher link is a link or a "
       "special file\n"},
      {"empty", {"empty"}, "Cannot publish: the launcher empty" + notAProgram},
      {"a script",
       {"run.sh"},
       "Cannot publish: the launcher run.sh" + notAProgram},
      {"a DOS program",
       {"dos.exe"},
       "Cannot publish: the launcher dos.exe is not a Windows program (PE): "
       "it starts with \"MZ\" but has no PE signature where its header "
       "points, within its first 4096 bytes\n"},
      {"a name Windows refuses",
       {"build/why?.exe"},
       "Cannot publish: the name of the launcher build/why?.exe holds one of "
       "<>\"|?* or a control character, which Windows refuses\n"},
      {"a name of the launcher's own files",
       {"build/~launcher-0123456789abcdef.tmp"},
       "Cannot publish: the name of the launcher "
       "build/~launcher-0123456789abcdef.tmp has the form of the launcher's "
       "own files, which the launcher skips\n"},
      {"two for Linux",
       {"build/Launcher", "Launcher.exe", "Launcher"},
       "Cannot publish: the launchers build/Launcher and Launcher are both "
       "for linux; give one for each platform\n"},
      {"two for Windows",
       {"Launcher.exe", "build/Launcher.exe"},
       "Cannot publish: the launchers Launcher.exe and build/Launcher.exe "
       "are both for windows; give one for each platform\n"},
  };
  // Root reads whatever the bits say.
  if (geteuid() != 0)
    cases.push_back({"unreadable",
                     {"secret.exe"},
                     "Failed to read file secret.exe: Permission denied\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir scratch;
    const auto at = [&scratch](const std::string& name) {
      return scratch.path() + "/" + name;
    };
    stage(at("staging"), {{"client.exe", "program", 0755}});
    fs::create_directory(at("build"));
    writeFile(at("Launcher"), readFile(LAUNCHER_PATH).substr(0, 8192));
    writeFile(at("build/Launcher"), "\177ELF another build");
    fs::create_symlink("Launcher", at("link"));
    writeFile(at("empty"), "");
    writeFile(at("run.sh"), "#!/bin/sh\nexec ./client.exe\n");
    writeFile(at("dos.exe"), "MZ" + std::string(100, '\0'));
    for (const char* name :
         {"Launcher.exe", "build/Launcher.exe", "build/why?.exe", "secret.exe",
          "build/~launcher-0123456789abcdef.tmp"})
      writeFile(at(name), windowsProgram(100));
    fs::permissions(at("secret.exe"), fs::perms::none);
    std::vector<std::string> args;
    for (const std::string& launcher : c.launchers)
      args.insert(args.end(), {"--launcher", launcher});
    args.insert(args.end(), {"staging", "1.4", "out"});
    std::vector<std::string> argv = {PUBLISH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = runProcess(argv, scratch.path(), ProcessOptions());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(exists(at("out")));
  }
}

// Files beyond the threshold get a progress line on standard error, and a
// file larger than the address space is packed: nothing is held whole.
TEST_F(PublishTest, LargeFolderShowsProgressInLittleMemory) {
  constexpr std::uint64_t kSize = 300ull << 20;
  stage(path("staging"), {{"client.exe", "program", 0755}, {"data/", ""}});
  // A file of zeros without blocks on disk: quick to make and to compress.
  writeFile(path("staging/data/huge.pak"), "");
  fs::resize_file(path("staging/data/huge.pak"), kSize);
  ProcessOptions options;
#if !defined(LAUNCHER_SANITIZED) && !defined(__SANITIZE_ADDRESS__)
  // The sanitizers reserve more address space than that at once.
  options.limits = {{RLIMIT_AS, 256ull << 20}};
#endif
  ProcessResult result = runPublish({"staging", "1.5", "releases"}, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string progress;
  for (int figure = 0; figure <= 100; ++figure)
    progress += "\rCompressing: " + std::to_string(figure) + "%";
  EXPECT_EQ(result.err, progress + "\n");
  EXPECT_EQ(result.out,
            "Release 1.5: 2 files and 1 folder, 314,572,807 bytes, "
            "compressed to " +
                grouped(fs::file_size(path("releases/client.zip"))) +
                " bytes\n"
                "Wrote releases/client.zip\n"
                "Wrote releases/version.txt\n");
  EXPECT_EQ(archiveLayout(path("releases/client.zip")),
            (std::vector<std::string>{"client/ 40755 store",
                                      "client/client.exe 100755 deflate",
                                      "client/data/ 40755 store",
                                      "client/data/huge.pak 100644 "
                                      "deflate segmented",
                                      "launcher/segments 100644 store"}));
}

// libzip keeps every file's source until the archive is written; they must
// not hold a file open each.
TEST_F(PublishTest, ThousandsOfFilesWithFewOpenFiles) {
  constexpr int kFolders = 20, kFilesPerFolder = 100;
  stage(path("staging"), {{"client.exe", "program", 0755}});
  std::uint64_t bytes = 7;
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = path("staging/" + std::to_string(f));
    fs::create_directory(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string data = "file " + std::to_string(i);
      writeFile(folder + "/" + std::to_string(i), data);
      bytes += data.size();
    }
  }
  ProcessOptions options;
  options.limits = {{RLIMIT_NOFILE, 32}};
  ProcessResult result = runPublish({"staging", "3.0", "releases"}, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Release 3.0: 2,001 files and 20 folders, " + grouped(bytes) +
                " bytes, compressed to " +
                grouped(fs::file_size(path("releases/client.zip"))) +
                " bytes\n"
                "Wrote releases/client.zip\n"
                "Wrote releases/version.txt\n");
  std::vector<std::string> layout = archiveLayout(path("releases/client.zip"));
  ASSERT_EQ(layout.size(), 1u + kFolders + kFolders * kFilesPerFolder + 1);
  EXPECT_EQ(layout[1], "client/0/ 40755 store");
  EXPECT_EQ(layout[2], "client/0/0 100644 deflate");
  EXPECT_EQ(layout[3], "client/0/1 100644 deflate");
  EXPECT_EQ(layout[4], "client/0/10 100644 deflate");
}

// End to end, with the Publish under test and the launcher under test.
class LauncherPublishTest : public LauncherTest {
 protected:
  ProcessResult runPublish(const std::vector<std::string>& args,
                           ProcessOptions options = ProcessOptions()) {
    std::vector<std::string> argv = publishCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = runProcess(argv, side.path(), options);
    if (expectCrLf()) {
      result.out = fromCrLf(result.out);
      result.err = fromCrLf(result.err);
    }
    return result;
  }

  // A client folder as an operator stages it: the program, nested folders,
  // an empty one, names beyond ASCII.
  void stageClient() {
    stage(staging(), {{"client.exe", sampleClient(), 0755},
                      {"data/empty/", "", 0755},
                      {"data/levels/1.txt", "level 1"},
                      {"data/notes.txt", "release 1.4"},
                      {"donn\xC3\xA9"
                       "es/\xE5\x9C\xB0\xE5\x9B\xBE.txt",
                       "map"},
                      {"readme.txt", ""}});
  }

  // The launchers an operator ships, beside the client folder: the Linux
  // one built with the tests, and the Windows launcher under test when the
  // tests run one, else a small Windows program. Their options for Publish.
  std::vector<std::string> stageLaunchers() {
    fs::create_directories(side.path() + "/linux");
    fs::copy_file(LAUNCHER_PATH, side.path() + "/linux/Launcher");
    fs::create_directories(side.path() + "/windows");
    const std::string windows = launcherCommand().back();
    const bool underTest = windows.size() > 4 &&
                           windows.compare(windows.size() - 4, 4, ".exe") == 0;
    writeFile(side.path() + "/windows/Launcher.exe",
              underTest ? readFile(windows) : windowsProgram(100000));
    return {"--launcher", "linux/Launcher", "--launcher",
            "windows/Launcher.exe"};
  }

  std::string staging() const { return side.path() + "/staging"; }
  std::string releases() const { return side.path() + "/releases"; }
};

TEST_F(LauncherPublishTest, PublishedReleaseInstallsWhole) {
  stageClient();
  ProcessResult published = runPublish({"staging", "1.4", "releases"});
  EXPECT_EQ(published.exitCode, 0);
  EXPECT_EQ(published.err, "");
  const std::uint64_t bytes = sampleClient().size() + 7 + 11 + 3;
  EXPECT_EQ(published.out,
            "Release 1.4: 5 files and 4 folders, " + grouped(bytes) +
                " bytes, compressed to " +
                grouped(fs::file_size(releases() + "/client.zip")) +
                " bytes\n"
                "Wrote releases/client.zip\n"
                "Wrote releases/version.txt\n");
  EXPECT_EQ(
      listDir(releases()),
      (std::vector<std::string>{"client.zip", "publish.lock", "version.txt"}));
  EXPECT_EQ(readFile(releases() + "/version.txt"), "1.4\n");

  server.serve("/version.txt", readFile(releases() + "/version.txt"));
  server.serve("/client.zip", readFile(releases() + "/client.zip"));
  ProcessResult result = run({"--windowed"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "No local client found\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "\rDownloading client: 100%\n"
            "\rExtracting files: 0%\rExtracting files: 10%"
            "\rExtracting files: 20%\rExtracting files: 30%"
            "\rExtracting files: 40%\rExtracting files: 50%"
            "\rExtracting files: 60%\rExtracting files: 70%"
            "\rExtracting files: 80%\rExtracting files: 90%"
            "\rExtracting files: 100%\n");
  EXPECT_EQ(readTree(clientDir()), readTree(staging()));
  EXPECT_TRUE(fs::is_directory(clientDir() + "/data/empty"));
  EXPECT_EQ(clientRun(), (std::vector<std::string>{clientDir(), "--windowed"}));
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
}

// The launcher installs a release that carries launchers as it installs
// one without, the launchers' entries unpacked nowhere; the one for this
// platform is the running launcher itself, so nothing more happens. (An
// older launcher takes the client's top folder from the first entry and
// skips the launchers' entries after it, each with a line.)
TEST_F(LauncherPublishTest, ReleaseCarryingLaunchersInstallsTheClientAlone) {
  stageClient();
  std::vector<std::string> args = stageLaunchers();
  args.insert(args.end(), {"staging", "1.4", "releases"});
  ProcessResult published = runPublish(args);
  ASSERT_EQ(published.exitCode, 0) << published.err;
  EXPECT_EQ(published.err, "");

  server.serve("/version.txt", readFile(releases() + "/version.txt"));
  server.serve("/client.zip", readFile(releases() + "/client.zip"));
  ProcessResult result = run({});
  EXPECT_EQ(result.exitCode, 0);
  // Ten entries of the client and two launchers, and the segment tables when
  // a launcher is large enough to be segmented.
  bool segmented = false;
  for (const char* launcher : {"linux/Launcher", "windows/Launcher.exe"})
    segmented = segmented || fs::file_size(side.path() + "/" + launcher) >
                                 launcher::kSegmentAbove;
  EXPECT_EQ(result.out,
            "No local client found\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "\rDownloading client: 100%\n" +
                extraction::progressOf(segmented ? 13 : 12));
  EXPECT_EQ(readTree(clientDir()), readTree(staging()));
  EXPECT_FALSE(exists(clientDir() + "/launcher"));
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"Tarvon client", "client.zip",
                                      "launcher.files", "launcher.lock",
                                      "launcher.self", "version.txt"}));
  EXPECT_EQ(clientRun(), (std::vector<std::string>{clientDir()}));
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
}

// A large file is written in segments that the launcher inflates side by
// side; unzip, bsdtar and Python's zipfile read the same bytes from it as
// from any archive, and its table checks by hand.
TEST_F(LauncherPublishTest, SegmentedEntriesUnpackWithEveryTool) {
  constexpr std::uint64_t kSize = (40ull << 20) + 12345;
  stage(staging(), {{"client.exe", sampleClient(), 0755}, {"data/", ""}});
  writeFile(staging() + "/data/world.pak",
            generatedBytes(0, kSize - 100000) + noise(100000));
  ProcessResult published = runPublish({"staging", "1.4", "releases"});
  ASSERT_EQ(published.exitCode, 0) << published.err;
  const std::string archive = releases() + "/client.zip";
  EXPECT_EQ(archiveLayout(archive)[3],
            "client/data/world.pak 100644 deflate segmented");
  const std::string expected = readFile(staging() + "/data/world.pak");
  const std::string entry = "client/data/world.pak";
  const std::string unpacked = side.path() + "/unpacked";
  for (const std::string& tool :
       {"unzip -p '" + archive + "' " + entry,
        "bsdtar -xOf '" + archive + "' " + entry,
        "python3 -c 'import sys, zipfile; sys.stdout.buffer.write("
        "zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' '" +
            archive + "' " + entry}) {
    SCOPED_TRACE(tool);
    ProcessResult result =
        runProcess({"/bin/sh", "-c", tool + " > '" + unpacked + "'"},
                   side.path(), ProcessOptions());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(readFile(unpacked) == expected);
  }
  // Its table checks by hand, each segment against the file's bytes.
  const ProcessResult checked =
      runProcess({CHECK_SEGMENTS_PATH, archive}, side.path(), ProcessOptions());
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_TRUE(std::regex_match(
      checked.out, std::regex("client/data/world\\.pak: [0-9]+ segments\n")))
      << checked.out;

  server.serve("/version.txt", readFile(releases() + "/version.txt"));
  server.serve("/client.zip", readFile(archive));
  ProcessResult result = run({});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "No local client found\n"
            "Latest client version: 1.4\n"
            "Downloading newer client . . .\n"
            "\rDownloading client: 100%\n" +
                extraction::progressOf(5));
  EXPECT_TRUE(readFile(clientDir() + "/data/world.pak") == expected);
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
}

// The bytes of the entry `name` of an archive, its local header and data.
std::uint64_t entryBytes(const std::string& bytes, const std::string& name) {
  const ZipEntryPlace entry = findZipEntry(bytes, name);
  return entry.data - entry.local +
         launcher::decodeFixed32(bytes.data() + entry.central + 20);
}

// Published over a release without a signature, Publish says after its
// other lines what a player on that version fetches: the entries that the
// installed archive has no alike of, of a segmented one only the segments
// it has no segment of (by id), the segment tables and the directory with
// its end; nothing without the version text beside the archive.
TEST_F(LauncherPublishTest, SaysWhatPlayersOnTheVersionBeforeFetch) {
  stageClient();
  std::string pack = noise(9 << 20, 5);
  writeFile(staging() + "/data/world.pak", pack);
  ASSERT_EQ(runPublish({"staging", "1.4", "releases"}).exitCode, 0);
  const std::string archive = releases() + "/client.zip";
  const std::string wrote = "Wrote releases/version.txt\n";
  // The directory and end records, and the segment tables.
  const auto ends = [](const std::string& bytes) {
    launcher::ArchiveEnd end;
    const std::string tail =
        bytes.substr(bytes.size() - std::min<std::size_t>(
                                        bytes.size(), launcher::kZipEndBytes));
    EXPECT_TRUE(launcher::readArchiveEnd(tail, bytes.size(), &end).ok());
    return bytes.size() - end.directoryOffset +
           entryBytes(bytes, launcher::kSegmentTablesName);
  };
  const auto line = [&wrote](const ProcessResult& result) {
    const std::size_t at = result.out.find(wrote);
    EXPECT_NE(at, std::string::npos) << result.out;
    return at == std::string::npos ? "" : result.out.substr(at + wrote.size());
  };
  const auto megabytes = [](std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / 1e6);
    return std::string(text);
  };

  writeFile(staging() + "/data/notes.txt", "release 1.5");
  ProcessResult result = runPublish({"staging", "1.5", "releases"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::string bytes = readFile(archive);
  EXPECT_EQ(
      line(result),
      "Players on version 1.4 fetch " +
          megabytes(entryBytes(bytes, "client/data/notes.txt") + ends(bytes)) +
          " MB (1 file changed)\n");

  // A few bytes of the pack: its local header and the segment they lie in.
  pack.replace(5 << 20, 5, "other");
  writeFile(staging() + "/data/world.pak", pack);
  const std::string old = bytes;
  result = runPublish({"staging", "1.6", "releases"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  bytes = readFile(archive);
  // The table of the pack in an archive's bytes, read with the launcher's
  // reader.
  const auto tableOf = [this](const std::string& archiveBytes) {
    writeFile(side.path() + "/read.zip", archiveBytes);
    launcher::FileHandle file;
    std::uint64_t size = 0;
    launcher::ArchiveIndex index;
    launcher::SegmentTable table;
    EXPECT_TRUE(launcher::readArchiveIndex(side.path() + "/read.zip", &file,
                                           &size, &index)
                    .ok());
    EXPECT_TRUE(launcher::readSegmentTables(file.get(), size, &index).ok());
    for (const launcher::ArchiveEntry& entry : index.entries)
      if (index.name(entry) == "client/data/world.pak") {
        EXPECT_TRUE(launcher::entrySegmentTable(index, entry, &table));
      }
    return table;
  };
  std::set<launcher::SegmentId> had;
  for (const launcher::Segment& segment : tableOf(old).segments)
    had.insert(segment.id);
  const ZipEntryPlace world = findZipEntry(bytes, "client/data/world.pak");
  std::uint64_t fetched = world.data - world.local + ends(bytes);
  std::size_t fresh = 0;
  const std::vector<launcher::Segment> parts = tableOf(bytes).segments;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (had.count(parts[i].id)) continue;
    ++fresh;
    fetched +=
        (i + 1 < parts.size()
             ? parts[i + 1].offset
             : launcher::decodeFixed32(bytes.data() + world.central + 20)) -
        parts[i].offset;
  }
  EXPECT_EQ(fresh, 1u);
  EXPECT_EQ(line(result), "Players on version 1.5 fetch " + megabytes(fetched) +
                              " MB (1 file changed, 1 of " +
                              std::to_string(parts.size()) +
                              " segments in data/world.pak)\n");

  fs::remove(releases() + "/version.txt");
  result = runPublish({"staging", "1.7", "releases"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(line(result), "");
}

// The same folder gives the same bytes: whatever the files' times, the order
// they were made in and the time zone, and published over the last release.
TEST_F(LauncherPublishTest, SameFolderGivesTheSameArchive) {
  stageClient();
  ASSERT_EQ(runPublish({"staging", "1.4", "releases"}).exitCode, 0);
  const std::string first = readFile(releases() + "/client.zip");

  for (const auto& entry : fs::recursive_directory_iterator(staging()))
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() +
                                          std::chrono::hours(25));
  ASSERT_EQ(runPublish({"staging", "1.4", "releases"}).exitCode, 0);
  EXPECT_TRUE(readFile(releases() + "/client.zip") == first);
  EXPECT_EQ(
      listDir(releases()),
      (std::vector<std::string>{"client.zip", "publish.lock", "version.txt"}));

  // Made again, the last file first.
  fs::remove_all(staging());
  fs::create_directories(staging() + "/data/empty");
  writeFile(staging() + "/readme.txt", "");
  stage(staging(), {{"donn\xC3\xA9"
                     "es/\xE5\x9C\xB0\xE5\x9B\xBE.txt",
                     "map"},
                    {"data/notes.txt", "release 1.4"},
                    {"data/levels/1.txt", "level 1"},
                    {"client.exe", sampleClient(), 0755},
                    {"data/empty/", "", 0755}});
  for (const char* zone : {"UTC0", "JST-9", "EST5EDT"}) {
    SCOPED_TRACE(zone);
    ProcessOptions options;
    options.env["TZ"] = zone;
    const std::string output = std::string("releases-") + zone;
    ASSERT_EQ(runPublish({"staging", "1.4", output}, options).exitCode, 0);
    EXPECT_TRUE(readFile(side.path() + "/" + output + "/client.zip") == first);
  }
}

// Each refusal says why, exits with 1 (2 for wrong usage), and writes
// nothing: the release already there stays as it was.
TEST_F(LauncherPublishTest, RefusalsWriteNothing) {
  stageClient();
  ASSERT_EQ(runPublish({"--new-key", "a.key"}).exitCode, 0);
  fs::create_directory(releases());
  writeFile(releases() + "/client.zip", "the old archive");
  writeFile(releases() + "/version.txt", "1.3\n");
  const Tree staged = readTree(staging());
  const std::vector<std::string> sideFiles = listDir(side.path());
  const std::string usage =
      "Usage: Publish [--key <key file> [--release-number <n>]] [--full | "
      "--compact-above <percent>]\n"
      "               [--launcher <launcher file>]... [--mirrors \"<url> "
      "<url> ...\"]\n"
      "               <client folder> <version> <output folder>\n"
      "       Publish --new-key <key file>\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  std::vector<Case> cases = {
      {{}, 2, usage},
      {{"staging", "1.4"}, 2, usage},
      {{"staging", "1.4", "releases", "more"}, 2, usage},
      // A number only for a signed release, and after the key.
      {{"--release-number", "5", "staging", "1.4", "releases"}, 2, usage},
      {{"--release-number", "5", "--key", "a.key", "staging", "1.4",
        "releases"},
       2,
       usage},
      {{"--key", "a.key", "--release-number", "staging", "1.4", "releases"},
       2,
       usage},
      {{"staging", "", "releases"},
       1,
       "Cannot publish: the version is empty\n"},
      {{"staging", "1.4 beta", "releases"},
       1,
       "Cannot publish: the version holds white space\n"},
      {{"staging", "1.4\x7F", "releases"},
       1,
       "Cannot publish: the version holds a control character\n"},
      {{"staging", std::string(129, '7'), "releases"},
       1,
       "Cannot publish: the version is longer than 128 bytes\n"},
      {{"staging", "1/4", "releases"},
       1,
       "Cannot publish: the version holds \"/\" or \"\\\"\n"},
      {{"staging", "1\\4", "releases"},
       1,
       "Cannot publish: the version holds \"/\" or \"\\\"\n"},
      {{"nowhere", "1.4", "releases"},
       1,
       "Cannot publish: no folder nowhere\n"},
      {{"staging/readme.txt", "1.4", "releases"},
       1,
       "Cannot publish: staging/readme.txt is not a folder\n"},
      {{"staging/data", "1.4", "releases"},
       1,
       "Cannot publish: staging/data holds no file client.exe\n"},
      {{"staging", "1.4", "staging"},
       1,
       "Cannot publish: the output folder staging is the client folder\n"},
      {{"staging", "1.4", "./data/../staging/"},
       1,
       "Cannot publish: the output folder ./data/../staging/ is the client "
       "folder\n"},
      {{"staging", "1.4", "staging/data/new"},
       1,
       "Cannot publish: the output folder staging/data/new is inside the "
       "client folder staging\n"},
      {{"staging", "1.4", "releases/version.txt"},
       1,
       "Cannot publish: releases/version.txt is not a folder\n"},
      // A list of mirrors as the launcher reads one, after the other
      // options, for a signed release.
      {{"--mirrors", "http://a.example/ ftp://b.example/", "staging", "1.4",
        "releases"},
       1,
       "Cannot publish: --mirrors: the update server address is not an "
       "http:// or https:// address: ftp://b.example/\n"},
      {{"--key", "a.key", "--release-number", "5", "--mirrors",
        "http://a/ http://b/ http://c/ http://d/ http://e/", "staging", "1.4",
        "releases"},
       1,
       "Cannot publish: --mirrors: the update server address lists more "
       "than 4 mirrors: http://a/ http://b/ http://c/ http://d/ http://e/\n"},
      {{"--mirrors", " ", "staging", "1.4", "releases"},
       1,
       "Cannot publish: --mirrors: the update server address is empty\n"},
      {{"--mirrors", "http://a.example/", "staging", "1.4", "releases"},
       1,
       "Cannot publish: a list of mirrors is taken from a signed release "
       "only: give --key\n"},
      {{"--mirrors", "http://a.example/", "--key", "a.key", "staging", "1.4",
        "releases"},
       2,
       usage},
  };
  const std::string notANumber =
      "Cannot publish: the release number is not a decimal from 0 to "
      "18446744073709551615: ";
  for (const char* number :
       {"", "x", "-1", "+1", "07", "1.5", "18446744073709551616"}) {
    cases.push_back({{"--key", "a.key", "--release-number", number, "staging",
                      "1.4", "releases"},
                     1,
                     notANumber + number + "\n"});
  }
  // A signed release numbered from nothing would restart the series: not
  // into a folder whose archive is no signed release, nor into a new one,
  // which is not even made.
  const std::string noNumber =
      "Cannot publish: the output folder holds no earlier signed release to "
      "number this one from; give --release-number (1 for a first release)\n";
  cases.push_back(
      {{"--key", "a.key", "staging", "1.4", "releases"}, 1, noNumber});
  cases.push_back({{"--key", "a.key", "staging", "1.4", "new"}, 1, noNumber});
  // A share in whole percent, --full or --compact-above but not both, after
  // the signing options.
  const std::string notAShare =
      "Cannot publish: the share for --compact-above is not a whole number "
      "from 0 to 100: ";
  for (const char* share : {"", "x", "-1", "+1", "07", "2.5", "101"}) {
    cases.push_back({{"--compact-above", share, "staging", "1.4", "releases"},
                     1,
                     notAShare + share + "\n"});
  }
  cases.push_back(
      {{"--full", "--compact-above", "5", "staging", "1.4", "releases"},
       2,
       usage});
  cases.push_back(
      {{"--full", "--key", "a.key", "staging", "1.4", "releases"}, 2, usage});
  cases.push_back(
      {{"--compact-above", "staging", "1.4", "releases"}, 2, usage});
  // Launchers after the other options, each with its file.
  cases.push_back({{"--launcher", "staging/client.exe", "--key", "a.key",
                    "staging", "1.4", "releases"},
                   2,
                   usage});
  cases.push_back({{"--launcher", "staging/client.exe", "--full", "staging",
                    "1.4", "releases"},
                   2,
                   usage});
  cases.push_back({{"--launcher", "staging", "1.4", "releases"}, 2, usage});
  cases.push_back(
      {{"staging", "1.4", "releases", "--launcher", "staging/client.exe"},
       2,
       usage});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult result = runPublish(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(readTree(releases()), (Tree{{"client.zip", "the old archive"},
                                          {"version.txt", "1.3\n"}}));
    EXPECT_EQ(readTree(staging()), staged);
    EXPECT_EQ(listDir(side.path()), sideFiles);
  }
}

}  // namespace
