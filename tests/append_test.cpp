// Releases that Publish appends to the signed one before it: what it says and
// writes, what every ZIP reader and the launcher make of an archive appended
// to twice, when it writes a fresh archive instead, its lock on the output
// folder, and the damaged appended archives the launcher refuses.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <zlib.h>

#include "append.h"
#include "coding.h"
#include "launcher_fixture.h"
#include "platform.h"
#include "publish.h"
#include "segments.h"
#include "support_texts.h"
#include "unpack.h"
#include "zipreader.h"

namespace {

using namespace testing_support;
using namespace testing_support::extraction;
namespace fs = std::filesystem;

// A release's files below the client folder, client.exe aside.
Tree releaseFiles(int release) {
  Tree files = {{"data/stable.bin", noise(400000, 7)},
                {"data/big.bin", noise(100000, 1)},
                {"data/levels/1.txt", "level 1"},
                {"data/notes.txt", "release 1.4"},
                {"readme.txt", "read me"}};
  if (release >= 2) {
    files["data/notes.txt"] = "release 1.5";
    files["data/levels/2.txt"] = "level 2";
  }
  if (release >= 3) {
    files["data/big.bin"] = noise(100000, 2);
    files.erase("readme.txt");
  }
  return files;
}

// The bytes of `path` that no entry of its directory, the directory or the
// end records and comment use, read with the launcher's reader.
std::uint64_t unreferencedBytes(const std::string& path) {
  launcher::FileHandle file;
  std::uint64_t size = 0;
  launcher::ArchiveIndex index;
  EXPECT_TRUE(launcher::readArchiveIndex(path, &file, &size, &index).ok());
  const std::string bytes = readFile(path);
  std::uint64_t used = size - index.end.directoryOffset;
  for (const launcher::ArchiveEntry& entry : index.entries)
    used += launcher::localHeaderLength(std::string_view(bytes).substr(
                static_cast<std::size_t>(entry.headerOffset))) +
            entry.compressedSize;
  return size - used;
}

// The line Publish prints when it appended.
std::string appendedLine(std::uint64_t files, std::uint64_t added,
                         std::uint64_t unreferenced, std::uint64_t size) {
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.1f", added / 1e6);
  return "Appended " + std::to_string(files) +
         (files == 1 ? " file (" : " files (") + megabytes +
         " MB) to the previous archive (" +
         std::to_string(std::lround(100.0 * unreferenced / size)) +
         " % unreferenced)\n";
}

// `data` with its 4 bytes at `at` set so that its CRC-32 is `crc`: the
// CRC-32 is affine in those 32 bits, so the bits that give `crc` are the
// solution of a linear system over GF(2).
std::string withCrc(std::string data, std::size_t at, std::uint32_t crc) {
  const auto crcOf = [&data] {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uInt>(data.size())));
  };
  data.replace(at, 4, std::string(4, '\0'));
  const std::uint32_t base = crcOf();
  // basis[b]: a sum of columns whose highest bit is b, and which bits it sums.
  std::uint32_t basis[32] = {}, sums[32] = {};
  for (unsigned bit = 0; bit < 32; ++bit) {
    data[at + bit / 8] = static_cast<char>(1u << (bit % 8));
    std::uint32_t column = crcOf() ^ base, sum = 1u << bit;
    data[at + bit / 8] = '\0';
    for (int b = 31; b >= 0 && column; --b) {
      if (!(column >> b & 1)) continue;
      if (!basis[b]) {
        basis[b] = column;
        sums[b] = sum;
        break;
      }
      column ^= basis[b];
      sum ^= sums[b];
    }
  }
  std::uint32_t want = crc ^ base, bits = 0;
  for (int b = 31; b >= 0; --b)
    if (want >> b & 1) {
      want ^= basis[b];
      bits ^= sums[b];
    }
  for (unsigned byte = 0; byte < 4; ++byte)
    data[at + byte] = static_cast<char>(bits >> (8 * byte));
  return data;
}

