// The launcher updating itself, end to end: a signed release that carries a
// new launcher (a build of another version) put in place of the running
// one, which runs from the next start; a new launcher that fails its
// self-test kept out; a start killed during the self-test; a launcher
// folder that cannot be written, a launcher that trusts no keys, and one
// that a virus scanner holds; a launcher in the working folder. The
// launcher runs from a copy in a folder of its own, which it may replace;
// under Wine the same cases run against the Windows programs.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "launcher_fixture.h"
#include "selftest.h"
#include "signature.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A program of the tests, or its Windows build under Wine.
std::string testProgram(const char* variable, const char* built) {
  const char* path = getenv(variable);
  return path && *path ? path : built;
}

std::vector<std::string> ownFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("~launcher-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Waits up to a minute (a start under Wine on a busy machine takes
// seconds) for the file at `path`; whether it came.
bool appears(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The Windows build of tests/hold_file.cpp, "" when it is not named.
std::string holdFileProgram() {
  return testProgram("LAUNCHER_TEST_HOLD_FILE", "");
}

// A virus scanner's hold on the file `name` in `folder`, under Wine:
// tests/hold_file.cpp holds it without sharing from the moment the file
// `after` there exists ("" for at once) until release().
class ScannerHold {
 public:
  ScannerHold(const std::string& folder, const std::string& name,
              const std::string& after = "")
      : ready_(folder + "/held") {
    std::vector<std::string> argv = launcherCommand();  // "wine", then it
    argv.back() = holdFileProgram();
    argv.insert(argv.end(), {name, "120000", "--ready", "held"});
    if (!after.empty()) argv.insert(argv.end(), {"--after", after});
    ProcessOptions options;
    options.timeout = std::chrono::seconds(180);
    options.killWhen = [this](const std::string&) { return stop_.load(); };
    holder_ = std::thread([this, argv, folder, options] {
      (void)runProcess(argv, folder, options);
      done_ = true;
    });
  }
  ~ScannerHold() { release(); }

  // Whether it holds the file, waiting a minute for it.
  bool holds() const { return appears(ready_); }

  // Lets go: it ends once its ready file is gone, or is killed.
  void release() {
    if (!holder_.joinable()) return;
    fs::remove(ready_);
    for (int i = 0; i < 500 && !done_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_ = true;
    holder_.join();
  }

 private:
  const std::string ready_;
  std::atomic<bool> stop_{false}, done_{false};
  std::thread holder_;
};

class LauncherSelfUpdateTest : public LauncherTest {
 protected:
  LauncherSelfUpdateTest() {
    fs::create_directories(bin());
    command_ = launcherCommand();
    const std::string built = command_.back();
    launcher_ = bin() + "/" + fs::path(built).filename().string();
    fs::copy_file(built, launcher_);
    fs::permissions(launcher_, fs::perms(0755));
    command_.back() = launcher_;
    original_ = readFile(launcher_);
    fs::create_directories(side.path() + "/staging/data");
    writeFile(side.path() + "/staging/client.exe", sampleClient());
    fs::permissions(side.path() + "/staging/client.exe", fs::perms(0755));
    ProcessResult made = publishTool({"--new-key", "a.key"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    key_ = readFile(side.path() + "/a.key.pub").substr(0, 64);
  }

  std::string bin() const { return side.path() + "/bin"; }

  ProcessResult publishTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = publishCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, side.path(), ProcessOptions());
  }

  // Release `version` (number `number`) of the staged folder, signed,
  // carrying `launcher`
  // unless it is empty, served from now on.
  void serveRelease(const std::string& version, const std::string& number,
                    const std::string& launcher) {
    writeFile(side.path() + "/staging/data/notes.txt", "release " + version);
    std::vector<std::string> args = {"--key", "a.key", "--release-number",
                                     number};
    if (!launcher.empty()) args.insert(args.end(), {"--launcher", launcher});
    const std::string out = "out-" + version;
    args.insert(args.end(), {"staging", version, out});
    ProcessResult made = publishTool(args);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    server.serve("/version.txt", version + "\n");
    server.serve("/client.zip",
                 readFile(side.path() + "/" + out + "/client.zip"));
  }

  // The launcher's copy, trusting the key, with `env` added.
  ProcessResult runCopy(std::map<std::string, std::string> env = {},
                        ProcessOptions options = ProcessOptions()) {
    options.env = std::move(env);
    options.env["LAUNCHER_UPDATE_BASE_URL"] = server.baseUrl();
    options.env["LAUNCHER_RELEASE_KEYS"] = key_;
    options.env.emplace("SAMPLE_CLIENT_RECORD", record());
    ProcessResult result = runProcess(command_, dir.path(), options);
    if (expectCrLf()) result.out = fromCrLf(result.out);
    result.out = lastDownloadFigure(result.out);
    return result;
  }

  // 1.3 installed by the copy, then 1.4 carrying `launcher` served.
  void installThenServe(const std::string& launcher) {
    serveRelease("1.3", "1", "");
    ProcessResult first = runCopy();
    ASSERT_EQ(readFile(work("version.txt")), "1.3\n") << first.out;
    EXPECT_EQ(first.out.find("Launcher "), std::string::npos) << first.out;
    serveRelease("1.4", "2", launcher);
  }

  std::vector<std::string> command_;
  std::string launcher_, original_, key_;
};

constexpr char kUpdated[] =
    "Launcher updated; the new one runs from the next start.\n";

// The new launcher is put in place, the client starts as always, and the
// next start runs the new one; later starts ask nothing more.
TEST_F(LauncherSelfUpdateTest, ReplacesItselfAndTheNewOneRunsNext) {
  const std::string next =
      testProgram("LAUNCHER_TEST_NEXT", LAUNCHER_NEXT_PATH);
  installThenServe(next);
  ProcessResult result = runCopy();
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
  const std::string tail = "\rExtracting files: 100%\n" + std::string(kUpdated);
  ASSERT_GE(result.out.size(), tail.size()) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail)
      << result.out;
  EXPECT_TRUE(readFile(launcher_) == readFile(next));
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  EXPECT_TRUE(ownFiles(bin()).empty() || expectCrLf());  // Windows: aside

  ProcessResult selfTest = runCopy({{"LAUNCHER_SELF_TEST", "1"}});
  EXPECT_EQ(selfTest.exitCode, 0);
  EXPECT_EQ(selfTest.out.substr(0, selfTest.out.find(" keys")),
            std::string("Launcher ") + LAUNCHER_BUILD_VERSION + "-next");

  ProcessResult later = runCopy();
  EXPECT_EQ(later.out,
            " Local client version: 1.4\nLatest client version: 1.4\n"
            "Client is already up-to-date.\n");
  // What the Windows launcher moved aside goes once it no longer runs.
  EXPECT_TRUE(ownFiles(bin()).empty())
      << ownFiles(bin()).front() << " " << readFile(work("launcher.self"));
}

// A new launcher that fails its self-test is removed and kept out; the
// client's update goes through, and the next start does not try it again.
TEST_F(LauncherSelfUpdateTest, FailingNewLauncherIsKeptOut) {
  installThenServe(
      testProgram("LAUNCHER_TEST_SELFTEST_HELPER", SELFTEST_HELPER_PATH));
  ProcessResult result = runCopy({{"SELFTEST_HELPER_EXIT3", "1"}});
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
  const std::string tail =
      "\rExtracting files: 100%\n"
      "Launcher update refused: the new launcher failed its self-test "
      "(exit status 3)\n";
  ASSERT_GE(result.out.size(), tail.size()) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail)
      << result.out;
  EXPECT_TRUE(readFile(launcher_) == original_);
  EXPECT_TRUE(ownFiles(bin()).empty());
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});

  ProcessResult later = runCopy({{"SELFTEST_HELPER_EXIT3", "1"}});
  EXPECT_EQ(later.out.find("Launcher "), std::string::npos) << later.out;

  // Asked again at a start with nothing to update (the record gone), by a
  // launcher that trusts another key: the installed archive is checked
  // again, and its launcher not taken.
  fs::remove(work("launcher.self"));
  ASSERT_EQ(publishTool({"--new-key", "b.key"}).exitCode, 0);
  key_ = readFile(side.path() + "/b.key.pub").substr(0, 64);
  ProcessResult other = runCopy();
  EXPECT_NE(other.out.find("Client is already up-to-date.\n"
                           "Launcher update skipped: the installed release is "
                           "not vouched for: it is signed by a key that is not "
                           "trusted ("),
            std::string::npos)
      << other.out;
  EXPECT_TRUE(readFile(launcher_) == original_);
}

