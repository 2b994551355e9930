// The parts of the platform layer that the update's safety rests on: the
// update lock, folder listings, removing what a killed run left, and what
// the launcher replaces itself with. Built into the Linux and the Windows
// test binaries alike.

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#endif

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files.h"
#include "platform.h"
#include "release.h"
#include "support_common.h"
#ifndef _WIN32
#include "support.h"
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Each test gets a new temporary folder. The tests reach into it with std::filesystem through
// `dir`, while the functions under test get the same places as UTF-8 text through path().
class PlatformTest : public testing::Test {
 protected:
  // Separators come out as "/" on Windows too. path("") yields the folder itself with a "/" at its
  // end, because joining an empty name adds only the separator; path("client") has none.
  std::string path(const std::string& name) const {
    return (dir / name).generic_u8string();
  }
  // The stream is a temporary, so the file is written and closed by the end of the statement. The
  // parent folder must exist already: a failed open is not reported here.
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }

  // Must stay ahead of `dir`, which is initialised from its path; members are built in the order
  // of declaration.
  testing_support::ScopedTempDir temp;
  const fs::path dir = fs::u8path(temp.path());
};

TEST_F(PlatformTest, LockIsExclusiveUntilReleased) {
  const std::string lockPath = path("launcher.lock");
  // Two lock objects in one process stand in for two launchers, so the lock has to exclude a
  // second holder within the same process as well.
  FileLock first, second;
  Status status = first.acquire(lockPath, false);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(second.acquire(lockPath, false).kind(), Status::Kind::kBusy);

  // A waiting acquire returns once the holder lets go.
  std::thread holder([&first] {
    // The main thread leaves `first` alone from here until the join, since this thread releases
    // it.
    std::this_thread::sleep_for(milliseconds(300));
    first.release();
  });
  // The clock starts after the thread does, so a little of its 300 ms may already be gone. The
  // check below therefore asks for 250 ms only.
  auto start = std::chrono::steady_clock::now();
  status = second.acquire(lockPath, true);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  // Joined before `first` is used again, so that its release() has returned and the two threads
  // never touch it at once.
  holder.join();
  // The roles are swapped now: the waiting acquire really took the lock, and a released object can
  // be used for another attempt.
  EXPECT_EQ(first.acquire(lockPath, false).kind(), Status::Kind::kBusy);
  second.release();
  status = first.acquire(lockPath, false);
  EXPECT_TRUE(status.ok()) << status.text();
}

TEST_F(PlatformTest, LockInAMissingFolderFails) {
  FileLock lock;
  Status status = lock.acquire(path("missing/launcher.lock"), false);
  // A lock file that cannot be opened is kFailed, not kBusy, so a caller can tell it from a lock
  // that somebody holds.
  EXPECT_EQ(status.kind(), Status::Kind::kFailed);
  EXPECT_FALSE(status.text().empty());
}

TEST_F(PlatformTest, ListsFilesAndFolders) {
  touch("file.txt");
  fs::create_directory(dir / "folder");
  std::vector<DirectoryEntry> entries;
  Status status = listDirectory(path(""), &entries);
  ASSERT_TRUE(status.ok()) << status.text();
  // The map takes the order of the listing out of the comparison. Comparing it whole also shows
  // that "." and ".." are not reported.
  std::map<std::string, bool> seen;
  for (const DirectoryEntry& entry : entries) seen[entry.name] = entry.isFolder;
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"file.txt", false},
                                               {"folder", true}}));
  status = listDirectory(path("missing"), &entries);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.text().empty());
}

TEST_F(PlatformTest, TellsWhatStandsAtAPath) {
  std::ofstream(dir / "file.bin", std::ios::binary) << std::string(1234, 'x');
  fs::create_directory(dir / "folder");
  // Nothing at a path is an answer and not an error: the status is ok and the kind is kMissing,
  // even when the parent folder is missing too. Sizes are given for files; a folder reports 0.
  struct Case {
    std::string name;
    FileKind kind;
    std::uint64_t size;
  } cases[] = {{"file.bin", FileKind::kFile, 1234},
               {"folder", FileKind::kFolder, 0},
               {"missing", FileKind::kMissing, 0},
               {"missing/below", FileKind::kMissing, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo info;
    Status status = fileInfo(path(c.name), &info);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.size, c.size);
  }
  std::error_code ec;
  // Making a link may be refused, as on Windows without the privilege for it, and then this part
  // is skipped. The target is relative to the link's own folder.
  fs::create_symlink("file.bin", dir / "link", ec);
  if (!ec) {
    FileInfo info;
    Status status = fileInfo(path("link"), &info);
    ASSERT_TRUE(status.ok()) << status.text();
    // The link leads to a regular file, yet the answer is kOther: the link itself is looked at and
    // not followed.
    EXPECT_EQ(info.kind, FileKind::kOther);
  }
}