class LauncherAppendTest : public LauncherTest {
 protected:
  LauncherAppendTest() {
    ProcessResult made = publish({"--new-key", "a.key"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    publicKey = readFile(side.path() + "/a.key.pub").substr(0, 64);
    EXPECT_EQ(publish({"--new-key", "b.key"}).exitCode, 0);
  }

  ProcessResult publish(const std::vector<std::string>& args) {
    return runPublish(args, side.path());
  }

  // The client folder of `release` (1, 2 or 3: versions 1.4 to 1.6).
  std::string staged(int release) {
    const std::string folder = side.path() + "/staging-" + version(release);
    if (!fs::exists(folder)) {
      for (const auto& [name, data] : releaseFiles(release)) {
        fs::create_directories(fs::path(folder + "/" + name).parent_path());
        writeFile(folder + "/" + name, data);
      }
      writeFile(folder + "/client.exe", sampleClient());
      fs::permissions(folder + "/client.exe", fs::perms(0755));
    }
    return folder;
  }
  static std::string version(int release) {
    return "1." + std::to_string(release + 3);
  }

  // Publishes `release` into the folder `out` of the test's own, with
  // `options` before the operands; succeeds. Signed into a folder that holds
  // no archive yet, it is given its number: release `release`.
  ProcessResult publishRelease(int release, const std::string& out,
                               std::vector<std::string> options = {"--key",
                                                                   "a.key"}) {
    const bool numbered = std::find(options.begin(), options.end(),
                                    "--release-number") != options.end();
    if (!options.empty() && options[0] == "--key" && !numbered &&
        !fs::exists(side.path() + "/" + out + "/client.zip"))
      options.insert(options.begin() + 2,
                     {"--release-number", std::to_string(release)});
    options.insert(options.end(), {staged(release), version(release), out});
    ProcessResult result = publish(options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result;
  }

  std::string archiveIn(const std::string& out) const {
    return readFile(side.path() + "/" + out + "/client.zip");
  }

  // The launcher's working folder emptied: no client installed.
  void uninstall() {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
  }

  ProcessResult runTrusting(const std::string& baseUrl) {
    ProcessOptions options;
    options.env["LAUNCHER_RELEASE_KEYS"] = publicKey;
    ProcessResult result = run({}, baseUrl, options);
    clientRun();
    return result;
  }

  std::string publicKey;
};

// Each release appends what changed, and says so before the key: the
// previous archive stays the first bytes of the new one.
TEST_F(LauncherAppendTest, AppendsWhatChanged) {
  ProcessResult first = publishRelease(1, "out");
  EXPECT_EQ(first.out.find("Appended"), std::string::npos) << first.out;
  const std::string archive = side.path() + "/out/client.zip";
  std::string previous = readFile(archive);
  struct Step {
    int release;
    std::uint64_t written;  // entries new or changed
  } steps[] = {{2, 2}, {3, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(version(step.release));
    ProcessResult result = publishRelease(step.release, "out");
    const std::string bytes = readFile(archive);
    ASSERT_GT(bytes.size(), previous.size());
    EXPECT_TRUE(bytes.compare(0, previous.size(), previous) == 0);
    const std::string line =
        appendedLine(step.written, bytes.size() - previous.size(),
                     unreferencedBytes(archive), bytes.size());
    const std::size_t at = result.out.find("\nSigned with key ");
    ASSERT_NE(at, std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(result.out.find('\n') + 1,
                                at + 1 - result.out.find('\n') - 1),
              line);
    EXPECT_NE(
        result.out.find(" as release " + std::to_string(step.release) + "\n"),
        std::string::npos);
    previous = bytes;
  }
  // No file changed: only a directory and end records are added.
  ProcessResult again = publishRelease(3, "out");
  const std::string bytes = readFile(archive);
  EXPECT_TRUE(bytes.compare(0, previous.size(), previous) == 0);
  EXPECT_NE(
      again.out.find(appendedLine(0, bytes.size() - previous.size(),
                                  unreferencedBytes(archive), bytes.size())),
      std::string::npos)
      << again.out;
}

// The segment tables of the archive at `path` by entry name, with each
// entry's offset and compressed size, read with the launcher's reader.
struct SegmentedEntry {
  launcher::SegmentTable table;
  std::uint64_t headerOffset = 0, compressedSize = 0;
};
std::map<std::string, SegmentedEntry> segmentedEntries(
    const std::string& path) {
  launcher::FileHandle file;
  std::uint64_t size = 0;
  launcher::ArchiveIndex index;
  EXPECT_TRUE(launcher::readArchiveIndex(path, &file, &size, &index).ok());
  EXPECT_TRUE(launcher::readSegmentTables(file.get(), size, &index).ok());
  std::map<std::string, SegmentedEntry> entries;
  for (const launcher::ArchiveEntry& entry : index.entries) {
    SegmentedEntry segmented{{}, entry.headerOffset, entry.compressedSize};
    if (launcher::entrySegmentTable(index, entry, &segmented.table))
      entries[index.name(entry)] = segmented;
  }
  return entries;
}

// After its other lines Publish says what a player on the previous release
// fetches of the new one: the bytes appended after the previous archive,
// but for the segments of a segmented file that the previous release holds
// in that file (by their ids), which the launcher fills from the archive it
// has; the segmented files changed by name, each with how many of its
// segments are new.
TEST_F(LauncherAppendTest, SaysWhatPlayersOnThePreviousReleaseFetch) {
  const std::string folder = side.path() + "/packs";
  fs::create_directories(folder + "/data");
  writeFile(folder + "/client.exe", sampleClient());
  fs::permissions(folder + "/client.exe", fs::perms(0755));
  // Two packs above Publish's threshold, of some nine segments each.
  const std::string a = noise(9 << 20, 21), b = noise(9 << 20, 22);
  const auto changed = [](std::string bytes, std::size_t at) {
    return bytes.replace(at, 5, "other");
  };
  struct Step {
    const char* name;
    std::string a, b, notes;
    std::string files;                   // how many changed, as it says
    std::vector<std::string> segmented;  // the packs it lists
  } steps[] = {
      {"the first release", a, b, "notes 1", "", {}},
      {"a small file changed", a, b, "notes 2", "1 file changed", {}},
      {"bytes inside a pack changed",
       changed(a, 3 << 20),
       b,
       "notes 2",
       "1 file changed",
       {"data/a.pak"}},
      {"both packs and the notes",
       changed(changed(a, 3 << 20), 6 << 20),
       changed(b, 100),
       "notes 3",
       "3 files changed",
       {"data/a.pak", "data/b.pak"}},
      {"nothing",
       changed(changed(a, 3 << 20), 6 << 20),
       changed(b, 100),
       "notes 3",
       "0 files changed",
       {}},
  };
  const std::string archive = side.path() + "/out/client.zip";
  int number = 0;
  std::string previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    writeFile(folder + "/data/a.pak", step.a);
    writeFile(folder + "/data/b.pak", step.b);
    writeFile(folder + "/notes.txt", step.notes);
    std::vector<std::string> args = {
        "--key", "a.key", "--compact-above", "100", "packs", "1.0", "out"};
    if (++number == 1) args.insert(args.begin() + 2, {"--release-number", "1"});
    ProcessResult result = publish(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string wrote = "Wrote out/version.txt\n";
    const std::size_t end = result.out.find(wrote);
    ASSERT_NE(end, std::string::npos) << result.out;
    const std::string line = result.out.substr(end + wrote.size());
    const std::string bytes = readFile(archive);
    if (previous.empty()) {
      EXPECT_EQ(line, "");
      previous = bytes;
      continue;
    }
    ASSERT_TRUE(bytes.compare(0, previous.size(), previous) == 0);
    // The new bytes, less the segments that the previous release holds.
    writeFile(side.path() + "/previous.zip", previous);
    const auto before = segmentedEntries(side.path() + "/previous.zip");
    std::uint64_t fetched = bytes.size() - previous.size();
    std::string segments;
    for (const auto& [name, entry] : segmentedEntries(archive)) {
      if (entry.headerOffset < previous.size()) continue;
      std::set<launcher::SegmentId> had;
      for (const launcher::Segment& segment : before.at(name).table.segments)
        had.insert(segment.id);
      const std::vector<launcher::Segment>& parts = entry.table.segments;
      std::uint64_t fresh = 0;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint64_t to =
            i + 1 < parts.size() ? parts[i + 1].offset : entry.compressedSize;
        if (had.count(parts[i].id))
          fetched -= to - parts[i].offset;
        else
          ++fresh;
      }
      // A change of a few bytes makes one segment new, or two.
      EXPECT_GE(fresh, 1u);
      EXPECT_LE(fresh, 2u);
      EXPECT_GE(parts.size(), 5u);
      segments += ", " + std::to_string(fresh) + " of " +
                  std::to_string(parts.size()) +
                  (segments.empty() ? " segments" : "") + " in " +
                  name.substr(std::string("client/").size());
    }
    std::string listed;
    for (const std::string& name : step.segmented)
      listed += name + (name == step.segmented.back() ? "" : " ");
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.1f", fetched / 1e6);
    EXPECT_EQ(line, "Players on release " + std::to_string(number - 1) +
                        " fetch " + megabytes + " MB (" + step.files +
                        segments + ")\n")
        << listed;
    for (const std::string& name : step.segmented)
      EXPECT_NE(line.find(" in " + name), std::string::npos);
    previous = bytes;
  }
  // Appended to four times, the tables check by hand: the unchanged packs'
  // moved to the new entry of the tables, the changed ones' after them.
  const ProcessResult checked =
      runProcess({CHECK_SEGMENTS_PATH, archive}, side.path(), ProcessOptions());
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_TRUE(std::regex_match(
      checked.out, std::regex("client/data/a\\.pak: [0-9]+ segments\n"
                              "client/data/b\\.pak: [0-9]+ segments\n")))
      << checked.out;
}

// What a player on the previous release fetches of an appended release
// whose pack changed inside: about what Publish said, the pack's unchanged
// segments copied from the installed archive in place, not fetched.
TEST_F(LauncherAppendTest, LauncherFetchesAboutWhatPublishSaid) {
  const std::string folder = side.path() + "/packs";
  fs::create_directories(folder + "/data");
  writeFile(folder + "/client.exe", sampleClient());
  fs::permissions(folder + "/client.exe", fs::perms(0755));
  const std::string pack = noise(16 << 20, 31);
  writeFile(folder + "/data/world.pak", pack);
  const std::string www = side.path() + "/www";
  ASSERT_EQ(publish({"--key", "a.key", "--release-number", "1", "packs", "1.0",
                     "www"})
                .exitCode,
            0);
  StaticServer nginx(StaticServer::Kind::kNginx, www);
  ASSERT_EQ(runTrusting(nginx.baseUrl()).exitCode, 0);
  ASSERT_EQ(readFile(work("version.txt")), "1.0\n");

  std::string changed = pack;
  changed.replace(9 << 20, 100 << 10, noise(100 << 10, 32));
  writeFile(folder + "/data/world.pak", changed);
  ProcessResult published = publish(
      {"--key", "a.key", "--compact-above", "100", "packs", "1.1", "www"});
  ASSERT_EQ(published.exitCode, 0) << published.err;
  ASSERT_NE(published.out.find("Appended 1 file "), std::string::npos)
      << published.out;
  std::smatch said;
  ASSERT_TRUE(std::regex_search(
      published.out, said,
      std::regex("Players on release 1 fetch ([0-9.]+) MB \\(1 file "
                 "changed, [12] of [0-9]+ segments in data/world.pak\\)")))
      << published.out;
  const std::uint64_t before = nginx.bytesSent("/client.zip");
  ProcessResult result = runTrusting(nginx.baseUrl());
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(readFile(work("version.txt")), "1.1\n") << result.out;
  EXPECT_TRUE(readFile(clientDir() + "/data/world.pak") == changed);
  EXPECT_TRUE(readFile(work("client.zip")) == readFile(www + "/client.zip"));
  const std::uint64_t fetched = nginx.bytesSent("/client.zip") - before;
  // Publish's figure, and the end the launcher asks for first besides.
  EXPECT_LE(fetched, std::stod(said[1]) * 1e6 + (256 << 10) + 1e5);
  EXPECT_LT(fetched, 5u << 20);
}

// The same folder, key and release number over the same previous archive give
// the same bytes, wherever and whenever it is published.
TEST_F(LauncherAppendTest, SameInputsGiveTheSameBytes) {
  publishRelease(1, "one");
  fs::copy(side.path() + "/one", side.path() + "/two");
  for (const auto& entry : fs::recursive_directory_iterator(staged(2)))
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() +
                                          std::chrono::hours(25));
  publishRelease(2, "one");
  publishRelease(2, "two");
  EXPECT_TRUE(archiveIn("one") == archiveIn("two"));
  EXPECT_GT(archiveIn("one").size(), 0u);
}

// An archive appended to twice reads as the third release with every common
// reader, and its signature checks with standard tools.
TEST_F(LauncherAppendTest, EveryReaderReadsTheLastRelease) {
  for (int release : {1, 2, 3}) publishRelease(release, "out");
  const std::string archive = side.path() + "/out/client.zip";
  Tree expected = releaseFiles(3);
  expected["client.exe"] = sampleClient();
  const std::string unpacked = side.path() + "/unpacked";
  const std::string zip = "'" + archive + "' ";
  for (const std::string& tool :
       {"unzip -tq " + zip + "&& unzip -q " + zip + "-d '" + unpacked + "'",
        "bsdtar -xf " + zip + "-C '" + unpacked + "'",
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "z.extractall(sys.argv[2])' " +
            zip + "'" + unpacked + "'"}) {
    SCOPED_TRACE(tool);
    fs::remove_all(unpacked);
    fs::create_directories(unpacked);
    ProcessResult result =
        runProcess({"/bin/sh", "-c", tool}, side.path(), ProcessOptions());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readTree(unpacked + "/client"), expected);
  }
  if (runProcess({"sh", "-c", "openssl version && xxd -v"}, side.path(),
                 ProcessOptions())
          .exitCode != 0)
    GTEST_SKIP() << "no openssl or xxd";
  const ProcessResult checked = runProcess(
      {CHECK_SIGNATURE_PATH, archive, side.path() + "/a.key.pub", "1.6"},
      side.path(), ProcessOptions());
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_EQ(checked.out, "release 3\nSignature Verified Successfully\n");
}

// The launcher installs the appended release from nothing and updates to it
// from each earlier one, from nginx (ranges) and from Python's http.server
// (none), verifying the signature; the server's folder is Publish's output
// folder itself, its lock file and all.
TEST_F(LauncherAppendTest, LauncherInstallsAndUpdatesToIt) {
  const std::string www = side.path() + "/www";
  std::vector<std::string> archives;
  for (int release : {1, 2, 3}) {
    publishRelease(release, "www");
    archives.push_back(readFile(www + "/client.zip"));
  }
  Tree expected = releaseFiles(3);
  expected["client.exe"] = sampleClient();
  for (StaticServer::Kind kind :
       {StaticServer::Kind::kNginx, StaticServer::Kind::kPython}) {
    StaticServer server(kind, www);
    for (int from : {0, 1, 2}) {
      SCOPED_TRACE(
          std::string(kind == StaticServer::Kind::kNginx ? "nginx" : "python") +
          " from " + (from ? version(from) : "nothing"));
      uninstall();
      if (from) {
        writeFile(www + "/client.zip", archives[from - 1]);
        writeFile(www + "/version.txt", version(from) + "\n");
        ASSERT_EQ(runTrusting(server.baseUrl()).exitCode, 0);
        ASSERT_EQ(readFile(work("version.txt")), version(from) + "\n");
      }
      writeFile(www + "/client.zip", archives[2]);
      writeFile(www + "/version.txt", "1.6\n");
      ProcessResult result = runTrusting(server.baseUrl());
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_NE(result.out.find("Latest client version: 1.6\n"),
                std::string::npos);
      EXPECT_EQ(result.out.find("refused"), std::string::npos) << result.out;
      EXPECT_EQ(readTree(clientDir()), expected);
      EXPECT_EQ(readFile(work("version.txt")), "1.6\n");
      EXPECT_TRUE(readFile(work("client.zip")) == archives[2]);
    }
  }
}

// An appended release carries the launchers given for it alone: one that is
// unchanged stays where it lies, a new or renamed one is written after the
// entries of the client that changed, one not given again is left behind;
// in the directory they come after every entry of the client. The launcher
// of today updates to it, signature checked, and unpacks none of them.
TEST_F(LauncherAppendTest, AppendedReleaseCarriesItsOwnLaunchers) {
  fs::create_directories(side.path() + "/builds");
  const auto build = [this](const std::string& name, const std::string& head,
                            std::uint32_t seed) {
    writeFile(side.path() + "/builds/" + name, head + noise(30000, seed));
    return "builds/" + name;
  };
  // An x86-64 PE's first bytes, the signature at 0x80.
  const std::string pe = "MZ" + std::string(0x3A, '\0') +
                         std::string("\x80\0\0\0", 4) +
                         std::string(0x40, '\0') + std::string("PE\0\0", 4);
  const std::string forLinux = build("Launcher", "\177ELF", 1);
  const std::string forWindows = build("Launcher.exe", pe, 2);
  const std::string renamed = build("Tarvon.exe", pe, 3);
  struct Step {
    int release;
    std::vector<std::string> launchers;
    std::string appended;  // the start of Publish's line, "" for a fresh one
    // The launchers' entries in the directory's order, each with whether it
    // lies in the previous release's bytes.
    std::vector<std::pair<std::string, bool>> entries;
  } steps[] = {
      {1,
       {forWindows, forLinux},
       "",
       {{"launcher/linux/Launcher", false},
        {"launcher/windows/Launcher.exe", false}}},
      // notes.txt, levels/2.txt and Tarvon.exe.
      {2,
       {forLinux, renamed},
       "Appended 3 files (",
       {{"launcher/linux/Launcher", true},
        {"launcher/windows/Tarvon.exe", false}}},
      {3, {}, "Appended 1 file (", {}},
  };
  const std::string www = side.path() + "/www";
  const std::string archive = www + "/client.zip";
  std::vector<std::string> archives;
  for (const Step& step : steps) {
    SCOPED_TRACE(version(step.release));
    std::vector<std::string> options = {"--key", "a.key", "--compact-above",
                                        "100"};
    for (const std::string& launcher : step.launchers)
      options.insert(options.end(), {"--launcher", launcher});
    const std::uint64_t previous =
        archives.empty() ? 0 : archives.back().size();
    ProcessResult result = publishRelease(step.release, "www", options);
    archives.push_back(readFile(archive));
    const std::size_t appended = result.out.find("\nAppended ");
    if (step.appended.empty()) {
      EXPECT_EQ(appended, std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.out.substr(appended + 1, step.appended.size()),
                step.appended)
          << result.out;
    }

    launcher::FileHandle file;
    std::uint64_t size = 0;
    launcher::ArchiveIndex index;
    ASSERT_TRUE(launcher::readArchiveIndex(archive, &file, &size, &index).ok());
    // Every entry of the client first, then the launchers'.
    std::vector<std::pair<std::string, bool>> launchers;
    std::uint64_t lastClient = 0;
    for (const launcher::ArchiveEntry& entry : index.entries) {
      const std::string name = index.name(entry);
      if (name.compare(0, 7, "client/") == 0) {
        EXPECT_TRUE(launchers.empty()) << name;
        lastClient = std::max(lastClient, entry.headerOffset);
        continue;
      }
      launchers.emplace_back(name, entry.headerOffset < previous);
      // One written anew lies after the client's entries written with it.
      if (!launchers.back().second) {
        EXPECT_GT(entry.headerOffset, lastClient) << name;
      }
    }
    EXPECT_EQ(launchers, step.entries);
    for (const std::string& launcher : step.launchers) {
      const std::string name =
          "launcher/" +
          std::string(launcher == forLinux ? "linux" : "windows") + "/" +
          fs::path(launcher).filename().string();
      ProcessResult unzipped = runProcess({"unzip", "-p", archive, name},
                                          side.path(), ProcessOptions());
      EXPECT_EQ(unzipped.exitCode, 0) << unzipped.err;
      EXPECT_TRUE(unzipped.out == readFile(side.path() + "/" + launcher))
          << name;
    }
  }

  StaticServer nginx(StaticServer::Kind::kNginx, www);
  Tree expected = releaseFiles(2);
  expected["client.exe"] = sampleClient();
  writeFile(www + "/client.zip", archives[0]);
  writeFile(www + "/version.txt", "1.4\n");
  ASSERT_EQ(runTrusting(nginx.baseUrl()).exitCode, 0);
  writeFile(www + "/client.zip", archives[1]);
  writeFile(www + "/version.txt", "1.5\n");
  ProcessResult result = runTrusting(nginx.baseUrl());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("Latest client version: 1.5\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Update refused"), std::string::npos) << result.out;
  // The launchers are not the client's; the one for this platform, which
  // is no program at all, is kept out of the launcher's place.
  EXPECT_EQ(result.out.find("Skipping"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Launcher update refused: the new launcher failed "
                            "its self-test ("),
            std::string::npos)
      << result.out;
  EXPECT_EQ(readTree(clientDir()), expected);
  EXPECT_EQ(readFile(work("version.txt")), "1.5\n");
  EXPECT_TRUE(readFile(work("client.zip")) == archives[1]);
}