// A new launcher whose self-test passes but which trusts other keys than
// the one that signs its release is kept out: it would refuse the very
// release that brought it. One that prints another kind of line is too.
TEST_F(LauncherSelfUpdateTest, NewLauncherMustTrustTheReleasesKey) {
  installThenServe(
      testProgram("LAUNCHER_TEST_SELFTEST_HELPER", SELFTEST_HELPER_PATH));
  ProcessResult result =
      runCopy({{"SELFTEST_HELPER_LINE", "Launcher 9.9 keys 0123456789abcdef"}});
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
  EXPECT_NE(result.out.find("Launcher update refused: the new launcher does "
                            "not trust the key that signs this release ("),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(readFile(launcher_) == original_);
  EXPECT_TRUE(ownFiles(bin()).empty());

  fs::remove(work("launcher.self"));
  result = runCopy({{"SELFTEST_HELPER_LINE", "hello"}});
  EXPECT_NE(result.out.find("Launcher update refused: the new launcher failed "
                            "its self-test (it printed hello)\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(readFile(launcher_) == original_);
}

// Killed while the new launcher's self-test runs, the old launcher is at
// its path and the self-test ends with it at once; the next start removes
// what was left without a word, and asks again.
TEST_F(LauncherSelfUpdateTest, KilledDuringItsSelfTest) {
  installThenServe(
      testProgram("LAUNCHER_TEST_SELFTEST_HELPER", SELFTEST_HELPER_PATH));
  ProcessOptions options;
  const std::string started = bin() + "/started";
  options.killWhen = [&started](const std::string&) {
    return fs::exists(started);
  };
  ProcessResult killed = runCopy({{"SELFTEST_HELPER_WAIT", "1"}}, options);
  EXPECT_TRUE(killed.killed) << killed.out;
  EXPECT_TRUE(readFile(launcher_) == original_);
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
  EXPECT_EQ(ownFiles(bin()).size(), 1u);  // the new one, not yet tried
  // Under Wine the helper's process id is Windows' own: there a self-test
  // left running shows as a file that the next start cannot remove.
  if (!expectCrLf()) {
    const int helper = std::atoi(readFile(started).c_str());
    ASSERT_GT(helper, 0);
    bool ended = false;
    for (int i = 0; i < 500 && !(ended = processEnded(helper)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended) << "the self-test " << helper << " still runs";
  }

  fs::remove(started);
  ProcessResult next = runCopy({{"SELFTEST_HELPER_EXIT3", "1"}});
  writeFile(bin() + "/go", "");  // a self-test left running ends now
  EXPECT_EQ(next.out,
            " Local client version: 1.4\nLatest client version: 1.4\n"
            "Client is already up-to-date.\n"
            "Launcher update refused: the new launcher failed its self-test "
            "(exit status 3)\n");
  EXPECT_TRUE(ownFiles(bin()).empty());
  EXPECT_TRUE(readFile(launcher_) == original_);
}

// A scanner that holds the running launcher for longer than the platform
// layer waits costs the launcher's update of this start alone: the skip
// names the file, and the next start tries again.
TEST_F(LauncherSelfUpdateTest, LauncherHeldByAScannerIsTriedAgainNextStart) {
  if (!expectCrLf()) GTEST_SKIP() << "files held without sharing: Windows";
  if (holdFileProgram().empty()) GTEST_SKIP() << "LAUNCHER_TEST_HOLD_FILE";
  const std::string helper =
      testProgram("LAUNCHER_TEST_SELFTEST_HELPER", SELFTEST_HELPER_PATH);
  installThenServe(helper);
  std::vector<launcher::PublicKey> keys;
  ASSERT_TRUE(launcher::parseTrustedKeys(key_, &keys).ok());
  const std::string passes = launcher::selfTestLine("9.9", keys);
  ProcessResult held;
  {
    // It takes the running launcher while the new one's self-test runs,
    // which passes then.
    const std::string name = fs::path(launcher_).filename().string();
    ScannerHold scanner(bin(), name, "started");
    std::thread go([&scanner, this] {
      if (scanner.holds()) writeFile(bin() + "/go", "");
    });
    held = runCopy(
        {{"SELFTEST_HELPER_WAIT", "1"}, {"SELFTEST_HELPER_LINE", passes}});
    go.join();
  }
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << held.out;
  const std::string tail =
      "\rExtracting files: 100%\n"
      "Launcher update skipped: Failed to replace Z:" +
      launcher_ + ": Sharing violation\n";
  ASSERT_GE(held.out.size(), tail.size()) << held.out;
  EXPECT_EQ(held.out.substr(held.out.size() - tail.size()), tail) << held.out;
  EXPECT_TRUE(readFile(launcher_) == original_);
  EXPECT_TRUE(ownFiles(bin()).empty());
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});

  fs::remove(bin() + "/started");
  fs::remove(bin() + "/go");
  ProcessResult next = runCopy({{"SELFTEST_HELPER_LINE", passes}});
  EXPECT_EQ(next.out,
            " Local client version: 1.4\nLatest client version: 1.4\n"
            "Client is already up-to-date.\n" +
                std::string(kUpdated));
  EXPECT_TRUE(readFile(launcher_) == readFile(helper));
}

// A launcher folder that cannot be written (installed for all users): the
// update of the client goes through, the launcher's is skipped, said once.
TEST_F(LauncherSelfUpdateTest, FolderThatCannotBeWrittenIsSkippedOnce) {
  if (expectCrLf()) GTEST_SKIP() << "POSIX folders only";
  installThenServe(testProgram("LAUNCHER_TEST_NEXT", LAUNCHER_NEXT_PATH));
  // Read-only bits do not stop root; an immutable folder does.
  if (std::system(("chattr +i '" + bin() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available here";
  ProcessResult result = runCopy();
  ProcessResult later = runCopy();
  (void)std::system(("chattr -i '" + bin() + "'").c_str());
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
  const std::string skipped =
      "Launcher update skipped: the launcher's folder " + bin() +
      "/ cannot be written: ";
  EXPECT_NE(result.out.find(skipped), std::string::npos) << result.out;
  EXPECT_TRUE(readFile(launcher_) == original_);
  EXPECT_EQ(later.out.find("Launcher "), std::string::npos) << later.out;
}

// A launcher that trusts no release keys never replaces itself, and says so
// once for the release.
TEST_F(LauncherSelfUpdateTest, LauncherWithoutKeysSaysSoOnce) {
  installThenServe(testProgram("LAUNCHER_TEST_NEXT", LAUNCHER_NEXT_PATH));
  key_.clear();
  ProcessResult result = runCopy();
  ProcessResult later = runCopy();
  EXPECT_EQ(readFile(work("version.txt")), "1.4\n") << result.out;
  const std::string tail =
      "\rExtracting files: 100%\n"
      "Launcher update skipped: this launcher trusts no release keys, and "
      "only a signed release may replace it\n";
  ASSERT_GE(result.out.size(), tail.size()) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail)
      << result.out;
  EXPECT_EQ(later.out,
            " Local client version: 1.4\nLatest client version: 1.4\n"
            "Client is already up-to-date.\n");
  EXPECT_TRUE(readFile(launcher_) == original_);
}

// A launcher in the working folder: that folder is swept of leftovers once,
// and one that cannot be removed is said once, by its name there.
TEST_F(LauncherSelfUpdateTest, WorkingFolderOfTheLauncherIsSweptOnce) {
  launcher_ = work(fs::path(launcher_).filename().string());
  fs::copy_file(command_.back(), launcher_);
  fs::permissions(launcher_, fs::perms(0755));
  command_.back() = launcher_;
  const std::string leftover = "~launcher-0123456789abcdef.tmp";
  writeFile(work(leftover), "left over");
  std::unique_ptr<ScannerHold> scanner;
  if (expectCrLf()) {
    if (holdFileProgram().empty()) GTEST_SKIP() << "LAUNCHER_TEST_HOLD_FILE";
    scanner = std::make_unique<ScannerHold>(dir.path(), leftover);
    ASSERT_TRUE(scanner->holds());
  } else if (std::system(
                 ("chattr +i '" + work(leftover) + "' 2>/dev/null").c_str()) !=
             0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  serveRelease("1.3", "1", "");
  ProcessResult result = runCopy();
  if (scanner) scanner->release();
  (void)std::system(("chattr -i '" + work(leftover) + "' 2>/dev/null").c_str());
  EXPECT_EQ(readFile(work("version.txt")), "1.3\n") << result.out;
  const std::string failed = "Failed to remove leftover ";
  const std::string said =
      failed + leftover + ": " +
      (expectCrLf() ? "Sharing violation" : "Operation not permitted") + "\n";
  EXPECT_NE(result.out.find(said), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(failed), result.out.rfind(failed)) << result.out;
}

}  // namespace
