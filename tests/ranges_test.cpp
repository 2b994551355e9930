// Updates that fetch only what changed, and downloads that go on where they
// stopped, end to end: releases made by Publish, served by nginx as an
// operator would, by Python's http.server, which ignores ranges, and by the
// in-process server for what real servers rarely do.

#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>

#include "launcher_fixture.h"
#include "segments.h"
#include "zipreader.h"

namespace {

// What an update by pieces from 1.3 to 1.4 says: the megabytes reused and
// downloaded, then the progress lines.
const std::regex kUpdatedByPieces(
    " Local client version: 1\\.3\nLatest client version: 1\\.4\n"
    "Downloading newer client \\. \\. \\.\n"
    "Reusing ([0-9]+\\.[0-9]) MB of the installed archive, "
    "downloading ([0-9]+\\.[0-9]) MB\n"
    "\rDownloading client: 100%\n"
    "(\rExtracting files: [0-9]+%)+\n");

using namespace testing_support;
namespace fs = std::filesystem;

constexpr size_t kFiles = 40;
constexpr size_t kFileSize = 200 * 1000;
constexpr std::uint64_t kTailBytes = 256 << 10;  // what the launcher asks first

using FileHandle = launcher::FileHandle;
using launcher::openFile;

class LauncherRangesTest : public LauncherTest {
 protected:
  LauncherRangesTest() {
    fs::create_directories(root());
    for (size_t i = 0; i < kFiles; ++i)
      oldFiles["data/file" + std::to_string(10 + i) + ".bin"] =
          noise(kFileSize, static_cast<std::uint32_t>(i));
    oldFiles["data/removed.bin"] = noise(kFileSize, 1000);
    oldFiles["notes.txt"] = "release 1.3";
    newFiles = oldFiles;
    newFiles.erase("data/removed.bin");
    newFiles["data/file12.bin"] = noise(kFileSize, 2000);  // 5% changed
    newFiles["data/file31.bin"] = noise(kFileSize, 2001);
    newFiles["data/added.bin"] = noise(kFileSize, 2002);
    newFiles["notes.txt"] = "release 1.4";
  }

  std::string root() const { return side.path() + "/www"; }

  // The release of `files` made by Publish (with `options` before its
  // arguments), put where the server serves it: the archive first, the
  // version last.
  std::string publishRelease(const std::string& version, const Tree& files,
                             const std::vector<std::string>& options = {}) {
    const std::string staging = side.path() + "/staging-" + version;
    fs::remove_all(staging);
    for (const auto& [name, data] : files) {
      fs::create_directories(fs::path(staging + "/" + name).parent_path());
      writeFile(staging + "/" + name, data);
    }
    writeFile(staging + "/client.exe", sampleClient());
    fs::permissions(staging + "/client.exe", fs::perms(0755));
    std::vector<std::string> argv = publishCommand();
    const std::string out = side.path() + "/out-" + version;
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {staging, version, out});
    ProcessResult made = runProcess(argv, side.path(), ProcessOptions());
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const std::string archive = readFile(out + "/client.zip");
    writeFile(root() + "/client.zip", archive);
    writeFile(root() + "/version.txt", version + "\n");
    return archive;
  }

  Tree expectedTree(const Tree& files) {
    Tree tree = files;
    tree["client.exe"] = sampleClient();
    tree["settings.cfg"] = "the player's own";
    return tree;
  }

  // 1.3 installed by the launcher itself from `base`, then 1.4 published.
  void installOldThenPublishNew(const std::string& base) {
    oldArchive = publishRelease("1.3", oldFiles);
    ProcessResult first = run({}, base);
    ASSERT_EQ(readFile(work("version.txt")), "1.3\n") << first.out;
    ASSERT_TRUE(clientRun().size() == 1);
    writeFile(clientDir() + "/settings.cfg", "the player's own");
    newArchive = publishRelease("1.4", newFiles);
  }

  // A first install of newArchive killed once its download shows `share`
  // percent: how many bytes it kept (the server may have sent more into the
  // socket).
  std::uint64_t killFirstInstallAt(int share) {
    {
      StaticServer slow(StaticServer::Kind::kNginx, root(),
                        "limit_rate 4m; limit_rate_after 1m;");
      ProcessOptions options;
      options.killWhen = [share](const std::string& out) {
        return lastFigure(out, "Downloading client") >= share;
      };
      ProcessResult killed = run({}, slow.baseUrl(), options);
      EXPECT_TRUE(killed.killed) << killed.out;
    }
    EXPECT_TRUE(exists(work("client.zip.partial")));
    const std::uint64_t kept = exists(work("client.zip.partial"))
                                   ? fs::file_size(work("client.zip.partial"))
                                   : 0;
    EXPECT_GT(kept, 0u);
    return kept;
  }

  // The new release installed where nothing was: no file of the player's.
  void expectFirstInstalled(const ProcessResult& result) {
    EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
    Tree tree = expectedTree(newFiles);
    tree.erase("settings.cfg");
    EXPECT_EQ(readTree(clientDir()), tree);
    EXPECT_TRUE(readFile(work("client.zip")) == newArchive);
  }

  void expectUpdated(const ProcessResult& result) {
    EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
    EXPECT_EQ(readTree(clientDir()), expectedTree(newFiles));
    EXPECT_TRUE(readFile(work("client.zip")) == newArchive);
    EXPECT_FALSE(exists(work("client.zip.partial")));
    EXPECT_FALSE(exists(work("client.zip.partial.state")));
  }

  // The bytes of the new archive that differ from the old one's: the spans
  // (local header to the next) of the entries of newFiles that changed or
  // were added.
  std::uint64_t changedSpans() {
    const std::string path = side.path() + "/new.zip";
    writeFile(path, newArchive);
    FileHandle file;
    std::uint64_t size = 0;
    launcher::ArchiveIndex index;
    EXPECT_TRUE(launcher::readArchiveIndex(path, &file, &size, &index).ok());
    std::vector<std::pair<std::uint64_t, std::string>> starts;
    for (const launcher::ArchiveEntry& entry : index.entries)
      starts.push_back({entry.headerOffset, index.name(entry)});
    std::sort(starts.begin(), starts.end());
    std::uint64_t sum = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
      const std::string name = starts[i].second.substr(7);  // "client/"
      const std::uint64_t end = i + 1 < starts.size()
                                    ? starts[i + 1].first
                                    : index.end.directoryOffset;
      const auto now = newFiles.find(name);
      const auto before = oldFiles.find(name);
      if (now != newFiles.end() &&
          (before == oldFiles.end() || before->second != now->second))
        sum += end - starts[i].first;
    }
    return sum;
  }

  Tree oldFiles, newFiles;
  std::string oldArchive, newArchive;
};