// The installed archive differs from the release's first bytes only where no
// entry lies (a byte of its signed comment, in the last slice, which is
// read back): the central directories say "appended", the signature says
// no, and the update cuts "client.zip" back, says why and fetches the
// whole archive instead, in the same run.
TEST_F(LauncherAppendTest, KeptArchiveThatIsNoPrefixIsCutBackAndFetchedWhole) {
  const std::string www = side.path() + "/www";
  publishRelease(1, "www");
  const std::string first = readFile(www + "/client.zip");
  StaticServer nginx(StaticServer::Kind::kNginx, www);
  ASSERT_EQ(runTrusting(nginx.baseUrl()).exitCode, 0);
  publishRelease(2, "www");
  const std::string appended = readFile(www + "/client.zip");
  ASSERT_TRUE(appended.compare(0, first.size(), first) == 0);
  std::string kept = first;
  const size_t signature = kept.rfind("ed25519=");
  ASSERT_NE(signature, std::string::npos);
  kept[signature + 8] = kept[signature + 8] == '0' ? '1' : '0';
  writeFile(work("client.zip"), kept);

  ProcessResult result = runTrusting(nginx.baseUrl());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("Reusing "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Update refused: "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Downloading the whole archive instead . . .\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(readFile(work("version.txt")), "1.5\n");
  EXPECT_TRUE(readFile(work("client.zip")) == appended);
  EXPECT_FALSE(exists(work("launcher.journal")));
  Tree expected = releaseFiles(2);
  expected["client.exe"] = sampleClient();
  EXPECT_EQ(readTree(clientDir()), expected);
}

// A fresh archive, as without a previous release, and today's report, when
// the operator asks for one, when too much would go unused, and when the
// previous archive is no release of this key.
TEST_F(LauncherAppendTest, FreshArchiveWhenAppendingMayNotOrShouldNot) {
  // How much of release 3 appended to 2 goes unused, in percent.
  publishRelease(1, "probe");
  publishRelease(2, "probe");
  publishRelease(3, "probe");
  const std::string probe = side.path() + "/probe/client.zip";
  const double share =
      100.0 * unreferencedBytes(probe) / readFile(probe).size();
  ASSERT_GT(share, 1.0);
  const std::string above = std::to_string(static_cast<int>(std::floor(share)));
  const std::string atMost = std::to_string(static_cast<int>(std::ceil(share)));

  struct Case {
    const char* name;
    std::function<void(const std::string& out)> previous;
    std::vector<std::string> options;
    bool appended;
  } cases[] = {
      {"by default",
       [&](const std::string& out) {
         publishRelease(1, out);
         publishRelease(2, out);
       },
       {"--key", "a.key"},
       true},
      {"at most the share",
       [&](const std::string& out) {
         publishRelease(1, out);
         publishRelease(2, out);
       },
       {"--key", "a.key", "--compact-above", atMost},
       true},
      {"above the share",
       [&](const std::string& out) {
         publishRelease(1, out);
         publishRelease(2, out);
       },
       {"--key", "a.key", "--compact-above", above},
       false},
      {"--full",
       [&](const std::string& out) { publishRelease(2, out); },
       {"--key", "a.key", "--full"},
       false},
      {"signed with another key",
       [&](const std::string& out) {
         publishRelease(2, out, {"--key", "b.key"});
       },
       {"--key", "a.key"},
       false},
      {"not signed",
       [&](const std::string& out) { publishRelease(2, out, {}); },
       {"--key", "a.key", "--release-number", "3"},
       false},
      {"its signature broken",
       [&](const std::string& out) {
         publishRelease(2, out);
         const std::string path = side.path() + "/" + out + "/client.zip";
         std::string bytes = readFile(path);
         bytes[100] ^= 1;
         writeFile(path, bytes);
       },
       {"--key", "a.key"},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = "case" + std::to_string(++n);
    c.previous(out);
    const std::string before = archiveIn(out);
    ProcessResult result = publishRelease(3, out, c.options);
    const std::string after = archiveIn(out);
    EXPECT_EQ(result.out.find("Appended ") != std::string::npos, c.appended)
        << result.out;
    EXPECT_EQ(after.compare(0, before.size(), before) == 0, c.appended);
    if (c.appended) {
      EXPECT_TRUE(after == readFile(probe));
      continue;
    }
    // The bytes of release 3 published with its number into an empty
    // folder.
    const std::size_t at = result.out.find(" as release ");
    ASSERT_NE(at, std::string::npos);
    const std::string number =
        result.out.substr(at + 12, result.out.find('\n', at) - at - 12);
    publishRelease(3, out + "-fresh",
                   {"--key", "a.key", "--release-number", number});
    EXPECT_TRUE(after == archiveIn(out + "-fresh"));
  }
}

// An entry is kept only when its data decompresses to the file's bytes: a
// file changed to other bytes of the same size and CRC-32 is written again,
// and a segmented file again when its segments would be of another size.
TEST_F(LauncherAppendTest, KeepsOnlyWhatDecompressesToTheSameBytes) {
  const std::string folder = side.path() + "/staging";
  const std::string original = noise(5000, 9) + generatedBytes(0, 200000);
  const auto crcOf = [](const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uInt>(bytes.size())));
  };
  std::string forged = original;
  forged[10] ^= 0x5a;
  forged = withCrc(forged, 100, crcOf(original));
  ASSERT_EQ(crcOf(forged), crcOf(original));
  ASSERT_NE(forged, original);

  fs::create_directories(folder + "/data");
  // Not run, and of a size that no layout below segments.
  writeFile(folder + "/client.exe", "program");
  writeFile(folder + "/data/x.bin", original);
  writeFile(folder + "/data/large.bin", generatedBytes(7, 300000));
  launcher::SecretKey key;
  // Made by the Publish under test, which on Windows sets no permission bits.
  fs::permissions(side.path() + "/a.key", fs::perms(0600));
  ASSERT_TRUE(launcher::readReleaseKey(side.path() + "/a.key", &key).ok());
  const std::string out = side.path() + "/out";
  struct Step {
    const char* name;
    std::string x;
    launcher::SegmentLayout layout;
    int written;  // entries written again; -1 for a fresh archive
  } steps[] = {
      {"the first release", original, {100000, 4096, 16384, 65536}, -1},
      {"the same", original, {100000, 4096, 16384, 65536}, 0},
      {"the same size and CRC-32", forged, {100000, 4096, 16384, 65536}, 1},
      // x.bin and large.bin.
      {"other segments", forged, {100000, 8192, 32768, 131072}, 2},
      {"no segments", forged, {1000000, 8192, 32768, 131072}, 2},
  };
  // Whatever goes unused.
  launcher::AppendPolicy policy;
  policy.compactAbove = 100;
  std::uint64_t number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    writeFile(folder + "/data/x.bin", step.x);
    std::ostringstream report, progress;
    ASSERT_TRUE(launcher::publishRelease(folder, "1.4", out, &key, report,
                                         progress, step.layout, ++number,
                                         policy)
                    .ok());
    const std::size_t at = report.str().find("\nAppended ");
    if (step.written < 0) {
      EXPECT_EQ(at, std::string::npos) << report.str();
    } else {
      const std::string files = std::to_string(step.written) +
                                (step.written == 1 ? " file (" : " files (");
      EXPECT_EQ(report.str().substr(at + 10, files.size()), files)
          << report.str();
    }
    ScopedTempDir unpacked;
    std::ostringstream shown;
    ASSERT_TRUE(unpack(out + "/client.zip", unpacked.path() + "/client", shown))
        << shown.str();
    EXPECT_TRUE(readFile(unpacked.path() + "/client/data/x.bin") == step.x);
    EXPECT_TRUE(readFile(unpacked.path() + "/client/data/large.bin") ==
                generatedBytes(7, 300000));
  }
}

