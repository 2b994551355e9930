// End to end: an update that does not fit on the disk is refused before
// anything is written, on the real disk of the test (a release whose
// central directory declares a petabyte), and one that fits goes through.

#include <libdeflate.h>

#include <filesystem>
#include <regex>

#include "coding.h"
#include "launcher_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using launcher::putFixed16;
using launcher::putFixed32;
using launcher::putFixed64;

constexpr std::uint64_t kPetabyte = 1000ull * 1000 * 1000 * 1000 * 1000;
constexpr std::uint32_t kAll32 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64Field = 0x0001;
constexpr std::uint16_t kMadeOnUnix = 3 << 8;
constexpr std::uint16_t kNeedsZip64 = 45;

// An archive of stored files, written by hand: the last also claims in its
// Zip64 fields to be `declared` bytes when inflated, far more than any disk
// holds, while its data is a few bytes. A release no writer makes, which
// the launcher must refuse from its central directory alone.
std::string archiveDeclaring(
    const std::vector<std::pair<std::string, std::string>>& files,
    std::uint64_t declared) {
  std::string out, directory;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, data] = files[i];
    const bool huge = i + 1 == files.size();
    const std::uint32_t crc = static_cast<std::uint32_t>(
        libdeflate_crc32(0, data.data(), data.size()));
    const std::uint64_t offset = out.size();
    std::string local;
    if (huge) {  // both sizes, as a local Zip64 field holds them
      putFixed16(&local, kZip64Field);
      putFixed16(&local, 16);
      putFixed64(&local, declared);
      putFixed64(&local, data.size());
    }
    putFixed32(&out, 0x04034b50);
    putFixed16(&out, huge ? kNeedsZip64 : std::uint16_t{20});
    putFixed16(&out, 0);     // flags
    putFixed16(&out, 8);     // Deflate, never inflated: refused before
    putFixed16(&out, 0);     // time
    putFixed16(&out, 0x21);  // date
    putFixed32(&out, crc);
    putFixed32(&out, huge ? kAll32 : static_cast<std::uint32_t>(data.size()));
    putFixed32(&out, huge ? kAll32 : static_cast<std::uint32_t>(data.size()));
    putFixed16(&out, static_cast<std::uint16_t>(name.size()));
    putFixed16(&out, static_cast<std::uint16_t>(local.size()));
    out += name + local + data;

    std::string central;
    if (huge) {  // the uncompressed size alone is deferred to it
      putFixed16(&central, kZip64Field);
      putFixed16(&central, 8);
      putFixed64(&central, declared);
    }
    putFixed32(&directory, 0x02014b50);
    putFixed16(&directory, kMadeOnUnix | 20);
    putFixed16(&directory, huge ? kNeedsZip64 : std::uint16_t{20});
    putFixed16(&directory, 0);
    putFixed16(&directory, 8);
    putFixed16(&directory, 0);
    putFixed16(&directory, 0x21);
    putFixed32(&directory, crc);
    putFixed32(&directory, static_cast<std::uint32_t>(data.size()));
    putFixed32(&directory,
               huge ? kAll32 : static_cast<std::uint32_t>(data.size()));
    putFixed16(&directory, static_cast<std::uint16_t>(name.size()));
    putFixed16(&directory, static_cast<std::uint16_t>(central.size()));
    putFixed16(&directory, 0);  // comment
    putFixed16(&directory, 0);  // disk
    putFixed16(&directory, 0);  // internal attributes
    putFixed32(&directory, 0100755u << 16);
    putFixed32(&directory, static_cast<std::uint32_t>(offset));
    directory += name + central;
  }
  const std::uint64_t directoryOffset = out.size();
  out += directory;
  putFixed32(&out, 0x06054b50);
  putFixed16(&out, 0);
  putFixed16(&out, 0);
  putFixed16(&out, static_cast<std::uint16_t>(files.size()));
  putFixed16(&out, static_cast<std::uint16_t>(files.size()));
  putFixed32(&out, static_cast<std::uint32_t>(directory.size()));
  putFixed32(&out, static_cast<std::uint32_t>(directoryOffset));
  putFixed16(&out, 0);
  return out;
}