TEST_F(LauncherRangesTest, UpdateFetchesOnlyWhatChanged) {
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  installOldThenPublishNew(nginx.baseUrl());
  const std::uint64_t before = nginx.bytesSent("/client.zip");
  const size_t requestsBefore = nginx.requests().size();

  ProcessResult result = run({}, nginx.baseUrl());
  expectUpdated(result);
  const std::uint64_t fetched = nginx.bytesSent("/client.zip") - before;
  const size_t ranges = nginx.requests().size() - requestsBefore - 1;
  // The changed spans, the end of the archive asked for first, and what
  // lies between pieces fetched as one.
  EXPECT_LE(fetched, changedSpans() + kTailBytes + ranges * (64 << 10));
  EXPECT_LT(fetched, newArchive.size() / 3);
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(result.out, lines, kUpdatedByPieces))
      << result.out;
  EXPECT_NEAR(std::stod(lines[2]), fetched / 1e6, 0.11);
  EXPECT_NEAR(std::stod(lines[1]) + std::stod(lines[2]),
              newArchive.size() / 1e6, 0.21);
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// A change inside a large pack costs about the change: Publish cuts the
// pack into segments by its content, and the update fetches only those it
// changed (an asset replaced in place, or one made longer, which moves
// every later byte), the others copied from the installed archive.
TEST_F(LauncherRangesTest, ChangeInsideAPackFetchesAboutTheChange) {
  // Assets of random bytes: what compresses least, so that every segment
  // fetched counts.
  std::string pack;
  for (std::uint32_t i = 0; i < 12; ++i) pack += noise(2 << 20, 500 + i);
  oldFiles["data/world.pak"] = pack;
  struct Case {
    const char* name;
    std::string pack;
    std::uint64_t changed;
  } cases[] = {
      {"an asset replaced in place",
       pack.substr(0, 10 << 20) + noise(1 << 20, 600) + pack.substr(11 << 20),
       1 << 20},
      {"an asset 100 KiB longer",
       pack.substr(0, 6 << 20) + noise((1 << 20) + (100 << 10), 601) +
           pack.substr(7 << 20),
       (1 << 20) + (100 << 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
    StaticServer nginx(StaticServer::Kind::kNginx, root());
    newFiles = oldFiles;
    newFiles["data/world.pak"] = c.pack;
    newFiles["notes.txt"] = "release 1.4";
    installOldThenPublishNew(nginx.baseUrl());
    const std::uint64_t before = nginx.bytesSent("/client.zip");
    ProcessResult result = run({}, nginx.baseUrl());
    expectUpdated(result);
    // The change, the segments it touches (at most two of 4 MiB beside
    // it), the end asked for first, and the small file that changed.
    const std::uint64_t fetched = nginx.bytesSent("/client.zip") - before;
    EXPECT_LE(fetched, c.changed + (8 << 20) + kTailBytes + (64 << 10));
    EXPECT_LT(fetched, pack.size() / 2);
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  }
}

// The segments of `name` in the archive `fresh` that the archive
// `installed` has alike (the same id, length and CRC-32), damaged in the
// middle of their compressed bytes: the archive can then be staged only by
// copying them from the installed file. How many of how many.
std::pair<size_t, size_t> damageSegmentsAlike(const std::string& folder,
                                              const std::string& installed,
                                              std::string* fresh,
                                              const std::string& name) {
  auto table = [&folder, &name](const std::string& bytes,
                                launcher::ArchiveEntry* entry) {
    const std::string path = folder + "/tables.zip";
    writeFile(path, bytes);
    FileHandle file;
    std::uint64_t size = 0;
    launcher::ArchiveIndex index;
    launcher::SegmentTable table;
    EXPECT_TRUE(launcher::readArchiveIndex(path, &file, &size, &index).ok());
    EXPECT_TRUE(launcher::readSegmentTables(file.get(), size, &index).ok());
    for (const launcher::ArchiveEntry& listed : index.entries)
      if (index.name(listed) == name &&
          launcher::entrySegmentTable(index, listed, &table))
        *entry = listed;
    return table;
  };
  launcher::ArchiveEntry entry;
  const launcher::SegmentTable old = table(installed, &entry);
  const launcher::SegmentTable now = table(*fresh, &entry);
  const size_t data = findZipEntry(*fresh, name).data;
  size_t damaged = 0;
  for (size_t s = 0; s < now.segments.size(); ++s) {
    const launcher::Segment& segment = now.segments[s];
    bool alike = false;
    for (const launcher::Segment& was : old.segments)
      alike |= was.id == segment.id && was.length == segment.length &&
               was.crc == segment.crc;
    if (!alike) continue;
    const std::uint64_t end = s + 1 < now.segments.size()
                                  ? now.segments[s + 1].offset
                                  : entry.compressedSize;
    (*fresh)[data + static_cast<size_t>((segment.offset + end) / 2)] ^= 0x20;
    ++damaged;
  }
  return {damaged, now.segments.size()};
}

// Staging writes a changed pack from its segments, copying those that the
// installed pack holds alike from it instead of inflating them again:
// served whole by a server that ignores ranges, with the archive's copies
// of those segments damaged, the update still ends in the new pack.
TEST_F(LauncherRangesTest, ChangedPackIsWrittenFromTheInstalledPack) {
  std::string pack;
  for (std::uint32_t i = 0; i < 12; ++i) pack += noise(2 << 20, 500 + i);
  oldFiles["data/world.pak"] = pack;
  newFiles["data/world.pak"] =
      pack.substr(0, 10 << 20) + noise(1 << 20, 600) + pack.substr(11 << 20);
  StaticServer python(StaticServer::Kind::kPython, root());
  installOldThenPublishNew(python.baseUrl());
  const auto [damaged, segments] = damageSegmentsAlike(
      side.path(), oldArchive, &newArchive, "client/data/world.pak");
  // All but the few that the new asset touches.
  EXPECT_GE(damaged + 4, segments);
  EXPECT_GE(damaged, 20u);
  writeFile(root() + "/client.zip", newArchive);
  ProcessResult result = run({}, python.baseUrl());
  expectUpdated(result);
  EXPECT_TRUE(std::regex_match(
      result.out,
      std::regex(" Local client version: 1\\.3\nLatest client version: "
                 "1\\.4\nDownloading newer client \\. \\. \\.\n"
                 "(\rDownloading client: [0-9]+%)+\n"
                 "(\rExtracting files: [0-9]+%)+\n")))
      << result.out;
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// A release appended to the installed one's archive: only what follows it
// is fetched, in one range, onto the end of "client.zip" in place, and
// nothing else is written there.
TEST_F(LauncherRangesTest, AppendedReleaseFetchesOnlyWhatFollows) {
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  installOldThenPublishNew(nginx.baseUrl());
  newArchive = appendedZip(oldArchive, newArchive);
  writeFile(root() + "/client.zip", newArchive);
  const std::uint64_t before = nginx.bytesSent("/client.zip");
  const size_t requestsBefore = nginx.requests().size();

  ProcessResult result = run({}, nginx.baseUrl());
  expectUpdated(result);
  EXPECT_FALSE(exists(work("launcher.journal")));
  // The end first, then the rest of what follows the installed archive.
  EXPECT_EQ(nginx.bytesSent("/client.zip") - before,
            newArchive.size() - oldArchive.size());
  EXPECT_EQ(nginx.requests().size() - requestsBefore, 3u);  // version too
  std::ostringstream shown;
  shown.setf(std::ios::fixed);
  shown.precision(1);
  shown << "Reusing " << oldArchive.size() / 1e6
        << " MB of the installed archive, downloading "
        << (newArchive.size() - oldArchive.size()) / 1e6 << " MB\n";
  EXPECT_NE(result.out.find(shown.str()), std::string::npos) << result.out;

  // A release appended to that one in turn: fetched alike.
  const std::string twice = newArchive;
  newFiles["data/file20.bin"] = noise(kFileSize, 3000);
  newFiles["notes.txt"] = "release 1.5";
  newArchive = appendedZip(twice, publishRelease("1.5", newFiles));
  writeFile(root() + "/client.zip", newArchive);
  writeFile(root() + "/version.txt", "1.5\n");
  result = run({}, nginx.baseUrl());
  EXPECT_EQ(readFile(work("version.txt")), "1.5\n") << result.out;
  EXPECT_EQ(readTree(clientDir()), expectedTree(newFiles));
  EXPECT_TRUE(readFile(work("client.zip")) == newArchive);
}

// Killed while it fetches what follows the installed archive, the next
// start cuts "client.zip" back to the installed release's before anything
// else, whether or not it reaches the server, and then updates.
TEST_F(LauncherRangesTest, KilledAppendIsCutBack) {
  {
    StaticServer nginx(StaticServer::Kind::kNginx, root());
    installOldThenPublishNew(nginx.baseUrl());
  }
  for (const auto& name : {"data/file50.bin", "data/file51.bin",
                           "data/file52.bin", "data/file53.bin"})
    newFiles[name] = noise(4 * kFileSize, 4000 + newFiles.size());
  newArchive = appendedZip(oldArchive, publishRelease("1.4", newFiles));
  writeFile(root() + "/client.zip", newArchive);
  {
    StaticServer slow(StaticServer::Kind::kNginx, root(),
                      "limit_rate 2m; limit_rate_after 300k;");
    ProcessOptions options;
    options.killWhen = [](const std::string& out) {
      return lastFigure(out, "Downloading client") >= 40;
    };
    ProcessResult killed = run({}, slow.baseUrl(), options);
    ASSERT_TRUE(killed.killed) << killed.out;
  }
  ASSERT_TRUE(exists(work("launcher.journal")));
  const std::string grown = readFile(work("client.zip"));
  EXPECT_GT(grown.size(), oldArchive.size());
  EXPECT_TRUE(grown.compare(0, oldArchive.size(), oldArchive) == 0);
  EXPECT_EQ(readFile(work("version.txt")), "1.3\n");

  // No server: the installed client starts, from an install made whole.
  ProcessResult offline = run({}, "http://127.0.0.1:9/");
  EXPECT_EQ(offline.exitCode, 0) << offline.out;
  EXPECT_TRUE(readFile(work("client.zip")) == oldArchive);
  EXPECT_FALSE(exists(work("launcher.journal")));
  EXPECT_EQ(readFile(work("version.txt")), "1.3\n");

  StaticServer nginx(StaticServer::Kind::kNginx, root());
  expectUpdated(run({}, nginx.baseUrl()));
}

// A server that ignores ranges sends the whole archive to the first request.
TEST_F(LauncherRangesTest, ServerWithoutRangesSendsItWhole) {
  StaticServer python(StaticServer::Kind::kPython, root());
  installOldThenPublishNew(python.baseUrl());
  ProcessResult result = run({}, python.baseUrl());
  expectUpdated(result);
  EXPECT_EQ(result.out, std::string(" Local client version: 1.3\n") +
                            "Latest client version: 1.4\n"
                            "Downloading newer client . . .\n"
                            "\rDownloading client: 100%\n" +
                            result.out.substr(result.out.find("\rExtracting")));
}

// A byte of a reused entry damaged in the installed archive, and its file gone
// from the client folder, so that it is unpacked: the archive put together
// does not unpack, and the whole one is fetched in the same run. (Where the
// file is still there and whole, it is not unpacked at all.)
TEST_F(LauncherRangesTest, DamagedKeptArchiveEndsInACorrectInstall) {
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  installOldThenPublishNew(nginx.baseUrl());
  std::string kept = readFile(work("client.zip"));
  // Noise that Deflate keeps as it is, in stored blocks.
  const size_t at = kept.find(oldFiles["data/file20.bin"].substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  kept[at + 10] = static_cast<char>(kept[at + 10] ^ 1);
  writeFile(work("client.zip"), kept);
  fs::remove(clientDir() + "/data/file20.bin");
  ProcessResult result = run({}, nginx.baseUrl());
  expectUpdated(result);
  EXPECT_NE(result.out.find("Downloading the whole archive instead . . .\n"),
            std::string::npos)
      << result.out;
}

// A release refused for what its central directory says is not fetched
// again whole: that directory came from the server as it is, not from the
// installed archive.
TEST_F(LauncherRangesTest, RefusedReleaseIsNotFetchedAgainWhole) {
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  installOldThenPublishNew(nginx.baseUrl());
  renameZipEntry(root() + "/client.zip", "client/client.exe",
                 "client/client.exf");
  const Tree installed = readTree(clientDir());
  const std::string kept = readFile(work("client.zip"));
  ProcessResult result = run({}, nginx.baseUrl());
  EXPECT_NE(result.out.find("Reusing "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(result.out.find("\rDownloading client: 100%")),
            "\rDownloading client: 100%\n"
            "Update refused: the release holds no client.exe in its top "
            "folder\n" +
                kIncomplete);
  EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
  EXPECT_EQ(readTree(clientDir()), installed);
  EXPECT_TRUE(readFile(work("client.zip")) == kept);
  EXPECT_FALSE(exists(work("client.zip.partial")));
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// A signed archive whose signature verifies, but for another version than
// the version text says (a cache kept an older text, say), is refused as
// the server sent it: the update by ranges is not followed by a download
// of the whole archive, which would be refused alike.
TEST_F(LauncherRangesTest, ArchiveSignedForAnotherVersionIsNotFetchedAgain) {
  std::vector<std::string> newKey = publishCommand();
  newKey.insert(newKey.end(), {"--new-key", "release.key"});
  ProcessResult made = runProcess(newKey, side.path(), ProcessOptions());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ProcessOptions trusting;
  trusting.env["LAUNCHER_RELEASE_KEYS"] =
      readFile(side.path() + "/release.key.pub").substr(0, 64);
  const std::string key = side.path() + "/release.key";
  ArchiveServer server;
  oldArchive =
      publishRelease("1.3", oldFiles, {"--key", key, "--release-number", "1"});
  server.set("client.zip", oldArchive);
  server.set("version.txt", "1.3\n");
  ProcessResult first = run({}, server.baseUrl(), trusting);
  ASSERT_EQ(readFile(work("version.txt")), "1.3\n") << first.out;
  ASSERT_TRUE(clientRun().size() == 1);
  const Tree installed = readTree(dir.path());
  server.set(
      "client.zip",
      publishRelease("1.5", newFiles, {"--key", key, "--release-number", "2"}));
  server.set("version.txt", "1.4\n");
  const std::size_t before = server.requests().size();

  ProcessResult result = run({}, server.baseUrl(), trusting);
  static const std::regex shown(
      " Local client version: 1\\.3\nLatest client version: 1\\.4\n"
      "Downloading newer client \\. \\. \\.\n"
      "Reusing [0-9]+\\.[0-9] MB of the installed archive, "
      "downloading [0-9]+\\.[0-9] MB\n"
      "\rDownloading client: 100%\n"
      "Update refused: it is signed for version 1\\.5, not 1\\.4\n"
      "Update incomplete; it will be tried again at the next start\\.\n");
  EXPECT_TRUE(std::regex_match(result.out, shown)) << result.out;
  EXPECT_EQ(readTree(dir.path()), installed);
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  // Ranges only: no answer of the whole archive.
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].path + " " + requests[i].range);
    if (requests[i].path == "/client.zip") {
      EXPECT_EQ(requests[i].status, 206);
    }
  }
}

// What real servers rarely do: each ends in a correct install, never a mix.
TEST_F(LauncherRangesTest, MisbehavingServersNeverMixReleases) {
  enum class Twist {
    kMultipart,
    kWrongRange,
    kWrongTotal,
    kChangingEtag,
    kWeakEtag,
    kNoValidator,
    kDropInARange,
  };
  struct Case {
    const char* name;
    Twist twist;
  } cases[] = {
      {"multipart answers", Twist::kMultipart},
      {"a Content-Range other than asked", Twist::kWrongRange},
      {"a 206 of another length", Twist::kWrongTotal},
      {"an ETag that changes", Twist::kChangingEtag},
      {"a weak ETag", Twist::kWeakEtag},
      {"no validator", Twist::kNoValidator},
      {"a drop in the middle of a range", Twist::kDropInARange},
  };
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  installOldThenPublishNew(nginx.baseUrl());
  const Tree installed = readTree(dir.path());
  const std::string fresh = newArchive;
  // Each twist over a release put together from pieces, and over one
  // appended to the installed archive, which the plan ending cuts back.
  for (bool appended : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (appended ? ", appended" : ""));
      newArchive = appended ? appendedZip(oldArchive, fresh) : fresh;
      // Back to 1.3 as installed.
      fs::remove_all(clientDir());
      for (const auto& [name, data] : installed) {
        fs::create_directories(fs::path(work(name)).parent_path());
        writeFile(work(name), data);
      }
      fs::permissions(clientDir() + "/client.exe", fs::perms(0755));
      int requests = 0;
      std::mutex askedLock;
      std::vector<std::pair<std::string, std::string>>
          asked;  // Range, If-Range
      const Twist twist = c.twist;
      RawServer raw([&](const std::string& head) -> RawServer::Reply {
        if (head.find("get /version.txt") == 0)
          return response("200 OK", {}, "1.4\n");
        {
          std::lock_guard<std::mutex> hold(askedLock);
          asked.emplace_back(headerOf(head, "range"),
                             headerOf(head, "if-range"));
        }
        const int n = ++requests;
        const std::string& body = newArchive;
        const std::string etag = twist == Twist::kChangingEtag
                                     ? "\"v" + std::to_string(n) + "\""
                                     : "\"v1\"";
        std::vector<std::string> headers;
        if (twist == Twist::kWeakEtag) headers.push_back("ETag: W/\"v1\"");
        if (twist != Twist::kWeakEtag && twist != Twist::kNoValidator)
          headers.push_back("ETag: " + etag);
        const std::string range = headerOf(head, "range");
        const std::string ifRange = headerOf(head, "if-range");
        if (range.empty() || (!ifRange.empty() && ifRange != etag))
          return response("200 OK", headers, body);
        std::uint64_t first, last;
        if (range.compare(0, 7, "bytes=-") == 0) {
          first = body.size() - std::min<std::uint64_t>(
                                    std::stoull(range.substr(7)), body.size());
          last = body.size() - 1;
        } else {
          const size_t dash = range.find('-');
          first = std::stoull(range.substr(6, dash - 6));
          last = std::stoull(range.substr(dash + 1));
        }
        std::string part = body.substr(first, last - first + 1);
        std::uint64_t shownFirst = first, total = body.size();
        const bool later = n > 1;
        if (later && twist == Twist::kWrongRange) ++shownFirst;
        if (later && twist == Twist::kWrongTotal) ++total;
        headers.push_back("Content-Range: bytes " + std::to_string(shownFirst) +
                          "-" + std::to_string(last) + "/" +
                          std::to_string(total));
        if (later && twist == Twist::kMultipart) {
          headers.push_back("Content-Type: multipart/byteranges; boundary=x");
          return response("206 Partial Content", headers,
                          "--x\r\nContent-Type: application/zip\r\n\r\n" +
                              part + "\r\n--x--\r\n");
        }
        if (later && twist == Twist::kDropInARange && n == 2) {
          // Half of the body, then the connection goes.
          RawServer::Reply reply =
              response("206 Partial Content", headers, part);
          reply.bytes.resize(reply.bytes.size() - part.size() / 2);
          reply.close = true;
          return reply;
        }
        return response("206 Partial Content", headers, part);
      });
      ProcessResult result = run({}, raw.baseUrl());
      expectUpdated(result);
      EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
      // After the first answer: ranges only with its strong ETag as If-Range;
      // without one, one plain download.
      std::lock_guard<std::mutex> hold(askedLock);
      ASSERT_GE(asked.size(), 2u);
      const bool validated =
          twist != Twist::kWeakEtag && twist != Twist::kNoValidator;
      for (size_t i = 1; i < asked.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1) + ": " +
                     asked[i].first);
        if (!validated) {
          EXPECT_EQ(asked[i].first, "");
        } else if (!asked[i].first.empty()) {
          EXPECT_EQ(asked[i].second, "\"v1\"");
        }
      }
    }
}

