// End to end: a launcher killed at any point, two launchers at once, a disk
// that fills up, an unwritable working folder, and memory that stays small
// with a very large entry.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>

#include "filerecord_check.h"
#include "launcher_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

bool underWine() {
  const char* command = getenv("LAUNCHER_TEST_COMMAND");
  return command && *command;
}

// Every temporary file below `dir`, by its path relative to `dir`.
std::vector<std::string> tempFilesBelow(const std::string& dir) {
  static const std::regex temp("~launcher-[0-9a-f]{16}\\.(tmp|old)");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (std::regex_match(entry.path().filename().string(), temp))
      found.push_back(fs::relative(entry.path(), dir).string());
  return found;
}

// How many failures the running test has had so far.
int failuresSoFar() {
  const testing::TestResult& result =
      *testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result.total_part_count(); ++i)
    if (result.GetTestPartResult(i).failed()) ++failures;
  return failures;
}

class LauncherReliabilityTest : public LauncherTest {
 protected:
  LauncherReliabilityTest() {
    oldRelease = releaseEntries("client-1.3", "release 1.3");
    newRelease = releaseEntries("client-1.4", "release 1.4");
    for (int i = 0; i < 40; ++i) {
      const std::string name = "/data/part" + std::to_string(i) + ".bin";
      oldRelease.push_back({"client-1.3" + name, noise(20000, i)});
      newRelease.push_back({"client-1.4" + name, noise(20000, 100 + i)});
      if (i == 20) {
        // A large entry in the middle: killed inside its copy, and between
        // entries before and after it.
        oldRelease.push_back({"client-1.3/data/big.txt", "old big file"});
        newRelease.push_back(
            {"client-1.4/data/big.txt", generatedBytes(0, kBigSize)});
      }
    }
    oldRelease.push_back({"client-1.3/data/only-in-1.3.txt", "retired"});
    writeZip(side.path() + "/old.zip", oldRelease);
    writeZip(side.path() + "/new.zip", newRelease);
    oldArchive = readFile(side.path() + "/old.zip");
    newArchive = readFile(side.path() + "/new.zip");
    server.serve("/version.txt", "1.4\n");
    server.handle("/client.zip",
                  [this](const httplib::Request&, httplib::Response& res) {
                    serveSlowly(newArchive, res);
                  });
  }

  ~LauncherReliabilityTest() override {
    // What the server's thread wrote is seen before it goes.
    std::lock_guard<std::mutex> lock(mutex);
  }

