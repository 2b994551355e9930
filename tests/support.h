// Test fixtures: real folders, real archives, a real HTTP server on
// 127.0.0.1, and real child processes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A new folder below the system's temporary folder, removed with all it holds
// when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes `dir` the working folder until the object goes.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir);
  ~ScopedWorkingDir();

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> listDir(const std::string& dir);
// Every regular file below `dir`, as relative path -> content.
std::map<std::string, std::string> readTree(const std::string& dir);

// One entry of an archive that a test builds. A name ending in "/" is a
// folder. `mode` is the Unix permission bits to record, 0 for none.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0;
  // When not 0, the entry holds this many bytes of generatedBytes() instead
  // of `data`, made as libzip asks for them: entries of any size.
  std::uint64_t generatedSize = 0;
};

// Bytes [offset, offset + size) of an endless text that compresses very
// well but is different in every 4 KiB block.
std::string generatedBytes(std::uint64_t offset, std::size_t size);
// Whether the file at `path` holds exactly the first `size` bytes of that
// text; read in pieces, never whole.
bool holdsGeneratedBytes(const std::string& path, std::uint64_t size);
// Writes a ZIP archive with libzip; entries keep their order. `store` keeps
// the data uncompressed, so a test can find and damage it.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries,
              bool store = false);
// Flips one byte of the first occurrence of `needle` in the file.
void corruptFile(const std::string& path, const std::string& needle);

// Deterministic bytes that do not compress much.
std::string noise(std::size_t size, std::uint32_t seed = 1);

// An HTTP server on 127.0.0.1 with an ephemeral port, in its own thread.
class TestServer {
 public:
  TestServer();
  ~TestServer();

  std::string baseUrl() const;
  int port() const { return port_; }

  // Answers GET `path` with `status` and `body`, sent in one piece.
  void serve(const std::string& path, const std::string& body,
             int status = 200);
  // Answers GET `path` with a handler of the test's own.
  void handle(const std::string& path, httplib::Server::Handler handler);
  // How many GET requests for `path` arrived.
  int requests(const std::string& path) const;
  // For handlers that stall: sleeps up to `limit`, less when the server is
  // stopping. False when it is stopping.
  bool pause(std::chrono::milliseconds limit);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, httplib::Server::Handler> handlers_;
  std::map<std::string, int> requests_;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

struct ProcessResult {
  int exitCode = -1;  // -1 when killed
  bool killed = false;  // by the test's own kill condition
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to the environment
  std::chrono::milliseconds timeout{60000};  // then killed
  // Resource limits (RLIMIT_...) set in the child before it starts.
  std::vector<std::pair<int, std::uint64_t>> limits;
  // SIGXFSZ ignored, so that a write beyond RLIMIT_FSIZE fails with EFBIG
  // instead of ending the process.
  bool ignoreFileSizeSignal = false;
  // Asked whenever output arrives and every millisecond, with the standard
  // output so far: true kills the process with SIGKILL there and then.
  std::function<bool(const std::string& out)> killWhen;
};
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const ProcessOptions& options);
// Runs `argv` in `workDir` with `env` added to the environment, and collects
// its output. Killed after `timeout`.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const std::map<std::string, std::string>& env,
                         std::chrono::seconds timeout);

// Archives that libzip would not write, made by rewriting what writeZip
// wrote: a field of one entry, changed alike in its local header and in its
// central directory record. Sizes only for entries without Zip64 fields.
enum class ZipField { kFlags, kMethod, kCrc, kCompressedSize, kSize };
void patchZipEntry(const std::string& path, const std::string& name,
                   ZipField field, std::uint32_t value);
// Gives the first entry called `name` the name `newName`, of the same length,
// in both its headers: a NUL byte inside a name, or a second entry of a name.
void renameZipEntry(const std::string& path, const std::string& name,
                    const std::string& newName);
// Encrypts the entry `name` of an archive with `method` (a ZIP_EM_ value).
void encryptZipEntry(const std::string& path, const std::string& name,
                     std::uint16_t method, const std::string& password);
// Like writeZip, but libzip is not told how large the entries are, so it
// gives every local header a Zip64 extra field, in case one is 4 GB or more.
void writeZip64(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace testing_support