namespace {

// The ranges of a Range header ("bytes=-suffix" or "bytes=first-last,...")
// of a file of `size` bytes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> rangesAsked(
    const std::string& header, std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::istringstream list(header.substr(header.find('=') + 1));
  for (std::string one; std::getline(list, one, ',');) {
    const std::size_t dash = one.find('-');
    if (dash == 0) {
      const std::uint64_t suffix = std::stoull(one.substr(1));
      ranges.emplace_back(size - std::min(suffix, size), size - 1);
    } else {
      ranges.emplace_back(std::stoull(one.substr(0, dash)),
                          std::stoull(one.substr(dash + 1)));
    }
  }
  return ranges;
}

}  // namespace

// Answers that run on 50 MB past what was asked: a 206 past its range (the
// end, a run, the parts), a 200 past its Content-Length, the rest of a
// download past the archive's length after a break. The bytes asked are
// taken, the transfer is stopped there rather than drained, and the update
// goes on as if the answer had ended: the archive is exactly the server's.
TEST_F(LauncherRangesTest, AnswersThatRunOnAreCutWhereTheyShouldEnd) {
  enum class Twist { kRanges, kParts, kLongerThanItsLength, kRestAfterABreak };
  struct Case {
    const char* name;
    Twist twist;
    bool update;  // else a first install
  } cases[] = {
      {"a first install: the end and the run", Twist::kRanges, false},
      {"an update: the end and the parts", Twist::kParts, true},
      {"a 200 longer than its Content-Length", Twist::kLongerThanItsLength,
       false},
      {"the rest after a break", Twist::kRestAfterABreak, false},
  };
  const std::regex installed(
      "No local client found\n"
      "Latest client version: 1\\.4\n"
      "Downloading newer client \\. \\. \\.\n"
      "(\rDownloading client: [0-9]+%)+\n"
      "(\rExtracting files: [0-9]+%)+\n");
  const std::string more = noise(50 << 20, 77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    if (c.update) {
      StaticServer nginx(StaticServer::Kind::kNginx, root());
      installOldThenPublishNew(nginx.baseUrl());
    } else {
      newArchive = publishRelease("1.4", newFiles);
    }
    const std::string& archive = newArchive;
    const std::string total = std::to_string(archive.size());
    const Twist twist = c.twist;
    std::mutex lock;
    int answers = 0, plain = 0;
    std::uint64_t asked = 0;  // bytes, all answers together
    RawServer raw([&](const std::string& head) -> RawServer::Reply {
      if (head.find("get /version.txt") == 0)
        return response("200 OK", {}, "1.4\n");
      std::lock_guard<std::mutex> hold(lock);
      const int n = ++answers;
      const std::string range = headerOf(head, "range");
      std::string answer = "HTTP/1.1 ";
      if (twist == Twist::kLongerThanItsLength) {
        asked += archive.size();
        char size[32];
        snprintf(size, sizeof size, "%zx", archive.size() + more.size());
        return {answer + "200 OK\r\nETag: \"v1\"\r\nContent-Length: " + total +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
                    archive + more + "\r\n0\r\n\r\n",
                true};
      }
      if (twist == Twist::kRestAfterABreak && n == 1) {
        // The whole archive, though the end was asked; half of it, then
        // the connection goes.
        asked += archive.size() / 2;
        return {answer + "200 OK\r\nETag: \"v1\"\r\nContent-Length: " + total +
                    "\r\n\r\n" + archive.substr(0, archive.size() / 2),
                true};
      }
      if (range.empty()) {  // the plain download, which runs on in none
        ++plain;
        asked += archive.size();
        return response("200 OK", {"ETag: \"v1\""}, archive);
      }
      const auto ranges = rangesAsked(range, archive.size());
      answer += "206 Partial Content\r\nETag: \"v1\"\r\n";
      if (ranges.size() == 1) {
        const auto [first, last] = ranges.front();
        asked += last - first + 1;
        return {answer + "Content-Range: bytes " + std::to_string(first) + "-" +
                    std::to_string(last) + "/" + total +
                    "\r\nConnection: close\r\n\r\n" +
                    archive.substr(first, last - first + 1) + more,
                true};
      }
      answer +=
          "Content-Type: multipart/byteranges; boundary=B\r\n"
          "Connection: close\r\n\r\n";
      for (const auto& [first, last] : ranges) {
        asked += last - first + 1;
        answer += "--B\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                  std::to_string(last) + "/" + total + "\r\n\r\n" +
                  archive.substr(first, last - first + 1) + "\r\n";
      }
      return {answer + "--B--\r\n" + more, true};
    });

    ProcessResult result = run({}, raw.baseUrl());
    if (c.update) {
      expectUpdated(result);
      EXPECT_TRUE(std::regex_match(result.out, kUpdatedByPieces)) << result.out;
    } else {
      expectFirstInstalled(result);
      EXPECT_TRUE(std::regex_match(result.out, installed)) << result.out;
    }
    // What lay in the sockets' buffers when the launcher stopped each
    // answer, at most; drained, each would bring 50 MB.
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_LT(raw.bytesSent(), asked + more.size() / 2);
    // No answer ended the fetch: none was fetched again whole.
    EXPECT_EQ(plain, 0);
  }
}