class LauncherDiskSpaceTest : public LauncherTest {
 protected:
  LauncherDiskSpaceTest() { fs::create_directories(root()); }

  std::string root() const { return side.path() + "/www"; }

  // 1.3 installed, with its archive kept; 1.4 on the server: a release
  // that declares a petabyte, larger than the end the launcher asks for
  // first, so that its central directory comes first.
  void installOldThenPublishHuge() {
    install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
    oldArchive = readFile(work("client.zip"));
    writeFile(root() + "/client.zip",
              archiveDeclaring({{"client-1.4/client.exe", sampleClient()},
                                {"client-1.4/data/filler.bin", noise(400000)},
                                {"client-1.4/data/huge.pak", "tiny"}},
                               kPetabyte));
    writeFile(root() + "/version.txt", "1.4\n");
  }

  std::string oldArchive;
};

// Refused with the figures, and nothing written: no download kept, no
// state, the installed release as it was, and its client started. nginx
// serves ranges, so the central directory comes first and the archive is
// never downloaded; Python's server sends it whole, and it is refused
// before staging.
TEST_F(LauncherDiskSpaceTest, UpdateLargerThanTheDiskWritesNothing) {
  const struct {
    const char* name;
    StaticServer::Kind kind;
    bool rangesServed;
  } cases[] = {
      {"nginx", StaticServer::Kind::kNginx, true},
      {"python", StaticServer::Kind::kPython, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
    installOldThenPublishHuge();
    const Tree before = readTree(clientDir());
    StaticServer server(c.kind, root());
    ProcessResult result = run({"--anyway"}, server.baseUrl());
    EXPECT_EQ(result.exitCode, 0);
    static const std::regex shown(
        " Local client version: 1\\.3\nLatest client version: 1\\.4\n"
        "Downloading newer client \\. \\. \\.\n"
        "(\rDownloading client: 100%\n)?"
        "Not enough disk space for the update: it needs ([0-9]+) MB, "
        "([0-9]+) MB are free\n"
        "Update incomplete; it will be tried again at the next start\\.\n");
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(result.out, figures, shown)) << result.out;
    EXPECT_EQ(figures[1].matched, !c.rangesServed) << "the progress line";
    EXPECT_GE(std::stod(figures[2]), kPetabyte / 1e6);
    EXPECT_LT(std::stod(figures[3]), kPetabyte / 1e6);
    EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
    EXPECT_TRUE(readFile(work("client.zip")) == oldArchive);
    EXPECT_EQ(differences(readTree(clientDir()), before),
              std::vector<std::string>{});
    EXPECT_EQ(listDir(dir.path()),
              (std::vector<std::string>{"Tarvon client", "client.zip",
                                        "launcher.lock", "version.txt"}));
    if (c.rangesServed) {
      // The end alone was asked for: the rest never came.
      std::vector<StaticServer::Request> asked = server.requests();
      std::uint64_t bytes = 0;
      for (const StaticServer::Request& request : asked)
        if (request.path == "/client.zip") bytes += request.bytes;
      EXPECT_LE(bytes, 256u << 10);
    }
    EXPECT_EQ(clientRun(), (std::vector<std::string>{clientDir(), "--anyway"}));
  }
}

// On the same disk, an ordinary update goes through.
TEST_F(LauncherDiskSpaceTest, UpdateThatFitsGoesThrough) {
  install("1.3\n", releaseEntries("client-1.3", "release 1.3"));
  std::vector<ZipEntry> entries = releaseEntries("client-1.4", "release 1.4");
  entries.push_back({"client-1.4/data/filler.bin", noise(400000)});
  writeZip(root() + "/client.zip", entries);
  writeFile(root() + "/version.txt", "1.4\n");
  StaticServer nginx(StaticServer::Kind::kNginx, root());
  ProcessResult result = run({}, nginx.baseUrl());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.find("Not enough disk space"), std::string::npos)
      << result.out;
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
  EXPECT_EQ(readTree(clientDir()), (Tree{{"client.exe", sampleClient()},
                                         {"data/filler.bin", noise(400000)},
                                         {"data/notes.txt", "release 1.4"}}));
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

}  // namespace
