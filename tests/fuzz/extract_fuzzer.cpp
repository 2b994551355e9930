// libFuzzer target: arbitrary bytes as the client archive. Whatever they
// hold, the extraction may only create folders and regular files inside the
// client folder; anything else aborts, which libFuzzer reports as a crash.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "commit.h"
#include "extract.h"

namespace fs = std::filesystem;

namespace {

const char kArchive[] = "client.zip";
const char kClientDir[] = "Tarvon client";
const char kCanaryFile[] = "keep.txt";
const char kCanaryText[] = "must stay as it is\n";

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "extract_fuzzer: %s\n", what.c_str());
  abort();
}

// For a failed OS call: reads errno before anything can change it.
[[noreturn]] void failCall(const char* call, const fs::path& path) {
  const int error = errno;
  fail(std::string(call) + " " + path.string() + ": " + strerror(error));
}

void check(const std::error_code& ec, const std::string& what) {
  if (ec) fail(what + ": " + ec.message());
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path.string());
  return bytes;
}

void writeAll(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data),
            static_cast<std::streamsize>(size));
  out.close();
  if (!out) fail("cannot write " + path.string());
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  check(ec, "cannot list " + dir.string());
  for (; it != end; it.increment(ec)) {
    check(ec, "cannot list " + dir.string());
    names.insert(it->path().filename().string());
  }
  check(ec, "cannot list " + dir.string());
  return names;
}

// Makes `dir` the working folder until the object goes.
class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir)
      : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_ < 0) failCall("open", ".");
    if (chdir(dir.c_str()) != 0) failCall("chdir", dir);
  }
  ~WorkingDir() {
    if (fchdir(previous_) != 0) failCall("fchdir", "back");
    if (close(previous_) != 0) failCall("close", "back");
  }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  int previous_;
};

// The scratch folder of this process, below TMPDIR: "work" is the working
// folder the launcher would run in, "canary" a sibling that an entry climbing
// out of it would reach. Removed when the process exits normally; after a
// crash it stays for a look.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    check(ec, "no temporary folder");
    std::string pattern = (tmp / "extract-fuzzer-XXXXXX").string();
    if (!mkdtemp(pattern.data())) failCall("mkdtemp", pattern);
    root_ = pattern;
    work_ = root_ / "work";
    canary_ = root_ / "canary";
    fs::create_directory(work_, ec);
    check(ec, "cannot create " + work_.string());
    fs::create_directory(root_ / "record", ec);
    check(ec, "cannot create the record's folder");
    fs::create_directory(canary_, ec);
    check(ec, "cannot create " + canary_.string());
    std::ofstream(canary_ / kCanaryFile, std::ios::binary) << kCanaryText;
    if (readAll(canary_ / kCanaryFile) != kCanaryText)
      fail("cannot write the canary file");
  }

  ~Scratch() {
    // Each input's client folder is gone already.
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (ec)
      fprintf(stderr, "extract_fuzzer: cannot remove %s: %s\n", root_.c_str(),
              ec.message().c_str());
  }

  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  void runOne(const uint8_t* data, size_t size) {
    const fs::path archive = work_ / kArchive, clientDir = work_ / kClientDir;
    writeAll(archive, data, size);
    {
      // Relative paths, as the launcher uses them; only for the extraction,
      // since libFuzzer reads and writes its own files relative to where it
      // was started.
      WorkingDir in(work_);
      // Both phases, on two workers, so that the fuzzer reaches the
      // segments' code and the hand-over between threads; the record lies
      // in a folder of its own, replaced by the next input's run.
      std::ostringstream out;
      launcher::StagedRelease staged;
      launcher::StageOptions options;
      options.workers = 2;
      launcher::Status status = launcher::stageArchive(kArchive, kClientDir, "",
                                                       out, &staged, options);
      if (status.ok()) status = launcher::syncFiles(staged.tempPaths());
      if (status.ok())
        status = launcher::commitRelease(&staged, "fuzz",
                                         "../record/version.txt", "fuzz\n");
    }
    checkNothingEscaped(archive, data, size);
    checkClientDir(clientDir);
    makeRemovable(clientDir);
    std::error_code ec;
    fs::remove_all(clientDir, ec);
    check(ec, "cannot remove the client folder");
  }

 private:
  void checkNothingEscaped(const fs::path& archive, const uint8_t* data,
                           size_t size) const {
    if (namesIn(root_) != std::set<std::string>{"work", "canary", "record"})
      fail("something was created beside the working folder");
    for (const std::string& name : namesIn(work_))
      if (name != kArchive && name != kClientDir)
        fail("created outside the client folder: " + name);
    if (!fs::is_regular_file(fs::symlink_status(archive)) ||
        readAll(archive) !=
            std::string(reinterpret_cast<const char*>(data), size))
      fail("the archive itself was changed");
    if (namesIn(canary_) != std::set<std::string>{kCanaryFile} ||
        !fs::is_regular_file(fs::symlink_status(canary_ / kCanaryFile)) ||
        readAll(canary_ / kCanaryFile) != kCanaryText)
      fail("the canary folder was changed");
  }

  // Only real folders and regular files: a link or a device node in the
  // client folder could point the next update, or the client, elsewhere.
  static void checkClientDir(const fs::path& clientDir) {
    std::error_code ec;
    fs::file_status top = fs::symlink_status(clientDir, ec);
    if (top.type() == fs::file_type::not_found) return;
    check(ec, "cannot stat the client folder");
    if (!fs::is_directory(top)) fail("the client folder is not a folder");
    fs::recursive_directory_iterator it(clientDir, ec), end;
    check(ec, "cannot list the client folder");
    for (; it != end; it.increment(ec)) {
      check(ec, "cannot list the client folder");
      fs::file_status status = it->symlink_status(ec);
      check(ec, "cannot stat " + it->path().string());
      if (fs::is_symlink(status))
        fail("symbolic link in the client folder: " + it->path().string());
      if (!fs::is_directory(status) && !fs::is_regular_file(status))
        fail("neither file nor folder: " + it->path().string());
    }
    check(ec, "cannot list the client folder");
  }

  // Archives may record permission bits that leave a folder unwritable; a
  // fuzzer that is not run as root could then not clear it.
  static void makeRemovable(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    if (chmod(dir.c_str(), S_IRWXU) != 0) failCall("chmod", dir);
    fs::recursive_directory_iterator it(dir, ec), end;
    check(ec, "cannot list " + dir.string());
    for (; it != end; it.increment(ec)) {
      check(ec, "cannot list " + dir.string());
      // Before the iterator descends into it.
      if (fs::is_directory(it->symlink_status(ec)) &&
          chmod(it->path().c_str(), S_IRWXU) != 0)
        failCall("chmod", it->path());
    }
    check(ec, "cannot list " + dir.string());
  }

  fs::path root_, work_, canary_;
};

}  // namespace

// A crash or a timeout inside the extraction happens in the scratch folder,
// where a relative artifact path would put the input, and where it would be
// lost among the files under test: unless told otherwise, artifacts go to
// the folder the fuzzer was started in.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::string prefix;
  static std::vector<char*> args;
  for (int i = 1; i < *argc; ++i)
    if (strncmp((*argv)[i], "-artifact_prefix=", 17) == 0 ||
        strncmp((*argv)[i], "-exact_artifact_path=", 21) == 0)
      return 0;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  check(ec, "no working folder");
  prefix = "-artifact_prefix=" + here.string() + "/";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, prefix.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  scratch.runOne(data, size);
  return 0;
}