// Killed during a download, the next run asks only for what is missing; an
// archive that changed on the server meanwhile is fetched anew.
TEST_F(LauncherRangesTest, DownloadGoesOnWhereItStopped) {
  struct Case {
    int share;            // killed once the progress shows this much
    bool changedBetween;  // the server has another archive then
  } cases[] = {{30, false}, {80, false}, {50, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.share) + "%" +
                 (c.changedBetween ? ", archive changed" : ""));
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    newArchive = publishRelease("1.4", newFiles);
    const std::uint64_t firstRun = killFirstInstallAt(c.share);
    if (HasFatalFailure()) return;
    if (c.changedBetween) {
      newFiles["notes.txt"] = "release 1.4, again";
      newArchive = publishRelease("1.4", newFiles);
    }
    StaticServer nginx(StaticServer::Kind::kNginx, root());
    ProcessResult result = run({}, nginx.baseUrl());
    expectFirstInstalled(result);
    const std::uint64_t secondRun = nginx.bytesSent("/client.zip");
    if (c.changedBetween) {
      EXPECT_GE(secondRun, newArchive.size());
    } else {
      // Nothing installed to copy from: exactly the rest. A download that
      // was complete when the kill came is checked by the archive's end.
      if (firstRun < newArchive.size())
        EXPECT_EQ(secondRun, newArchive.size() - firstRun);
      else
        EXPECT_LE(secondRun, kTailBytes);
    }
  }
}