  // Sends `body` with its length in pieces, pausing after each, so that a
  // download takes a while and its progress can be watched.
  void serveSlowly(const std::string& body, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      downloadStarts.push_back(std::chrono::steady_clock::now());
    }
    int now = ++downloading;
    for (int seen = mostAtOnce; now > seen;)
      if (mostAtOnce.compare_exchange_weak(seen, now)) break;
    res.set_content_provider(
        body.size(), "application/zip",
        [this, body](size_t offset, size_t, httplib::DataSink& sink) {
          constexpr size_t kPiece = 16384;
          if (!server.pause(kPieceDelay)) return false;
          // The last piece waits until the test lets it go.
          const size_t piece = std::min(kPiece, body.size() - offset);
          for (int i = 0; offset + piece == body.size() && !finishDownload; ++i)
            if (i == 3000 || !server.pause(milliseconds(10))) return false;
          return sink.write(body.data() + offset, piece);
        },
        [this](bool) { --downloading; });
  }

  // The working folder as an earlier run of 1.3 left it, with a file of the
  // player's own.
  void installOld() {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
    install("1.3\n", oldRelease);
    writeFile(work("client.zip"), oldArchive);
    oldRecord = launcher::encodeFileRecord(recordOfTree(clientDir()));
    writeFile(work(launcher::kFileRecordName), oldRecord);
    writeFile(clientDir() + "/settings.cfg", "the player's own");
  }

  Tree treeOf(const std::vector<ZipEntry>& entries) {
    Tree tree;
    for (const ZipEntry& entry : entries)
      if (entry.name.back() != '/')
        tree[entry.name.substr(entry.name.find('/') + 1)] = entry.data;
    return tree;
  }

  // A release as installed, with the player's file beside it.
  Tree installedTree(const std::vector<ZipEntry>& release) {
    Tree tree = treeOf(release);
    tree["settings.cfg"] = "the player's own";
    return tree;
  }
  Tree updatedTree() { return installedTree(newRelease); }

  // What must hold after a run that was killed, once the next run has
  // started (it finishes or undoes a commit that was cut off before
  // anything else; here it cannot reach the server): the client folder is
  // wholly the old release or wholly the new one, as the record says, and
  // so are the archive and the record of the installed files. Left-over
  // temporary files do not count.
  void expectConsistent() {
    ProcessOptions options;
    options.env["SAMPLE_CLIENT_RECORD"] = side.path() + "/started-client";
    run({}, "http://127.0.0.1:" + std::to_string(closedPort()) + "/", options);
    EXPECT_FALSE(exists(work("launcher.journal")));
    const std::string record = readFile(work("version.txt"));
    ASSERT_TRUE(record == "1.3\n" || record == "1.4\n") << record;
    const bool updated = record == "1.4\n";
    Tree tree = readTree(clientDir());
    for (const std::string& temp : tempFilesBelow(clientDir()))
      tree.erase(temp);
    EXPECT_EQ(
        differences(tree, installedTree(updated ? newRelease : oldRelease)),
        std::vector<std::string>{})
        << (updated ? "not wholly the new release" : "not wholly the old one");
    const std::string archive =
        exists(work("client.zip")) ? readFile(work("client.zip")) : "";
    EXPECT_TRUE(archive == (updated ? newArchive : oldArchive));
    if (updated) {
      EXPECT_EQ(recordDifferences(work(launcher::kFileRecordName), clientDir(),
                                  treeOf(newRelease)),
                std::vector<std::string>{});
    } else {
      EXPECT_TRUE(readFile(work(launcher::kFileRecordName)) == oldRecord)
          << "not the old record";
    }
  }

  // What must hold after a run that was left to finish.
  void expectUpdated() {
    EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
    EXPECT_EQ(differences(readTree(clientDir()), updatedTree()),
              std::vector<std::string>{});
    EXPECT_TRUE(readFile(work("client.zip")) == newArchive);
    EXPECT_EQ(recordDifferences(work(launcher::kFileRecordName), clientDir(),
                                treeOf(newRelease)),
              std::vector<std::string>{});
    EXPECT_EQ(tempFilesBelow(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(listDir(dir.path()),
              (std::vector<std::string>{"Tarvon client", "client.zip",
                                        "launcher.files", "launcher.lock",
                                        "launcher.self", "version.txt"}));
  }

  struct KillPoint {
    std::string name;
    std::function<bool(const std::string& out)> when;
    bool committing = false;  // the journal is there when it is killed
  };

  // For each point: the old release installed, a launcher killed there, the
  // state checked, then a launcher left to finish.
  void killAndRecover(const std::vector<KillPoint>& points) {
    for (const KillPoint& point : points) {
      SCOPED_TRACE(point.name);
      const int failuresBefore = failuresSoFar();
      installOld();
      ProcessOptions options;
      options.killWhen = point.when;
      // Killed at the very end, it may have started its client: not the
      // one the next run is asked about.
      options.env["SAMPLE_CLIENT_RECORD"] = side.path() + "/killed-client";
      ProcessResult killed = run({}, "", options);
      EXPECT_TRUE(killed.killed) << "never reached: " << killed.out;
      if (point.committing) {
        EXPECT_TRUE(exists(work("launcher.journal")));
      }
      expectConsistent();

      ProcessResult result = run();
      EXPECT_EQ(result.exitCode, 0);
      expectUpdated();
      EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
      // A recovery: killed at the point, and all that the pass checks held.
      if (killed.killed && failuresSoFar() == failuresBefore) ++recovered;
    }
    EXPECT_EQ(recovered, static_cast<int>(points.size()));
  }

  // Releases small enough for a launcher to be cut off at every step of a
  // commit, with a change of every kind but a first install's: client.exe
  // and a file replaced, a file added in a new folder, a file and a folder
  // with a file removed. Served with a validator, so that the download
  // keeps its state while it lasts.
  void useSmallReleases() {
    oldRelease = releaseEntries("client-1.3", "release 1.3");
    oldRelease.push_back({"client-1.3/data/same.bin", noise(50000, 7)});
    oldRelease.push_back({"client-1.3/data/only-in-1.3.txt", "retired"});
    oldRelease.push_back({"client-1.3/old/", ""});
    oldRelease.push_back({"client-1.3/old/b.txt", "retired too"});
    newRelease = releaseEntries("client-1.4", "release 1.4");
    // Bytes after its end change the program, not what it does.
    newRelease[1].data += "release 1.4";
    newRelease.push_back({"client-1.4/data/same.bin", noise(50000, 7)});
    newRelease.push_back({"client-1.4/new/", ""});
    newRelease.push_back({"client-1.4/new/added.txt", "new in 1.4"});
    writeZip(side.path() + "/old.zip", oldRelease);
    writeZip(side.path() + "/new.zip", newRelease);
    oldArchive = readFile(side.path() + "/old.zip");
    newArchive = readFile(side.path() + "/new.zip");
    server.handle("/client.zip",
                  [this](const httplib::Request&, httplib::Response& res) {
                    res.set_header("ETag", "\"small\"");
                    serveSlowly(newArchive, res);
                  });
  }

  // A launcher that ends itself after step `steps` of its commit or of its
  // recovery, as `variable` says, against the server at `baseUrl` ("": the
  // test's). True when it was cut off there. A launcher that was not cut
  // off starts its client, which writes `clientRecord` (below the test's
  // folder).
  bool runCutOff(const char* variable, int steps, const std::string& baseUrl,
                 ProcessResult* result,
                 const std::string& clientRecord = "killed-client") {
    ProcessOptions options;
    options.env[variable] = std::to_string(steps);
    options.env["SAMPLE_CLIENT_RECORD"] = side.path() + "/" + clientRecord;
    *result = run({}, baseUrl, options);
    return result->exitCode == launcher::kCutOffExitStatus;
  }

  std::string closedServer() const {
    return "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  }

  // Once a first launcher downloads, a second one, which sets *waits when it
  // says that it waits for the first. A first launcher that does not
  // download within a minute fails the test, and *waits is set to let it go.
  ProcessResult runSecond(std::atomic<bool>* waits) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.requests("/client.zip") == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the first launcher did not download within 60 s";
        *waits = true;
        return ProcessResult();
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    ProcessOptions watched;
    watched.killWhen = [waits](const std::string& out) {
      if (out.find("waiting . . .") != std::string::npos) *waits = true;
      return false;
    };
    return run({}, "", watched);
  }

  static constexpr size_t kBigSize = 24 * 1000 * 1000;
  std::vector<ZipEntry> oldRelease, newRelease;
  std::string oldArchive, newArchive;
  std::string oldRecord;  // of the installed files, as installOld left it
  static constexpr milliseconds kPieceDelay{1};
  std::atomic<bool> finishDownload{true};
  std::atomic<int> downloading{0}, mostAtOnce{0};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> downloadStarts;
  int recovered = 0;
};

TEST_F(LauncherReliabilityTest, KilledDuringTheDownloadRecovers) {
  std::vector<KillPoint> points;
  for (int figure : {0, 15, 30, 45, 60, 75, 90, 100})
    points.push_back({"download at " + std::to_string(figure) + "%",
                      [figure](const std::string& out) {
                        return lastFigure(out, "Downloading client") >= figure;
                      }});
  killAndRecover(points);
}

TEST_F(LauncherReliabilityTest, KilledBetweenEntriesRecovers) {
  std::vector<KillPoint> points;
  for (int figure : {0, 10, 25, 40, 55, 70, 85, 95})
    points.push_back({"staging at " + std::to_string(figure) + "%",
                      [figure](const std::string& out) {
                        return lastFigure(out, "Extracting files") >= figure;
                      }});
  // Staged in full, with the archive and the record still to be put in place.
  points.push_back({"staged", [](const std::string& out) {
                      return out.find("Extracting files: 100%") !=
                             std::string::npos;
                    }});
  killAndRecover(points);
}

TEST_F(LauncherReliabilityTest, KilledInsideALargeEntryRecovers) {
  const std::string data = clientDir() + "/data";
  std::vector<KillPoint> points;
  for (size_t share : {1, 10, 35, 60, 85}) {
    const std::uintmax_t written = kBigSize * share / 100;
    points.push_back(
        {"big.txt " + std::to_string(share) + "% written",
         [data, written](const std::string&) {
           std::error_code ec;
           for (const auto& entry : fs::directory_iterator(data, ec)) {
             const std::string name = entry.path().filename().string();
             // The only large temporary file there is big.txt's.
             if (name.rfind("~launcher-", 0) == 0 &&
                 entry.file_size(ec) >= written && !ec)
               return true;
           }
           return false;
         }});
  }
  killAndRecover(points);
}

// Killed during a first install, whose files are written straight under
// their final names: no record names it, and the next run finishes it.
TEST_F(LauncherReliabilityTest, KilledFirstInstallIsFinished) {
  for (int figure : {10, 55, 95}) {
    SCOPED_TRACE("first install staging at " + std::to_string(figure) + "%");
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
    ProcessOptions options;
    options.killWhen = [figure](const std::string& out) {
      return lastFigure(out, "Extracting files") >= figure;
    };
    options.env["SAMPLE_CLIENT_RECORD"] = side.path() + "/killed-client";
    ProcessResult killed = run({}, "", options);
    EXPECT_TRUE(killed.killed) << "never reached: " << killed.out;
    EXPECT_FALSE(exists(work("version.txt")));

    ProcessResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(work("version.txt")), "1.4\n");
    EXPECT_EQ(differences(readTree(clientDir()), treeOf(newRelease)),
              std::vector<std::string>{});
    EXPECT_EQ(recordDifferences(work(launcher::kFileRecordName), clientDir(),
                                treeOf(newRelease)),
              std::vector<std::string>{});
    EXPECT_TRUE(readFile(work("client.zip")) == newArchive);
    EXPECT_EQ(tempFilesBelow(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
  }
}

// Killed while committing, as the files are put in place: the next start
// undoes what was done, from the journal, before it even reads the record.
TEST_F(LauncherReliabilityTest, KilledWhileCommittingRecovers) {
  const std::string journal = work("launcher.journal");
  const std::string part = clientDir() + "/data/part30.bin";
  const std::string newPart = noise(20000, 130);
  std::vector<KillPoint> points = {
      {"the commit begun",
       [journal](const std::string&) { return exists(journal); }, true},
      {"the commit part done",
       [journal, part, newPart](const std::string&) {
         // Moved aside for a moment on Windows.
         std::error_code ec;
         if (!exists(journal) || fs::file_size(part, ec) != newPart.size() ||
             ec)
           return false;
         try {
           return readFile(part) == newPart;
         } catch (const std::exception&) {
           return false;
         }
       },
       true},
  };
  killAndRecover(points);
}

// Cut off after any step of its commit: the next start finishes or undoes
// the commit, and the client that starts is wholly one release. The
// download's state is gone before the journal is written, so that no
// commit, cut off or not, leaves it behind.
TEST_F(LauncherReliabilityTest, CommitCutOffAtEveryStepRecovers) {
  useSmallReleases();
  const std::string state = work("client.zip.partial.state");
  int steps = 1;
  for (bool cutOff = true; cutOff; ++steps) {
    SCOPED_TRACE("the commit cut off after step " + std::to_string(steps));
    ASSERT_LT(steps, 100);
    installOld();
    ProcessResult killed;
    cutOff = runCutOff(launcher::kCutCommitVariable, steps, "", &killed);
    EXPECT_FALSE(exists(state));
    if (cutOff) {
      expectConsistent();
      EXPECT_EQ(clientRun(side.path() + "/started-client"),
                std::vector<std::string>{clientDir()});
      EXPECT_FALSE(exists(state));
      continue;
    }
    // More steps than the commit makes: it ran to its end.
    EXPECT_EQ(killed.exitCode, 0) << killed.out;
    expectUpdated();
    EXPECT_EQ(clientRun(side.path() + "/killed-client"),
              std::vector<std::string>{clientDir()});
  }
  EXPECT_GT(steps, 10) << "the commit was never cut off";
}

// A state of the download with no download beside it (an older launcher
// removed it only after the commit's journal, and was cut off between):
// a start that holds the update lock removes it, here the one that
// recovers the commit with no server to reach.
TEST_F(LauncherReliabilityTest, StrayDownloadStateIsRemoved) {
  useSmallReleases();
  installOld();
  ProcessResult killed;
  ASSERT_TRUE(runCutOff(launcher::kCutCommitVariable, 3, "", &killed));
  const std::string state = work("client.zip.partial.state");
  writeFile(state, "launcher-partial-v1\n1000\n\"small\"\n");
  expectConsistent();
  EXPECT_FALSE(exists(state));
}

// A recovery that fails (its folder cannot be written: immutable here) keeps
// its journal, and the files kept aside that the journal needs stay: the
// update neither sweeps them nor commits over them. The next start that can
// undo puts back the old release, and the update goes through.
TEST_F(LauncherReliabilityTest, RecoveryThatFailsKeepsWhatItNeeds) {
  if (expectCrLf()) GTEST_SKIP() << "POSIX folders only";
  useSmallReleases();
  // The old files kept aside, which only the journal can put back.
  const auto sparesBelow = [](const std::string& folder) {
    std::vector<std::string> spares;
    for (const std::string& name : tempFilesBelow(folder))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".old")
        spares.push_back(name);
    return spares;
  };
  std::vector<std::string> spares;
  for (int steps = 1; spares.empty(); ++steps) {
    ASSERT_LT(steps, 100) << "no cut leaves a file kept aside";
    installOld();
    ProcessResult killed;
    ASSERT_TRUE(runCutOff(launcher::kCutCommitVariable, steps, "", &killed));
    spares = sparesBelow(clientDir());
  }
  const std::string client = clientDir();
  // Read-only bits do not stop root; an immutable folder does.
  if (std::system(("chattr +i '" + client + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available here";
  const size_t fetched = server.requests("/client.zip");
  ProcessResult held = run();
  (void)std::system(("chattr -i '" + client + "'").c_str());
  const std::string failed = "Could not complete the interrupted update: ";
  EXPECT_EQ(held.out.substr(0, failed.size()), failed) << held.out;
  const std::string tail =
      " Local client version: 1.3\n"
      "Latest client version: 1.4\n" +
      kIncomplete;
  ASSERT_GE(held.out.size(), tail.size()) << held.out;
  EXPECT_EQ(held.out.substr(held.out.size() - tail.size()), tail) << held.out;
  EXPECT_EQ(held.out.find(failed), held.out.rfind(failed)) << held.out;
  EXPECT_TRUE(exists(work("launcher.journal")));
  EXPECT_EQ(sparesBelow(client), spares);
  EXPECT_EQ(server.requests("/client.zip"), fetched);
  EXPECT_EQ(clientRun(), std::vector<std::string>{client});

  ProcessResult mended = run();
  EXPECT_EQ(mended.exitCode, 0);
  expectUpdated();
  EXPECT_EQ(clientRun(), std::vector<std::string>{client});
}

// A start that recovers a commit cut off is itself cut off at every step of
// its undo, three times in a row: the next start still puts back wholly
// the old release, which starts, and the update then goes through. A
// replaced file whose old one an earlier start had put back is not taken
// for a new one (client.exe was lost so).
TEST_F(LauncherReliabilityTest, RecoveryCutOffAtEveryStepRecovers) {
  useSmallReleases();
  // The commit cut off with every change made, before the record: the
  // most there is to undo. One step writes the record: the last cut that
  // leaves the old one is found by halving.
  // A commit that was not cut off starts its client, which may write its
  // record seconds later (slow under a sanitizer), in a working folder
  // made anew meanwhile: into a file of its own, which no later check reads.
  const auto recordedAfter = [this](int steps) {
    installOld();
    ProcessResult killed;
    runCutOff(launcher::kCutCommitVariable, steps, "", &killed,
              "halving-client");
    return readFile(work("version.txt")) == "1.4\n";
  };
  int commitSteps = 1, recording = 128;
  ASSERT_FALSE(recordedAfter(commitSteps));
  ASSERT_TRUE(recordedAfter(recording));
  while (recording - commitSteps > 1) {
    const int middle = (commitSteps + recording) / 2;
    (recordedAfter(middle) ? recording : commitSteps) = middle;
  }
  installOld();
  ProcessResult killed;
  ASSERT_TRUE(
      runCutOff(launcher::kCutCommitVariable, commitSteps, "", &killed));
  // Kept to start each pass from. With every change made, no two names
  // share a file (a spare is a second name only until the new file is
  // renamed over the path), so the copy is the state itself.
  const std::string cut = side.path() + "/commit-cut-off";
  fs::copy(dir.path(), cut, fs::copy_options::recursive);
  for (int steps = 1;; ++steps) {
    SCOPED_TRACE("the recoveries cut off after step " + std::to_string(steps));
    ASSERT_LT(steps, 100);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
    fs::copy(cut, dir.path(), fs::copy_options::recursive);
    bool cutOff = false;
    for (int again = 0; again < 3; ++again) {
      SCOPED_TRACE(again);
      ProcessResult recovering;
      const bool cut = runCutOff(launcher::kCutRecoveryVariable, steps,
                                 closedServer(), &recovering);
      if (again == 0) cutOff = cut;
      if (cut) {
        // Ended before it said anything (its last step removes the
        // journal).
        EXPECT_EQ(recovering.out, "");
      } else {
        EXPECT_EQ(recovering.exitCode, 0) << recovering.out;
        EXPECT_EQ(clientRun(side.path() + "/killed-client"),
                  std::vector<std::string>{clientDir()});
      }
    }
    expectConsistent();
    EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
    EXPECT_EQ(clientRun(side.path() + "/started-client"),
              std::vector<std::string>{clientDir()});
    if (!cutOff) break;  // past the last step
  }
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  expectUpdated();
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// The new release appended to the old one's archive, served by ranges: it
// is fetched onto the end of "client.zip" in place. Killed while that
// grows, while staging or while committing, the next start cuts it back
// (or finishes the commit), and the archive is the old one or the new one
// byte for byte.
TEST_F(LauncherReliabilityTest, KilledDuringAnAppendRecovers) {
  newArchive = appendedZip(oldArchive, newArchive);
  server.handle("/client.zip",
                [this](const httplib::Request&, httplib::Response& res) {
                  res.set_header("ETag", "\"appended\"");
                  serveSlowly(newArchive, res);
                });
  const std::string journal = work("launcher.journal");
  const std::string part = clientDir() + "/data/part30.bin";
  const std::string newPart = noise(20000, 130);
  std::vector<KillPoint> points;
  for (int figure : {0, 30, 60, 90, 100})
    points.push_back({"appending at " + std::to_string(figure) + "%",
                      [figure](const std::string& out) {
                        return lastFigure(out, "Downloading client") >= figure;
                      }});
  for (int figure : {25, 85})
    points.push_back({"staging at " + std::to_string(figure) + "%",
                      [figure](const std::string& out) {
                        return lastFigure(out, "Extracting files") >= figure;
                      }});
  points.push_back({"the commit part done",
                    [journal, part, newPart](const std::string&) {
                      std::error_code ec;
                      if (!exists(journal) ||
                          fs::file_size(part, ec) != newPart.size() || ec)
                        return false;
                      try {
                        return readFile(part) == newPart;
                      } catch (const std::exception&) {
                        return false;
                      }
                    },
                    true});
  killAndRecover(points);

  // The update these kills cut short is the one that appends: it reuses
  // the installed archive in place, and what of the bytes added the
  // installed archive holds alike (an entry added again as it was).
  installOld();
  ProcessResult result = run();
  expectUpdated();
  std::smatch said;
  ASSERT_TRUE(std::regex_search(
      result.out, said,
      std::regex("Reusing ([0-9.]+) MB of the installed archive, "
                 "downloading ([0-9.]+) MB\n")))
      << result.out;
  EXPECT_GE(std::stod(said[1]), oldArchive.size() / 1e6 - 0.05);
  EXPECT_NEAR(std::stod(said[1]) + std::stod(said[2]), newArchive.size() / 1e6,
              0.11);
}

// A journal that cannot be read tells nothing of what to undo: the next
// start says so, and the update that follows makes the client folder wholly
// the new release again, whatever the cut-off commit left of it.
TEST_F(LauncherReliabilityTest, DamagedJournalIsReportedAndTheUpdateMends) {
  installOld();
  writeFile(work("launcher.journal"), "launcher-journal-v1\n");
  // One file of the new release in place, the old one kept aside.
  writeFile(clientDir() + "/data/part30.bin", noise(20000, 130));
  writeFile(clientDir() + "/data/~launcher-0123456789abcdef.old",
            noise(20000, 30));
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  const std::string expected =
      "Could not complete the interrupted update: Failed to read file "
      "launcher.journal: the journal is damaged\n"
      " Local client version: 1.3\n"
      "Latest client version: 1.4\n"
      "Downloading newer client . . .\n";
  EXPECT_EQ(result.out.substr(0, expected.size()), expected) << result.out;
  expectUpdated();
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// Double-clicked twice: the second launcher waits for the first, sees the
// update done, and starts its client without downloading again.
TEST_F(LauncherReliabilityTest, SecondLauncherWaitsForTheFirst) {
  installOld();
  finishDownload = false;  // until the second launcher waits
  const std::string recordA = side.path() + "/client-a";
  ProcessResult first;
  std::thread a([&] {
    ProcessOptions options;
    options.env["SAMPLE_CLIENT_RECORD"] = recordA;
    first = run({}, "", options);
  });
  ProcessResult second = runSecond(&finishDownload);
  a.join();

  EXPECT_EQ(first.out, std::string(" Local client version: 1.3\n") +
                           "Latest client version: 1.4\n"
                           "Downloading newer client . . .\n"
                           "\rDownloading client: 100%\n" +
                           first.out.substr(first.out.find("\rExtracting")));
  EXPECT_EQ(second.out,
            " Local client version: 1.3\n"
            "Latest client version: 1.4\n"
            "Another launcher is updating, waiting . . .\n"
            "Client is already up-to-date.\n");
  // The first launcher's alone: the end of the archive and, as the test
  // server names no validator for ranges, then all of it, unless the end
  // was all of it.
  EXPECT_LE(server.requests("/client.zip"), 2);
  EXPECT_EQ(mostAtOnce, 1);
  expectUpdated();
  EXPECT_EQ(clientRun(recordA), std::vector<std::string>{clientDir()});
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// The holder of the lock is killed: the lock goes with it, and the launcher
// that waited makes the update itself.
TEST_F(LauncherReliabilityTest, WaitingLauncherTakesOverFromAKilledOne) {
  installOld();
  finishDownload = false;  // the first launcher never gets it all
  std::atomic<bool> secondWaits{false};
  std::chrono::steady_clock::time_point killedAt;
  std::thread a([&] {
    ProcessOptions options;
    options.env["SAMPLE_CLIENT_RECORD"] = side.path() + "/client-a";
    options.killWhen = [&](const std::string&) {
      killedAt = std::chrono::steady_clock::now();
      return secondWaits.load();
    };
    ProcessResult killed = run({}, "", options);
    EXPECT_TRUE(killed.killed);
    finishDownload = true;
  });
  // The first launcher is killed once this one waits for the lock.
  ProcessResult second = runSecond(&secondWaits);
  a.join();

  const std::string waited =
      " Local client version: 1.3\n"
      "Latest client version: 1.4\n"
      "Another launcher is updating, waiting . . .\n"
      "Downloading newer client . . .\n"
      "\rDownloading client: 100%\n";
  EXPECT_EQ(second.out.substr(0, waited.size()), waited);
  std::lock_guard<std::mutex> lock(mutex);  // the server's thread wrote it
  ASSERT_GE(downloadStarts.size(), 2u);
  EXPECT_GT(downloadStarts.back(), killedAt)
      << "two launchers downloaded at once";
  expectUpdated();
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

// Writes fail part way, in the download and in staging: the reason is
// given, nothing is half replaced, and the installed client starts.
TEST_F(LauncherReliabilityTest, FullDiskLosesNothing) {
  const std::string bigArchive = noise(3 * 1000 * 1000);
  struct Case {
    const char* name;
    std::string archive;
    std::string failure;  // after the progress lines
  } cases[] = {
      {"in the download", bigArchive,
       "Failed to write file client.zip.partial: "},
      {"in staging", newArchive,
       "Failed to write file Tarvon client/data/big.txt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOld();
    const Tree before = readTree(clientDir());
    server.serve("/client.zip", c.archive);
    ProcessOptions options;
    options.limits = {{RLIMIT_FSIZE, 2 * 1000 * 1000}};
    options.ignoreFileSizeSignal = true;
    ProcessResult result = run({"--after-a-failure"}, "", options);
    EXPECT_EQ(result.exitCode, 0);
    size_t at = result.out.find(c.failure);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::string reason =
        result.out.substr(at + c.failure.size(),
                          result.out.find('\n', at) - at - c.failure.size());
    if (!underWine()) {
      EXPECT_EQ(reason, "File too large");
    }
    EXPECT_FALSE(reason.empty());
    const std::string incomplete = "\n" + kIncomplete;
    ASSERT_GT(result.out.size(), incomplete.size());
    EXPECT_EQ(result.out.substr(result.out.size() - incomplete.size()),
              incomplete);
    EXPECT_EQ(readFile(work("version.txt")), "1.3\n");
    EXPECT_TRUE(readFile(work("client.zip")) == oldArchive);
    EXPECT_TRUE(readFile(work(launcher::kFileRecordName)) == oldRecord);
    // Byte for byte the old release, the files before the one that did not
    // fit included, and nothing left behind.
    EXPECT_EQ(differences(readTree(clientDir()), before),
              std::vector<std::string>{});
    EXPECT_EQ(tempFilesBelow(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(clientRun(),
              (std::vector<std::string>{clientDir(), "--after-a-failure"}));
  }
}

// A working folder where nothing can be created: as root, whom permission
// bits do not stop, the folder is made immutable instead.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(const std::string& path) : path_(path) {
    if (geteuid() != 0) {
      chmod(path.c_str(), 0555);
      return;
    }
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    if (ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) return;
    flags_ = flags;
  }
  ~UnwritableFolder() {
    if (geteuid() != 0) chmod(path_.c_str(), 0755);
    if (fd_ < 0) return;
    if (flags_) {
      int flags = flags_ & ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    close(fd_);
  }
  // Whether creating a file there really fails.
  bool works() const {
    const std::string probe = path_ + "/probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return true;
    close(fd);
    unlink(probe.c_str());
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int flags_ = 0;
};

TEST_F(LauncherReliabilityTest, UnwritableWorkingFolderIsReported) {
  installOld();
  fs::remove(work("launcher.lock"));
  const Tree before = readTree(clientDir());
  UnwritableFolder unwritable(dir.path());
  if (!unwritable.works()) GTEST_SKIP() << "cannot make a folder unwritable";
  ProcessResult result = run({"--anyway"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string expected =
      " Local client version: 1.3\n"
      "Latest client version: 1.4\n"
      "Failed to lock file launcher.lock: ";
  EXPECT_EQ(result.out.substr(0, expected.size()), expected) << result.out;
  const std::string incomplete = "\n" + kIncomplete;
  ASSERT_GT(result.out.size(), expected.size() + incomplete.size());
  EXPECT_EQ(result.out.substr(result.out.size() - incomplete.size()),
            incomplete);
  EXPECT_EQ(differences(readTree(clientDir()), before),
            std::vector<std::string>{});
  EXPECT_EQ(clientRun(), (std::vector<std::string>{clientDir(), "--anyway"}));
  EXPECT_EQ(server.requests("/client.zip"), 0);
}

// A 1 GiB entry unpacked with the address space limited to 256 MB: neither
// the entry nor the archive is ever held in memory.
TEST_F(LauncherReliabilityTest, LargeEntryUnpacksInLittleMemory) {
#if defined(LAUNCHER_SANITIZED) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
  if (underWine()) GTEST_SKIP() << "Wine reserves more address space";
  constexpr std::uint64_t kGiB = 1ull << 30;
  std::vector<ZipEntry> entries = releaseEntries("client-1.5", "release 1.5");
  entries.push_back({"client-1.5/data/huge.pak", "", 0, kGiB});
  writeZip(side.path() + "/huge.zip", entries);
  server.serve("/client.zip", readFile(side.path() + "/huge.zip"));
  server.serve("/version.txt", "1.5\n");
  ProcessOptions options;
  options.limits = {{RLIMIT_AS, 256ull << 20}};
  ProcessResult result = run({}, "", options);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(result.out,
            "No local client found\n"
            "Latest client version: 1.5\n"
            "Downloading newer client . . .\n"
            "\rDownloading client: 100%\n"
            "\rExtracting files: 0%\rExtracting files: 20%"
            "\rExtracting files: 40%\rExtracting files: 60%"
            "\rExtracting files: 80%\rExtracting files: 100%\n");
  EXPECT_TRUE(holdsGeneratedBytes(clientDir() + "/data/huge.pak", kGiB));
  EXPECT_EQ(readFile(work("version.txt")), "1.5\n");
  EXPECT_EQ(clientRun(), std::vector<std::string>{clientDir()});
}

}  // namespace
