// End to end: the record of the installed files. A file that the record
// vouches for is not read by the update (shown by changing its bytes
// behind the launcher's back, its size and time kept: the update leaves it
// so), and every other file is read and repaired as before.

#include <filesystem>

#include "filerecord_check.h"
#include "launcher_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

bool underWine() {
  const char* command = getenv("LAUNCHER_TEST_COMMAND");
  return command && *command;
}

class LauncherRecordTest : public LauncherTest {
 protected:
  LauncherRecordTest() : shared(noise(30000, 7)) {}

  // client.exe and data/shared.bin alike in every release; data/fresh.bin
  // and data/later.bin of `fresh`; notes of the version.
  std::vector<ZipEntry> releaseOf(const std::string& version,
                                  const std::string& fresh) {
    const std::string top = "client-" + version;
    std::vector<ZipEntry> entries = releaseEntries(top, "release " + version);
    entries.push_back({top + "/data/shared.bin", shared});
    entries.push_back({top + "/data/fresh.bin", fresh});
    entries.push_back({top + "/data/later.bin", fresh});
    return entries;
  }

  Tree treeOf(const std::string& version, const std::string& fresh) {
    return Tree{{"client.exe", sampleClient()},
                {"data/notes.txt", "release " + version},
                {"data/shared.bin", shared},
                {"data/fresh.bin", fresh},
                {"data/later.bin", fresh}};
  }

  std::string file(const std::string& name) const {
    return clientDir() + "/" + name;
  }

  // 1.3 as a launcher without a record left it, its files an hour old,
  // then updated to 1.4 (fresh.bin and later.bin changed): the record then
  // vouches for client.exe and shared.bin, read and found whole, and lists
  // the files written just now as not to be trusted yet.
  void updateFromAnOldInstall() {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
    install("1.3\n", releaseOf("1.3", noise(20000, 13)));
    const auto anHourAgo =
        fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& entry : fs::recursive_directory_iterator(clientDir()))
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), anHourAgo);
    publish("1.4\n", releaseOf("1.4", noise(20000, 14)));
    ProcessResult result = run();
    ASSERT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
    ASSERT_EQ(clientRun(), std::vector<std::string>{clientDir()});
    ASSERT_EQ(recordDifferences(work(launcher::kFileRecordName), clientDir(),
                                treeOf("1.4", noise(20000, 14))),
              std::vector<std::string>{});
  }

  // Whether the record lists `name` as to be trusted.
  bool trusted(const std::string& name) {
    launcher::FileRecord record;
    EXPECT_TRUE(
        launcher::readFileRecord(work(launcher::kFileRecordName), &record));
    const launcher::FileRecord::File* found = record.find(name);
    EXPECT_NE(found, nullptr) << name;
    return found && found->trusted;
  }

  // Gives `name` other bytes of the same size in place, with its time put
  // back as it was: only reading it can tell.
  std::string tamperKeepingTime(const std::string& name) {
    const auto time = fs::last_write_time(file(name));
    std::string data = readFile(file(name));
    data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 1);
    writeFile(file(name), data);
    fs::last_write_time(file(name), time);
    return data;
  }

  void updateTo(const std::string& version, const std::string& fresh) {
    publish(version + "\n", releaseOf(version, fresh));
    ProcessResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(work("version.txt")), version + "\n") << result.out;
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  }

  const std::string shared;
};

// A file the record vouches for is taken as it is, unread: bytes changed
// behind the launcher's back, with the size and time kept, stay. A file
// recorded as not to be trusted yet is read, repaired when it differs,
// and trusted from then on once found whole. Touched, a vouched-for file
// is read again and repaired.
TEST_F(LauncherRecordTest, VouchedForFilesAreNotRead) {
  ASSERT_NO_FATAL_FAILURE(updateFromAnOldInstall());
  EXPECT_TRUE(trusted("client.exe"));
  EXPECT_TRUE(trusted("data/shared.bin"));
  // fresh.bin and later.bin as if just written: old enough by now, but
  // recorded as not to be trusted. Their record is the launcher's, with
  // their new time: in whole seconds, which the Windows launcher under
  // Wine sees alike.
  const auto anHourAgo = std::chrono::time_point_cast<std::chrono::seconds>(
      fs::file_time_type::clock::now() - std::chrono::hours(1));
  launcher::FileRecord written, record;
  ASSERT_TRUE(
      launcher::readFileRecord(work(launcher::kFileRecordName), &written));
  for (const launcher::FileRecord::File& f : written.files()) {
    const std::string name(written.name(f));
    launcher::FileStamp stamp = f.stamp;
    bool trusted = f.trusted;
    if (name == "data/fresh.bin" || name == "data/later.bin") {
      fs::last_write_time(file(name), anHourAgo);
      launcher::FileStamp now;
      ASSERT_TRUE(launcher::takeStamp(file(name), &now, &trusted));
      stamp.modified = now.modified;
      trusted = false;
    }
    record.add(name, f.crc, stamp, trusted);
  }
  record.sort();
  writeFile(work(launcher::kFileRecordName),
            launcher::encodeFileRecord(record));
  EXPECT_FALSE(trusted("data/fresh.bin"));
  EXPECT_FALSE(trusted("data/later.bin"));

  const std::string tampered = tamperKeepingTime("data/shared.bin");
  tamperKeepingTime("data/fresh.bin");
  const std::string fresh = noise(20000, 14);
  updateTo("1.5", fresh);
  EXPECT_TRUE(readFile(file("data/shared.bin")) == tampered)
      << "shared.bin was read";
  EXPECT_TRUE(readFile(file("data/fresh.bin")) == fresh)
      << "fresh.bin was not read";
  EXPECT_TRUE(trusted("data/shared.bin"));
  EXPECT_TRUE(trusted("data/later.bin")) << "read and found whole";
  Tree expected = treeOf("1.5", fresh);
  expected["data/shared.bin"] = tampered;
  EXPECT_EQ(
      recordDifferences(work(launcher::kFileRecordName), clientDir(), expected),
      std::vector<std::string>{"another CRC data/shared.bin"});

  // Touched: read, and repaired.
  fs::last_write_time(
      file("data/shared.bin"),
      fs::file_time_type::clock::now() - std::chrono::minutes(30));
  updateTo("1.6", fresh);
  EXPECT_TRUE(readFile(file("data/shared.bin")) == shared);
  EXPECT_EQ(recordDifferences(work(launcher::kFileRecordName), clientDir(),
                              treeOf("1.6", fresh)),
            std::vector<std::string>{});
}