// Staging runs behind the download: killed at 60% of a slow first
// install's download, the client folder already holds files in full (a file
// is written only once its bytes are decoded); the next start still ends in
// the release installed, the leftovers of the killed staging replaced.
TEST_F(LauncherRangesTest, FirstInstallStagesWhileItDownloads) {
  newArchive = publishRelease("1.4", newFiles);
  killFirstInstallAt(60);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(exists(work("version.txt")));
  const Tree expected = expectedTree(newFiles);
  size_t whole = 0;
  if (exists(clientDir()))
    for (const auto& [name, data] : readTree(clientDir())) {
      auto want = expected.find(name);
      if (want != expected.end() && want->second == data) ++whole;
    }
  EXPECT_GT(whole, 0u) << "nothing was staged before the download ended";
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  expectFirstInstalled(run({}, nginx.baseUrl()));
}

// A kept download whose rest the server answers with other bytes (another
// range, or another archive's validator) is dropped, and the archive comes
// whole: never a mix, never a download that fails at every start.
TEST_F(LauncherRangesTest, KeptDownloadThatTheServerDoesNotContinueGoes) {
  struct Case {
    const char* name;
    bool otherStart;  // else another ETag
  } cases[] = {{"another range", true}, {"another validator", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    newArchive = publishRelease("1.4", newFiles);
    const std::uint64_t kept = killFirstInstallAt(50);
    if (HasFatalFailure()) return;
    if (kept >= newArchive.size()) continue;  // nothing left to continue
    const bool otherStart = c.otherStart;
    RawServer raw([&](const std::string& head) -> RawServer::Reply {
      if (head.find("get /version.txt") == 0)
        return response("200 OK", {}, "1.4\n");
      const std::string range = headerOf(head, "range");
      if (range.empty())
        return response("200 OK", {"ETag: \"whole\""}, newArchive);
      // The end, asked for first, comes as asked: the kept download is
      // then gone on with, and it is that answer which is not as asked.
      if (range.find("bytes=-") == 0) {
        const std::uint64_t size = newArchive.size();
        const std::uint64_t first =
            size - std::min<std::uint64_t>(size, std::stoull(range.substr(7)));
        return response(
            "206 Partial Content",
            {"ETag: \"whole\"",
             "Content-Range: bytes " + std::to_string(first) + "-" +
                 std::to_string(size - 1) + "/" + std::to_string(size)},
            newArchive.substr(first));
      }
      const std::uint64_t first =
          std::stoull(range.substr(6, range.find('-') - 6)) +
          (otherStart ? 1 : 0);
      return response(
          "206 Partial Content",
          {otherStart ? headerOf(head, "if-range").insert(0, "ETag: ")
                      : "ETag: \"another\"",
           "Content-Range: bytes " + std::to_string(first) + "-" +
               std::to_string(newArchive.size() - 1) + "/" +
               std::to_string(newArchive.size())},
          newArchive.substr(first));
    });
    ProcessResult result = run({}, raw.baseUrl());
    expectFirstInstalled(result);
    EXPECT_FALSE(exists(work("client.zip.partial")));
  }
}

}  // namespace