// However a place is named, its absolute path is the same text, with "/"
// between plain components.
TEST_F(PlatformTest, AbsolutePathsNameOnePlaceAlike) {
  fs::create_directories(dir / "folder" / "sub");
  // The reference comes from absolutePath itself, because the temporary folder's own spelling is
  // not known here. The check of the last 7 characters shows that no "/" is left at the end.
  std::string expected;
  Status status = absolutePath(path("folder"), &expected);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(expected.substr(expected.size() - 7), "/folder");
  // Each name leads back to "folder" by way of a doubled or trailing "/", "." or "..".
  // "missing/../folder" must work although "missing" does not exist.
  for (const char* name : {"folder/", "folder/./sub/..", "folder//sub/../",
                           "missing/../folder", "folder/sub/../../folder"}) {
    SCOPED_TRACE(name);
    std::string absolute;
    status = absolutePath(path(name), &absolute);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(absolute, expected);
  }
  std::string missing;
  // Neither "new" nor "deeper" exists; the path is still made absolute and its "." dropped.
  status = absolutePath(path("folder/new/./deeper"), &missing);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(missing, expected + "/new/deeper");
}

// A file kept aside can be put back over whatever replaced it.
TEST_F(PlatformTest, KeepsAFileAsideAndPutsItBack) {
  std::ofstream(dir / "file.txt", std::ios::binary) << "old";
  std::ofstream(dir / "new.txt", std::ios::binary) << "new";
  Status status = keepAside(path("file.txt"), path("spare"));
  ASSERT_TRUE(status.ok()) << status.text();
  // A spare name already in use is refused with kExists and its file left as it was. Were it
  // overwritten, the last step would bring back "new" in place of "old".
  EXPECT_EQ(keepAside(path("new.txt"), path("spare")).kind(),
            Status::Kind::kExists);
  status = replaceFile(path("new.txt"), path("file.txt"));
  ASSERT_TRUE(status.ok()) << status.text();
  // Replacing moves the file: the spare takes the place of the new content, and its own name is
  // gone afterwards.
  status = replaceFile(path("spare"), path("file.txt"));
  ASSERT_TRUE(status.ok()) << status.text();
  std::ifstream back(dir / "file.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "old");
  EXPECT_FALSE(fs::exists(dir / "spare"));
}

// Only the names TempFile makes go; the rest of a client folder stays.
TEST_F(PlatformTest, RemovesLeftoverTemporaryFiles) {
  fs::create_directories(dir / "client" / "data" / "deep");
  const std::vector<std::string> leftovers = {
      "client/~launcher-0123456789abcdef.tmp",
      "client/data/deep/~launcher-ffffffffffffffff.tmp"};
  // Besides ordinary files these are near misses of the pattern "~launcher-", 16 lowercase hex
  // digits, ".tmp": 15 digits, uppercase digits, something after the ending, another ending, no
  // "~".
  const std::vector<std::string> kept = {
      "client/client.exe",
      "client/save.tmp",
      "client/client.exe.0123abcd.tmp",
      "client/data/~launcher-0123456789abcde.tmp",
      "client/data/~launcher-0123456789ABCDEF.tmp",
      "client/data/~launcher-0123456789abcdef.tmp.bak",
      "client/data/~launcher-0123456789abcdef.old",
      "client/data/deep/launcher-0123456789abcdef.tmp"};
  for (const auto& name : leftovers) touch(name);
  for (const auto& name : kept) touch(name);

  std::vector<std::string> failed;
  // With `true` the removal goes down into subfolders, which the leftover in data/deep needs. What
  // could not be removed would be named in `failed`.
  removeOwnFiles(path("client"), "tmp", true, &failed);
  EXPECT_EQ(failed, std::vector<std::string>{});
  for (const auto& name : leftovers)
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  Status status =
      syncFiles({path("client/client.exe"), path("client/save.tmp")});
  EXPECT_TRUE(status.ok()) << status.text();
}

// Whether the process `pid` is gone, waited for by its parent.
bool processGone(int pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return true;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  return testing_support::processEnded(pid);
#endif
}

// Ends the process `pid` at once, as a user or the system kills a launcher.
void killProcess(int pid) {
#ifdef _WIN32
  HANDLE process =
      OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(process, nullptr) << GetLastError();
  EXPECT_TRUE(TerminateProcess(process, 1)) << GetLastError();
  CloseHandle(process);
#else
  EXPECT_EQ(kill(pid, SIGKILL), 0) << errno;
#endif
}

// The process id that a helper wrote into the file `path`, once it is
// there; 0 when it did not come within a minute (a start under Wine on a
// busy machine takes seconds).
int pidIn(const fs::path& path) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream file(path);
    int pid = 0;
    if (file >> pid) return pid;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return 0;
}