// A second Publish on the same output folder is refused at once while the
// first holds its lock, and touches nothing there, the first one's
// temporary files included.
TEST_F(LauncherAppendTest, SecondPublishOnTheFolderIsRefused) {
  // Wine's file locks are not those of Linux that the test takes.
  if (expectCrLf()) GTEST_SKIP() << "the lock is taken by a Linux process";
  publishRelease(1, "out");
  const std::string out = side.path() + "/out";
  const std::string temporary = out + "/~launcher-0123456789abcdef.tmp";
  writeFile(temporary, "the first one's");
  const Tree before = readTree(out);
  launcher::FileLock lock;
  ASSERT_TRUE(lock.acquire(out + "/publish.lock", false).ok());
  ProcessResult result = publish({"--key", "a.key", staged(2), "1.5", "out"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Cannot publish: another Publish is writing to out (it holds "
            "out/publish.lock)\n");
  EXPECT_EQ(readTree(out), before);

  lock.release();
  publishRelease(2, "out");
  EXPECT_FALSE(fs::exists(temporary));
}

// The launcher refuses, as a damaged archive, an appended release whose new
// directory points at a place in the old bytes that is no local header, or
// at one entry's bytes for two, and leaves the installed client as it was.
TEST_F(LauncherAppendTest, LauncherRefusesADamagedAppendedRelease) {
  const std::string www = side.path() + "/www";
  publishRelease(1, "www");
  const std::string first = readFile(www + "/client.zip");
  publishRelease(2, "www");
  const std::string appended = readFile(www + "/client.zip");

  // The new directory's records, found with the launcher's reader.
  launcher::FileHandle file;
  std::uint64_t size = 0;
  launcher::ArchiveIndex index;
  ASSERT_TRUE(
      launcher::readArchiveIndex(www + "/client.zip", &file, &size, &index)
          .ok());
  launcher::ArchiveIndex firstIndex;
  writeFile(side.path() + "/first.zip", first);
  ASSERT_TRUE(launcher::readArchiveIndex(side.path() + "/first.zip", &file,
                                         &size, &firstIndex)
                  .ok());
  std::size_t record = static_cast<std::size_t>(index.end.directoryOffset);
  std::map<std::string, std::size_t> offsetFields;
  std::map<std::string, std::uint64_t> headers;
  for (const launcher::ArchiveEntry& entry : index.entries) {
    offsetFields[index.name(entry)] = record + 42;
    headers[index.name(entry)] = entry.headerOffset;
    record += launcher::kZipCentralSize + entry.storedNameSize +
              launcher::decodeFixed16(appended.data() + record + 30);
  }
  const std::string notes = "client/data/notes.txt";
  ASSERT_GE(headers[notes], first.size());  // it changed
  // Staging finds no local header where notes.txt's record points; the
  // ranged update tries the whole archive once more.
  const std::string head =
      " Local client version: 1.4\n"
      "Latest client version: 1.5\n"
      "Downloading newer client . . .\n";
  const std::string staged =
      extraction::progress({0, 10, 20, 30, 40, 50, 60, 70}) +
      "\nFailed to open file Tarvon client/data/notes.txt: Not a zip "
      "archive\n"
      "Aborting extraction.\n";
  const std::string whole = "\rDownloading client: 100%\n";
  const std::string overlapping =
      head + whole + "Failed to open archive: Zip archive inconsistent\n" +
      kIncomplete;
  struct Case {
    const char* name;
    StaticServer::Kind kind;
    std::uint64_t offset;  // the new one of notes.txt's record
    std::string out;
  } cases[] = {
      {"nginx, no local header there", StaticServer::Kind::kNginx,
       firstIndex.end.directoryOffset,
       head + "Reusing <figures>\n" + whole + staged +
           "Downloading the whole archive instead . . .\n" + whole + staged +
           kIncomplete},
      {"python, no local header there", StaticServer::Kind::kPython,
       firstIndex.end.directoryOffset, head + whole + staged + kIncomplete},
      {"nginx, another entry's local header", StaticServer::Kind::kNginx,
       headers["client/data/levels/2.txt"], overlapping},
      {"python, another entry's local header", StaticServer::Kind::kPython,
       headers["client/data/levels/2.txt"], overlapping},
  };
  fs::create_directories(side.path() + "/damaged");
  fs::create_directories(side.path() + "/first");
  writeFile(side.path() + "/damaged/version.txt", "1.5\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = appended;
    std::string offset;
    launcher::putFixed32(&offset, static_cast<std::uint32_t>(c.offset));
    damaged.replace(offsetFields[notes], 4, offset);
    writeFile(side.path() + "/damaged/client.zip", damaged);
    // Installed from the server before the damage, without keys: the
    // launcher reads the archive itself.
    uninstall();
    writeFile(side.path() + "/first/client.zip", first);
    writeFile(side.path() + "/first/version.txt", "1.4\n");
    {
      StaticServer installing(c.kind, side.path() + "/first");
      ASSERT_EQ(run({}, installing.baseUrl()).exitCode, 0);
      clientRun();
    }
    const Tree installed = readTree(clientDir());
    StaticServer server(c.kind, side.path() + "/damaged");
    ProcessResult result = run({}, server.baseUrl());
    EXPECT_EQ(result.exitCode, 0);
    // The sizes of the ranged update's pieces follow the sample client's.
    static const std::regex figures(
        "Reusing [0-9.]+ MB of the installed archive, downloading [0-9.]+ MB");
    EXPECT_EQ(std::regex_replace(result.out, figures, "Reusing <figures>"),
              c.out);
    EXPECT_EQ(readTree(clientDir()), installed);
    EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
    EXPECT_TRUE(readFile(work("client.zip")) == first);
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  }
}

// The records an appended archive ends with, read back with the launcher's
// reader: an offset past 4 GiB moves to a Zip64 field (added to one that
// holds the sizes, or made), and the end records get their Zip64 pair when
// a value does not fit the classic one.
TEST(AppendRecordsTest, OffsetsAndEndRecordsReadBack) {
  // A record of "client/a.txt", 5 bytes stored, as libzip writes one;
  // `zip64Sizes` puts its sizes in a Zip64 field.
  const auto record = [](bool zip64Sizes) {
    std::string extra;
    if (zip64Sizes) {
      launcher::putFixed16(&extra, 0x0001);
      launcher::putFixed16(&extra, 16);
      launcher::putFixed64(&extra, 5);
      launcher::putFixed64(&extra, 5);
    }
    const std::uint32_t size = zip64Sizes ? 0xffffffffu : 5;
    std::string bytes;
    launcher::putFixed32(&bytes, launcher::kZipCentralSignature);
    launcher::putFixed16(&bytes, 0x0314);
    launcher::putFixed16(&bytes, 20);
    launcher::putFixed16(&bytes, 0);
    launcher::putFixed16(&bytes, 0);
    launcher::putFixed32(&bytes, 0);
    launcher::putFixed32(&bytes, 0x12345678);
    launcher::putFixed32(&bytes, size);
    launcher::putFixed32(&bytes, size);
    launcher::putFixed16(&bytes, 12);
    launcher::putFixed16(&bytes, static_cast<std::uint16_t>(extra.size()));
    launcher::putFixed32(&bytes, 0);  // comment, disk
    launcher::putFixed16(&bytes, 0);
    launcher::putFixed32(&bytes, 0100644u << 16);
    launcher::putFixed32(&bytes, 1234);
    return bytes + "client/a.txt" + extra;
  };
  const std::uint64_t far = 5ull << 30;
  struct Case {
    const char* name;
    bool zip64Sizes;
    std::vector<std::uint64_t> offsets;  // given one after the other
  } cases[] = {
      {"near", false, {77}},
      {"far", false, {far}},
      {"far, then elsewhere", false, {far, far + 99}},
      {"far, beside Zip64 sizes", true, {far}},
      {"far, then near", true, {far, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = record(c.zip64Sizes);
    for (std::uint64_t offset : c.offsets)
      bytes = launcher::recordWithOffset(bytes, offset);
    launcher::ArchiveEnd end;
    end.entries = 1;
    end.directorySize = bytes.size();
    launcher::ArchiveIndex index;
    ASSERT_TRUE(launcher::readArchiveDirectory(bytes, end, &index).ok());
    const launcher::ArchiveEntry& entry = index.entries[0];
    EXPECT_EQ(entry.headerOffset, c.offsets.back());
    EXPECT_EQ(index.name(entry), "client/a.txt");
    EXPECT_EQ(entry.size, 5u);
    EXPECT_EQ(entry.compressedSize, 5u);
    EXPECT_EQ(entry.crc, 0x12345678u);
  }

  struct End {
    std::uint64_t entries, offset, size;
    bool zip64;
  } ends[] = {
      {3, 1000, 200, false},
      {70000, 1000, 4000000, true},
      {3, far, 200, true},
  };
  for (const End& e : ends) {
    SCOPED_TRACE(e.entries);
    const std::string tail =
        launcher::endRecords(e.entries, e.offset, e.size, 0);
    launcher::ArchiveEnd end;
    ASSERT_TRUE(
        launcher::readArchiveEnd(tail, e.offset + e.size + tail.size(), &end)
            .ok());
    EXPECT_EQ(end.entries, e.entries);
    EXPECT_EQ(end.directoryOffset, e.offset);
    EXPECT_EQ(end.directorySize, e.size);
    EXPECT_EQ(end.zip64, e.zip64);
  }
}

}  // namespace