namespace {

// The port of a server's "http://127.0.0.1:<port>/".
int portOf(const std::string& baseUrl) {
  return std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
}

// The requests for the archive that the proxy saw.
std::vector<LineProxy::Request> archiveRequests(const LineProxy::Log& log) {
  std::vector<LineProxy::Request> requests;
  for (const LineProxy::Request& request : log.requests)
    if (request.path == "/client.zip") requests.push_back(request);
  return requests;
}

}  // namespace

// Over a far line (100 ms round trip) an update asks for its pieces in as
// few requests as they fit, several ranges each, and shows what it shows
// on a nearby server.
TEST_F(LauncherRangesTest, UpdateOverAFarLineTakesFewRequests) {
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  installOldThenPublishNew(nginx.baseUrl());
  LineProxy line(portOf(nginx.baseUrl()), 100, 100);
  ProcessResult result = run({}, line.baseUrl());
  line.stop();
  expectUpdated(result);
  EXPECT_NE(result.out.find("Reusing "), std::string::npos) << result.out;
  const std::vector<LineProxy::Request> requests = archiveRequests(line.log());
  // The end, then every piece in one request.
  ASSERT_EQ(requests.size(), 2u) << result.out;
  EXPECT_NE(requests[1].range.find(','), std::string::npos)
      << requests[1].range;
}

// A first install over a far line fetches the archive over four
// connections at once, each byte once.
TEST_F(LauncherRangesTest, FirstInstallOverAFarLineFillsItWithConnections) {
  for (size_t i = 0; i < 10; ++i)  // 10 MB more, over the one-connection size
    newFiles["data/more" + std::to_string(i) + ".bin"] =
        noise(1000 * 1000, static_cast<std::uint32_t>(3000 + i));
  newArchive = publishRelease("1.4", newFiles);
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  LineProxy line(portOf(nginx.baseUrl()), 100, 200);
  ProcessResult result = run({}, line.baseUrl());
  line.stop();
  expectFirstInstalled(result);
  const LineProxy::Log log = line.log();
  EXPECT_GE(log.peakConnections, 4);
  EXPECT_LE(nginx.bytesSent("/client.zip"), newArchive.size() + kTailBytes);
}