void setVariable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

void unsetVariable(const char* name) {
#ifdef _WIN32
  // The Windows runtime removes a variable that is set to an empty value.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Programs on Windows may end their lines with CR LF; without the CR one expected text serves both
// platforms.
std::string withoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The helper of tests/selftest_helper.cpp, copied into a folder of its own.
class SelfTestRunTest : public PlatformTest {
 protected:
  // The base class is complete before `helper` is initialised, so path() can be used here. The
  // extension is kept because Windows programs carry ".exe".
  SelfTestRunTest()
      : helper(path("helper" +
                    fs::u8path(SELFTEST_HELPER_PATH).extension().u8string())) {
    // A copy gives the tests a working folder they know, and lets one of them replace the program
    // without harming the built helper.
    fs::copy_file(fs::u8path(SELFTEST_HELPER_PATH), fs::u8path(helper));
  }
  const std::string helper;
};

TEST_F(PlatformTest, OwnExecutableIsThisProgram) {
  std::string own;
  Status status = ownExecutable(&own);
  ASSERT_TRUE(status.ok()) << status.text();
  // Compares the files and not the texts, as one file may be reached under several spellings.
  EXPECT_TRUE(fs::equivalent(fs::u8path(own), fs::u8path(TEST_PROGRAM_PATH)))
      << own;
  std::string absolute;
  ASSERT_TRUE(absolutePath(own, &absolute).ok());
  // The path is already in the form absolutePath gives, so the two can be compared as text.
  EXPECT_EQ(own, absolute);
}

// Its own folder, the variable set (over a value this process has), nothing
// on standard input, standard error away, the output's first 4 KB, the exit
// status however the program ended.
TEST_F(SelfTestRunTest, RunsAProgramAndTellsHowItEnded) {
  // The child must print "variable=1" further down, which shows that runSelfTest overrides an
  // inherited value.
  setVariable("SELFTEST_HELPER_PRINT", "0");
  // A destructor clears the variable even when an ASSERT leaves the test early, so later tests do
  // not inherit it.
  struct Unset {
    ~Unset() { unsetVariable("SELFTEST_HELPER_PRINT"); }
  } unset;
  // A program ended by a signal is reported as 128 plus the signal's number, as shells do: SIGABRT
  // is 6 on Linux, which gives 134.
  const struct Case {
    const char* variable;
    int exitStatus;
    std::string out;  // "" for any
    bool posixOnly;
  } cases[] = {
      {"SELFTEST_HELPER_EXIT3", 3, "failing\n", false},
      {"SELFTEST_HELPER_FLOOD", 0, std::string(4096, 'x'), false},
      {"SELFTEST_HELPER_ABORT", 128 + SIGABRT, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    if (c.posixOnly && !hasUnixPermissions()) continue;
    int exitStatus = -1;
    std::string out;
    Status status = runSelfTest(helper, c.variable, std::chrono::seconds(20),
                                &exitStatus, &out);
    // The status tells whether the program could be run to its end, not whether it succeeded: exit
    // status 3 comes with an ok status.
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(exitStatus, c.exitStatus);
    if (!c.out.empty()) {
      EXPECT_EQ(withoutCr(out), c.out);
    }
  }
  int exitStatus = -1;
  std::string out;
  Status status = runSelfTest(helper, "SELFTEST_HELPER_PRINT",
                              std::chrono::seconds(20), &exitStatus, &out);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(exitStatus, 0);
  const std::string expected = "variable=1 stdin=0 cwd=";
  ASSERT_EQ(withoutCr(out).compare(0, expected.size(), expected), 0) << out;
  // What follows the fixed prefix is the child's working folder. It is compared as a place, since
  // the system may spell the temporary folder differently.
  std::string cwd = withoutCr(out).substr(expected.size());
  cwd.pop_back();  // the line end
  EXPECT_TRUE(fs::equivalent(fs::u8path(cwd), dir)) << cwd;
}

TEST_F(SelfTestRunTest, KillsAProgramThatTakesTooLong) {
  const auto start = std::chrono::steady_clock::now();
  // Starts at 0 so that the -1 expected after a timeout must have been written by the call.
  int exitStatus = 0;
  std::string out;
  Status status =
      runSelfTest(helper, "SELFTEST_HELPER_SLEEP",
                  std::chrono::milliseconds(1000), &exitStatus, &out);
  EXPECT_EQ(status.kind(), Status::Kind::kFailed);
  EXPECT_EQ(status.text(), "timed out after 1 s");
  EXPECT_EQ(exitStatus, -1);
  // The bound is far above the limit of 1 s, to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  out = withoutCr(out);
  // What the program wrote before it was killed is still handed over; its process id is read from
  // there, after the 4 characters of "pid ".
  ASSERT_EQ(out.compare(0, 4, "pid "), 0) << out;
  EXPECT_TRUE(processGone(std::atoi(out.c_str() + 4)));
}

TEST_F(SelfTestRunTest, AProgramThatCannotStartIsAnError) {
  std::ofstream(dir / "not-a-program") << "just text";
  // One path has no file, the other a file that is no program. Both must fail at the start, set
  // the exit status to -1 and empty the old output.
  for (const std::string& program : {path("missing"), path("not-a-program")}) {
    SCOPED_TRACE(program);
    int exitStatus = 0;
    std::string out = "left over";
    Status status = runSelfTest(program, "SELFTEST_HELPER_PRINT",
                                std::chrono::seconds(20), &exitStatus, &out);
    EXPECT_EQ(status.kind(), Status::Kind::kFailed);
    EXPECT_FALSE(status.text().empty());
    EXPECT_EQ(exitStatus, -1);
    EXPECT_EQ(out, "");
  }
}

// A program killed while it runs a self-test, as a launcher may be, takes
// the self-test with it at once, so that nothing keeps running from (and
// on Windows holding) the new program's file.
TEST_F(SelfTestRunTest, TheSelfTestEndsWithTheProgramThatRunsIt) {
  int exitStatus = -1;
  std::string out;
  Status status;
  std::thread running([&] {
    status = runSelfTest(helper, "SELFTEST_HELPER_NEST",
                         std::chrono::seconds(120), &exitStatus, &out);
  });
  const int inner = pidIn(dir / "started");
  const int outer = pidIn(dir / "nesting");
  ASSERT_NE(inner, 0);
  ASSERT_NE(outer, 0);
  killProcess(outer);
  running.join();
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_NE(exitStatus, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = processGone(inner)); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(gone) << "the self-test " << inner << " still runs";
  std::ofstream(dir / "go") << "x";  // one left running ends now
  Status removed = removeFile(helper);
  EXPECT_TRUE(removed.ok()) << removed.text();
}

// The new program is at the running one's path while it still runs; on
// Windows the running one is moved aside, and goes at a later cleanup once
// it has ended.
TEST_F(SelfTestRunTest, ReplacesARunningProgram) {
  const std::string fresh = path(ownFileName(0x0123456789abcdef, "new"));
  std::ofstream(fs::u8path(fresh), std::ios::binary) << "new program";
  // Read before the replacement, after which this path holds the new program.
  const std::string old = testing_support::readFile(helper);
  int exitStatus = -1;
  std::string out;
  Status runStatus;
  // runSelfTest returns only when the program has ended, so it needs a thread of its own. Its
  // results may be read only after the join.
  std::thread running([&] {
    runStatus = runSelfTest(helper, "SELFTEST_HELPER_WAIT",
                            std::chrono::seconds(30), &exitStatus, &out);
  });
  // Waits up to 1000 times 10 ms, about 10 s, for the file that shows the helper is running;
  // replacing it earlier might not meet a running program.
  for (int i = 0; i < 1000 && !fs::exists(dir / "started"); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(fs::exists(dir / "started"));

  std::string aside = "left over";
  Status status = replaceRunningProgram(fresh, helper, &aside);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(testing_support::readFile(helper), "new program");
  EXPECT_FALSE(fs::exists(fs::u8path(fresh)));
#ifdef _WIN32
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(folderOf(aside), folderOf(helper));
  // folderOf keeps the "/" at the end, so what follows its length is the bare file name.
  EXPECT_TRUE(isOwnFileName(aside.substr(folderOf(aside).size()), "old"))
      << aside;
  // The running program was moved with its bytes intact, not overwritten.
  EXPECT_EQ(testing_support::readFile(aside), old);
#else
  EXPECT_EQ(aside, "");
#endif

  // The signal for the helper to end. It must come before the join, which would otherwise last
  // until the 30 s limit.
  std::ofstream(dir / "go") << "x";
  running.join();
  EXPECT_TRUE(runStatus.ok()) << runStatus.text();
  EXPECT_EQ(exitStatus, 0);
  // It still names its place, where the new program now is.
  std::string expected;
  ASSERT_TRUE(absolutePath(helper, &expected).ok());
  EXPECT_EQ(withoutCr(out), expected + "\n");
  // Called after the join, because Windows does not delete the file of a program that is still
  // running.
  removeAsideLaunchers(path(""));
  if (!aside.empty()) {
    EXPECT_FALSE(fs::exists(fs::u8path(aside)));
  }
}

// Only the launcher's aside and new programs go, and only from the folder
// itself.
TEST_F(PlatformTest, RemovesAsideLaunchers) {
  fs::create_directories(dir / "client");
  const std::vector<std::string> leftovers = {"~launcher-0123456789abcdef.old",
                                              "~launcher-fedcba9876543210.new"};
  // The .tmp name has the right form but belongs to removeOwnFiles with "tmp". The last one
  // matches fully and stays because it lies in a subfolder.
  const std::vector<std::string> kept = {
      "Launcher.exe",
      "~launcher-0123456789abcdef.tmp",
      "~launcher-ABCDEF0123456789.old",
      "~launcher-0123456789abcde.new",
      "~launcher-0123456789abcdef.new.bak",
      "launcher-0123456789abcdef.old",
      "client/~launcher-0123456789abcdef.old"};
  for (const auto& name : leftovers) touch(name);
  for (const auto& name : kept) touch(name);
  removeAsideLaunchers(path(""));
  for (const auto& name : leftovers)
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  removeAsideLaunchers(path("missing"));  // nothing to do, no harm
}

TEST_F(PlatformTest, TellsWhetherAFolderIsWritable) {
  Status status = folderWritable(path(""));
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_TRUE(fs::is_empty(dir));  // the probe is gone

  touch("file");
  fs::create_directory(dir / "read-only");
  // Reading and entering stay allowed, so it is the missing write permission that is tested.
  fs::permissions(dir / "read-only",
                  fs::perms::owner_read | fs::perms::owner_exec |
                      fs::perms::group_read | fs::perms::others_read);
  // A privileged user (root, as the tests may run) writes a read-only
  // folder all the same; Linux's /sys refuses even root.
  const bool privileged =
      std::ofstream(dir / "read-only" / "privileged").good();
  // A file in place of a folder and a missing folder are refused on every platform; the other two
  // depend on permissions and are added only where those hold.
  std::vector<std::string> refused = {path("file"), path("missing")};
  if (hasUnixPermissions() && !privileged) refused.push_back(path("read-only"));
  if (hasUnixPermissions() && fs::is_directory("/sys"))
    refused.push_back("/sys");
  for (const std::string& folder : refused) {
    SCOPED_TRACE(folder);
    status = folderWritable(folder);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.text().empty());
  }
  // Write permission is given back because Windows refuses to delete a read-only folder.
  fs::permissions(dir / "read-only", fs::perms::owner_all);
}

TEST_F(PlatformTest, SizeAndCrcOfAFile) {
  // Past the size that is read at once.
  const std::string big = testing_support::noise((3 << 20) + 17);
  const struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t crc;
  } cases[] = {
      {"empty", "", 0},
      {"check", "123456789", 0xCBF43926},  // CRC-32's check value
      {"big", big,
       static_cast<std::uint32_t>(
           crc32(0, reinterpret_cast<const Bytef*>(big.data()),
                 static_cast<uInt>(big.size())))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    // Both start at 1 so that the empty file, whose size and CRC-32 are 0, passes only if the call
    // writes them.
    std::uint64_t size = 1;
    std::uint32_t crc = 1;
    Status status = fileSizeAndCrc(path(c.name), &size, &crc);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(size, c.bytes.size());
    EXPECT_EQ(crc, c.crc);
  }
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  // A missing file is an error and not an empty file, whose results would also be 0 and 0.
  EXPECT_FALSE(fileSizeAndCrc(path("missing"), &size, &crc).ok());
}

}  // namespace
}  // namespace launcher