// Files that staging writes are trusted once old enough by the end of
// staging, their stamps taken once more then; those written just before
// it ends are not, and the next update reads them once.
TEST_F(LauncherRecordTest, WrittenFilesAreTrustedOnceOldEnough) {
  constexpr std::uint64_t kLarge = 512ull << 20;
  std::vector<ZipEntry> entries = releaseOf("1.4", noise(20000, 14));
  // Long enough to write that the others, on other workers, are done well
  // before it.
  entries.push_back({"client-1.4/data/large.bin", "", 0, kLarge});
  publish("1.4\n", entries);
  ProcessResult result = run();
  ASSERT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_TRUE(holdsGeneratedBytes(file("data/large.bin"), kLarge));
  launcher::FileRecord record;
  ASSERT_TRUE(
      launcher::readFileRecord(work(launcher::kFileRecordName), &record));
  ASSERT_EQ(record.files().size(), 6u);
  // Staging ended after the last file was written: any file written
  // 150 ms before that one is old enough to be trusted.
  std::int64_t last = 0;
  for (const launcher::FileRecord::File& f : record.files())
    last = std::max(last, f.stamp.modified);
  int old = 0;
  for (const launcher::FileRecord::File& f : record.files()) {
    if (f.stamp.modified > last - 150 * 1000 * 1000) continue;
    ++old;
    EXPECT_TRUE(f.trusted) << record.name(f);
  }
  EXPECT_GT(old, 0) << "every file written at once";
}

// Without a record that can be read, every file is read, as before the
// record, and the record is written anew.
TEST_F(LauncherRecordTest, MissingOrDamagedRecordReadsEveryFile) {
  const std::string path = work(launcher::kFileRecordName);
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"missing", [&] { fs::remove(path); }},
      {"a byte flipped", [&] { corruptFile(path, "data/shared.bin"); }},
      {"cut short", [&] { fs::resize_file(path, fs::file_size(path) - 1); }},
      {"of another kind",
       [&] {
         writeFile(path, "launcher-files-v2\n" + readFile(path).substr(18));
       }},
      {"empty", [&] { writeFile(path, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(updateFromAnOldInstall());
    tamperKeepingTime("data/shared.bin");
    c.damage();
    const std::string fresh = noise(20000, 14);
    updateTo("1.5", fresh);
    EXPECT_TRUE(readFile(file("data/shared.bin")) == shared);
    EXPECT_EQ(recordDifferences(path, clientDir(), treeOf("1.5", fresh)),
              std::vector<std::string>{});
  }
}

// Whatever the player did to a file that the record vouched for, the
// update sees it and repairs the file.
TEST_F(LauncherRecordTest, FilesChangedByThePlayerAreRepaired) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool posixOnly;
  } cases[] = {
      {"other bytes of the same size",
       [](const std::string& path) { writeFile(path, noise(30000, 8)); },
       false},
      {"another size",
       [](const std::string& path) { writeFile(path, noise(30001, 7)); },
       false},
      {"removed", [](const std::string& path) { fs::remove(path); }, false},
      // Another file of the same size and time in its place: only its
      // inode tells, where there is one.
      {"replaced, its time put back",
       [](const std::string& path) {
         const auto time = fs::last_write_time(path);
         std::string data = readFile(path);
         data[0] = static_cast<char>(data[0] ^ 1);
         writeFile(path + ".new", data);
         fs::last_write_time(path + ".new", time);
         fs::rename(path + ".new", path);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posixOnly && underWine()) continue;  // Windows records no inode
    ASSERT_NO_FATAL_FAILURE(updateFromAnOldInstall());
    c.change(file("data/shared.bin"));
    const std::string fresh = noise(20000, 14);
    updateTo("1.5", fresh);
    EXPECT_TRUE(readFile(file("data/shared.bin")) == shared);
    EXPECT_EQ(recordDifferences(work(launcher::kFileRecordName), clientDir(),
                                treeOf("1.5", fresh)),
              std::vector<std::string>{});
  }
}

}  // namespace