// Each CDN's rules for ranges, kept by the in-process server: the update
// fetches only what changed, or, where the server takes no ranges, the
// archive once whole; never both.
TEST_F(LauncherRangesTest, EveryCdnRuleFetchesOnlyWhatChangedOrTheWhole) {
  using Rule = ArchiveServer::Rule;
  struct Case {
    const char* name;
    Rule rule;
    std::size_t rangeLimit;
    bool whole;
  } cases[] = {
      {"nginx", Rule::kNginx, 300, false},
      {"S3: one range a request", Rule::kS3, 300, false},
      {"CloudFront", Rule::kCloudFront, 300, false},
      {"Cloudflare: too many ranges", Rule::kCloudflare, 2, false},
      {"no ranges", Rule::kNoRanges, 300, true},
      {"varnish: one range a request, 416 to more", Rule::kVarnish, 1, false},
      {"lighttpd: the first parts only", Rule::kLighttpd, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    ArchiveServer server(Rule::kNginx);
    oldArchive = publishRelease("1.3", oldFiles);
    server.set("client.zip", oldArchive);
    server.set("version.txt", "1.3\n");
    ProcessResult first = run({}, server.baseUrl());
    ASSERT_EQ(readFile(work("version.txt")), "1.3\n") << first.out;
    writeFile(clientDir() + "/settings.cfg", "the player's own");
    newArchive = publishRelease("1.4", newFiles);
    server.set("client.zip", newArchive);
    server.set("version.txt", "1.4\n");
    server.setRule(c.rule);
    server.setRangeLimit(c.rangeLimit);
    const std::size_t before = server.requests().size();

    ProcessResult result = run({}, server.baseUrl());
    expectUpdated(result);
    // What the server sent in 206s, and what it answered whole: to which
    // requests, of how many ranges.
    std::uint64_t ranged = 0, whole = 0;
    std::vector<std::size_t> wholeTo;
    const auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path != "/client.zip") continue;
      if (requests[i].status == 206) {
        ranged += requests[i].bytes;
      } else {
        whole += requests[i].bytes;
        wholeTo.push_back(requests[i].ranges);
      }
    }
    if (c.whole) {
      EXPECT_EQ(whole, newArchive.size());
      EXPECT_EQ(ranged, 0u);
      continue;
    }
    EXPECT_GT(ranged, 0u);
    EXPECT_LE(ranged, changedSpans() + kTailBytes + 8 * (64 << 10));
    // The only answer that is not a 206 may be the server's to too many
    // ranges in one request: the whole archive, which the launcher cuts off
    // at its first byte, or a 416.
    EXPECT_LE(wholeTo.size(), 1u);
    for (std::size_t asked : wholeTo) EXPECT_GT(asked, c.rangeLimit);
  }
}

// LAUNCHER_MAX_SPEED caps the download: 500k lets a 2 MB archive take
// four seconds at the least. A setting that is not a speed is said to be
// ignored, and the update goes on without a cap.
TEST_F(LauncherRangesTest, MaxSpeedCapsTheDownload) {
  Tree files;
  files["data/big.bin"] = noise(2 * 1000 * 1000, 77);
  newFiles = files;
  newArchive = publishRelease("1.4", newFiles);
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  ProcessOptions capped;
  capped.env["LAUNCHER_MAX_SPEED"] = "500k";
  const auto start = std::chrono::steady_clock::now();
  ProcessResult result = run({}, nginx.baseUrl(), capped);
  const auto took = std::chrono::steady_clock::now() - start;
  expectFirstInstalled(result);
  EXPECT_GE(took, std::chrono::milliseconds(3500));

  fs::remove_all(dir.path());
  fs::create_directories(dir.path());
  ProcessOptions wrong;
  wrong.env["LAUNCHER_MAX_SPEED"] = "fast";
  result = run({}, nginx.baseUrl(), wrong);
  expectFirstInstalled(result);
  EXPECT_EQ(result.out.substr(0, result.out.find("Latest")),
            "No local client found\n"
            "LAUNCHER_MAX_SPEED is ignored: \"fast\" is not a speed in bytes "
            "per second (such as 500k or 2M)\n");
}

// Behind varnish, as operators put it in front of a static server: it
// answers one range a request, and several with 416 Range Not Satisfiable.
// The update goes on with one range a request, fetches only what changed,
// and shows what it shows without the cache. The cache has not seen the
// archive before: it fetches it whole from the server once.
TEST_F(LauncherRangesTest, UpdateBehindVarnishTakesOneRangeARequest) {
  if (!programInstalled("varnishd"))
    GTEST_SKIP() << "varnishd is not installed (Debian's varnish)";
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  installOldThenPublishNew(nginx.baseUrl());
  Varnish varnish(portOf(nginx.baseUrl()));

  ProcessResult result = run({}, varnish.baseUrl());
  expectUpdated(result);
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(result.out, lines, kUpdatedByPieces))
      << result.out;
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  // The end first; the pieces in one request, refused; then each piece in
  // a request of its own.
  std::vector<Varnish::Request> asked;
  for (const Varnish::Request& request : varnish.requests())
    if (request.path == "/client.zip") asked.push_back(request);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0].range.rfind("bytes=-", 0), 0u) << asked[0].range;
  EXPECT_EQ(asked[0].status, 206);
  EXPECT_NE(asked[1].range.find(','), std::string::npos) << asked[1].range;
  EXPECT_EQ(asked[1].status, 416);
  std::uint64_t fetched = asked[0].bytes;
  for (size_t i = 2; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i].range);
    EXPECT_EQ(asked[i].range.find(','), std::string::npos);
    EXPECT_EQ(asked[i].status, 206);
    fetched += asked[i].bytes;
  }
  EXPECT_LE(fetched, changedSpans() + kTailBytes + asked.size() * (64 << 10));
  EXPECT_LT(fetched, newArchive.size() / 3);
  EXPECT_NEAR(std::stod(lines[2]), fetched / 1e6, 0.11);
}

// Behind lighttpd, which answers only the first ten of several ranges, as
// if that were all: an update of many small changes spread over the
// archive keeps the parts that came and asks for the rest, ten a request,
// and fetches about the change.
TEST_F(LauncherRangesTest, UpdateBehindLighttpdFetchesAboutTheChange) {
  // 400 entries of 25 kB; every twentieth changed, 5 % of the archive, each
  // a piece of its own.
  oldFiles.clear();
  for (int i = 0; i < 400; ++i) {
    char name[32];
    snprintf(name, sizeof name, "data/part%03d.bin", i);
    oldFiles[name] = noise(25000, static_cast<std::uint32_t>(4000 + i));
  }
  newFiles = oldFiles;
  for (int i = 7; i < 400; i += 20) {
    char name[32];
    snprintf(name, sizeof name, "data/part%03d.bin", i);
    newFiles[name] = noise(25000, static_cast<std::uint32_t>(9000 + i));
  }
  StaticServer lighttpd(StaticServer::Kind::kLighttpd, root());
  installOldThenPublishNew(lighttpd.baseUrl());
  const std::size_t before = lighttpd.requests().size();

  ProcessResult result = run({}, lighttpd.baseUrl());
  expectUpdated(result);
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(result.out, lines, kUpdatedByPieces))
      << result.out;
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  // The end first; then the pieces, more than ten in the first request,
  // ten a request after it, each answered with parts.
  std::vector<StaticServer::Request> asked;
  const std::vector<StaticServer::Request> requests = lighttpd.requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    if (requests[i].path == "/client.zip") asked.push_back(requests[i]);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0].range.rfind("bytes=-", 0), 0u) << asked[0].range;
  std::uint64_t pieces = 0;
  for (std::size_t i = 1; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i].range);
    const std::size_t ranges =
        std::count(asked[i].range.begin(), asked[i].range.end(), ',') + 1;
    if (i == 1) {
      EXPECT_GT(ranges, 10u);
    } else {
      EXPECT_LE(ranges, 10u);
    }
    EXPECT_EQ(asked[i].status, 206);
    pieces += asked[i].bytes;
  }
  const std::uint64_t changed = changedSpans();
  EXPECT_LE(pieces, changed + changed / 10);
  EXPECT_NEAR(std::stod(lines[2]), (asked[0].bytes + pieces) / 1e6, 0.11);
}

// A mirror that answers the archive's end and then 503 to its pieces: the
// update goes on from the next, by ranges still, with that mirror's own
// validator and rules (varnish: one range a request after a 416), fetching
// only what changed and the end it is compared by.
TEST_F(LauncherRangesTest, UpdateGoesOnByRangesFromTheNextMirror) {
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  installOldThenPublishNew(nginx.baseUrl());
  server.serve("/version.txt", "1.4\n");
  const auto archive = std::make_shared<const std::string>(newArchive);
  server.handle("/client.zip",
                [archive](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_header_value("Range").rfind("bytes=-", 0) != 0) {
                    res.status = 503;
                    res.set_content("<html>busy</html>", "text/html");
                    return;
                  }
                  res.set_header("ETag", "\"a-mirror-of-its-own\"");
                  res.set_content(*archive, "application/octet-stream");
                });
  std::unique_ptr<Varnish> varnish;
  if (programInstalled("varnishd"))
    varnish = std::make_unique<Varnish>(portOf(nginx.baseUrl()));
  struct Case {
    const char* name;
    std::string base;
  };
  std::vector<Case> cases = {{"nginx", nginx.baseUrl()}};
  if (varnish) cases.push_back({"varnish", varnish->baseUrl()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = nginx.bytesSent("/client.zip");
    ProcessResult result = run({}, server.baseUrl() + " " + c.base);
    expectUpdated(result);
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
    const std::string failover =
        "Mirror 127.0.0.1:" + std::to_string(server.port()) +
        " failed (HTTP 503); going on from " +
        c.base.substr(7, c.base.size() - 8) + "\n";
    EXPECT_NE(result.out.find(failover), std::string::npos) << result.out;
    // Varnish fetches the whole archive from nginx for its cache: what it
    // sent counts then.
    std::uint64_t fetched = nginx.bytesSent("/client.zip") - before;
    if (c.name == std::string("varnish")) {
      fetched = 0;
      for (const Varnish::Request& request : varnish->requests()) {
        if (request.path != "/client.zip") continue;
        SCOPED_TRACE(request.range);
        EXPECT_TRUE(request.status == 206 || request.status == 416);
        fetched += request.bytes;
      }
    }
    EXPECT_LE(fetched, changedSpans() + (64 << 10) + 30 * (64 << 10));
    EXPECT_LT(fetched, newArchive.size() / 3);
    // Back to 1.3 for the next case, as the launcher installed it.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
    publishRelease("1.3", oldFiles);
    ProcessResult old = run({}, nginx.baseUrl());
    ASSERT_EQ(readFile(work("version.txt")), "1.3\n") << old.out;
    clientRun();
    writeFile(clientDir() + "/settings.cfg", "the player's own");
    newArchive = publishRelease("1.4", newFiles);
  }
}

// Behind a squid that nobody configured, which serves what a server sends
// without Cache-Control from its cache for a share of the time since it
// last changed (hours, for a release published days ago): a new release is
// seen at once, since the version request asks the cache to check with the
// server. The proxy as a player names it, through http_proxy.
TEST_F(LauncherRangesTest, NewReleaseIsSeenAtOnceBehindSquid) {
  if (!programInstalled("squid"))
    GTEST_SKIP() << "squid is not installed (Debian's squid)";
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  Squid squid;
  ProcessOptions throughSquid;
  throughSquid.env["http_proxy"] = squid.address();
  oldArchive = publishRelease("1.3", oldFiles);
  const auto published =
      fs::file_time_type::clock::now() - std::chrono::hours(5 * 24);
  for (const char* name : {"version.txt", "client.zip"})
    fs::last_write_time(root() + "/" + name, published);
  ProcessResult first = run({}, nginx.baseUrl(), throughSquid);
  ASSERT_EQ(readFile(work("version.txt")), "1.3\n") << first.out;
  ASSERT_TRUE(clientRun().size() == 1);
  writeFile(clientDir() + "/settings.cfg", "the player's own");
  newArchive = publishRelease("1.4", newFiles);

  // The cache keeps the old text for whoever does not ask it to check.
  httplib::Client plain("127.0.0.1", portOf(nginx.baseUrl()));
  plain.set_proxy("127.0.0.1", portOf(squid.address() + "/"));
  const httplib::Result cached = plain.Get("/version.txt");
  ASSERT_TRUE(cached) << httplib::to_string(cached.error());
  EXPECT_EQ(cached->body, "1.3\n");

  ProcessResult result = run({}, nginx.baseUrl(), throughSquid);
  expectUpdated(result);
  EXPECT_EQ(result.out.substr(0, result.out.find("Downloading")),
            " Local client version: 1.3\nLatest client version: 1.4\n");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  // Every request went through the cache, which asked the server for the
  // version text each time the launcher asked it.
  std::size_t versions = 0;
  for (const Squid::Request& request : squid.requests()) {
    if (request.url != nginx.baseUrl() + "version.txt") continue;
    ++versions;
  }
  EXPECT_EQ(versions, 3u);
  std::size_t fromServer = 0;
  for (const StaticServer::Request& request : nginx.requests())
    if (request.path == "/version.txt") ++fromServer;
  EXPECT_EQ(fromServer, 2u);
}
