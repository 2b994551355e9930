#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace testing_support {

// Fixtures that cannot do their work throw: the test then fails at once,
// with the reason, instead of going on against a broken setup.
[[noreturn]] static void fixtureFailed(const std::string& what) {
  throw std::runtime_error(what);
}

ScopedTempDir::ScopedTempDir() {
  std::string pattern =
      (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fixtureFailed("mkdtemp " + pattern);
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Tests make files read-only; give the owner back the right to remove.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  }
  fs::remove_all(path_, ec);
}

ScopedWorkingDir::ScopedWorkingDir(const std::string& dir) {
  previous_ = fs::current_path().string();
  fs::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fixtureFailed("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) fixtureFailed("cannot write " + path);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> readTree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  if (!exists(dir)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      tree[fs::relative(entry.path(), dir).generic_string()] =
          readFile(entry.path().string());
  }
  return tree;
}

std::string generatedBytes(std::uint64_t offset, std::size_t size) {
  constexpr std::uint64_t kBlock = 4096;
  static const std::string kFiller = [] {
    std::string text;
    while (text.size() < kBlock)
      text += "the quick brown fox jumps over the lazy dog; ";
    return text;
  }();
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) {
    std::uint64_t at = offset + bytes.size();
    std::uint64_t block = at / kBlock;
    std::string text = "block " + std::to_string(block) + "\n";
    text += kFiller.substr(0, kBlock - text.size());
    size_t from = static_cast<size_t>(at % kBlock);
    bytes.append(text, from, std::min(size - bytes.size(), text.size() - from));
  }
  return bytes;
}

bool holdsGeneratedBytes(const std::string& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t at = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (at + n > size ||
        generatedBytes(at, n) != std::string(buffer.data(), n))
      return false;
    at += n;
  }
  return at == size;
}

namespace {

// A libzip source whose bytes are made as they are read, from `bytes`; with
// `tellsSize` false it does not say how many there are, so that libzip must
// allow for an entry of 4 GB or more.
struct StreamSource {
  std::uint64_t size = 0;
  bool tellsSize = true;
  std::function<std::string(std::uint64_t offset, std::size_t size)> bytes;
  std::uint64_t offset = 0;
  zip_error_t error;
};

zip_int64_t readStream(void* userData, void* data, zip_uint64_t length,
                       zip_source_cmd_t command) {
  auto* source = static_cast<StreamSource*>(userData);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      size_t n = static_cast<size_t>(
          std::min<zip_uint64_t>(length, source->size - source->offset));
      std::string bytes = source->bytes(source->offset, n);
      memcpy(data, bytes.data(), n);
      source->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      if (source->tellsSize) {
        stat->size = source->size;
        stat->valid |= ZIP_STAT_SIZE;
      }
      return sizeof *stat;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* streamSource(zip_t* archive, StreamSource* state) {
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function(archive, readStream, state);
  if (!source) {
    zip_error_fini(&state->error);
    delete state;
  }
  return source;
}

// writeZip and writeZip64: with `unsized`, libzip is not told how large the
// entries are.
void writeArchive(const std::string& path, const std::vector<ZipEntry>& entries,
                  bool store, bool unsized) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) fixtureFailed("zip_open " + path);
  auto check = [&](bool ok, const std::string& what) {
    if (ok) return;
    std::string reason = zip_strerror(archive);
    zip_discard(archive);
    fixtureFailed(what + ": " + reason);
  };
  for (const ZipEntry& entry : entries) {
    zip_int64_t index;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      check(index >= 0, "zip_dir_add " + entry.name);
    } else {
      zip_source_t* source = nullptr;
      if (entry.generatedSize || unsized) {
        auto* state = new StreamSource;
        state->tellsSize = !unsized;
        if (entry.generatedSize) {
          state->size = entry.generatedSize;
          state->bytes = generatedBytes;
        } else {
          state->size = entry.data.size();
          state->bytes = [data = entry.data](std::uint64_t offset,
                                             std::size_t size) {
            return data.substr(static_cast<size_t>(offset), size);
          };
        }
        source = streamSource(archive, state);
      } else {
        source = zip_source_buffer(archive, entry.data.data(),
                                   entry.data.size(), 0);
      }
      check(source != nullptr, "zip_source " + entry.name);
      // Names are added whole: a test may put "..", back slashes or a
      // second copy of a name into the archive on purpose.
      index =
          zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
      check(index >= 0, "zip_file_add " + entry.name);
      // The fastest level for generated entries: they compress well anyway.
      check(zip_set_file_compression(archive, index,
                                     store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                     entry.generatedSize ? 1 : 0) == 0,
            "zip_set_file_compression " + entry.name);
    }
    if (entry.mode)
      check(
          zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                           (0100000u | entry.mode) << 16) == 0,
          "zip_file_set_external_attributes " + entry.name);
  }
  if (zip_close(archive) != 0) {
    std::string reason = zip_strerror(archive);
    zip_discard(archive);
    fixtureFailed("zip_close " + path + ": " + reason);
  }
}

}  // namespace

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries,
              bool store) {
  writeArchive(path, entries, store, false);
}

void corruptFile(const std::string& path, const std::string& needle) {
  std::string bytes = readFile(path);
  size_t at = bytes.find(needle);
  if (at == std::string::npos) fixtureFailed("nothing to corrupt in " + path);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  writeFile(path, bytes);
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

TestServer::TestServer() {
  server_.Get(".*",
              [this](const httplib::Request& req, httplib::Response& res) {
                httplib::Server::Handler handler;
                {
                  std::lock_guard<std::mutex> lock(mutex_);
                  ++requests_[req.path];
                  auto it = handlers_.find(req.path);
                  if (it != handlers_.end()) handler = it->second;
                }
                if (handler) {
                  handler(req, res);
                } else {
                  res.status = 404;
                  res.set_content("not found", "text/plain");
                }
              });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) fixtureFailed("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing until the server runs: a test that ends before then
  // would wait for the listening thread for ever.
  for (int i = 0; !server_.is_running(); ++i) {
    if (i == 10000) {
      server_.stop();
      thread_.join();
      fixtureFailed("the test server does not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_.stop();
  thread_.join();
}

std::string TestServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestServer::serve(const std::string& path, const std::string& body,
                       int status) {
  handle(path, [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/octet-stream");
  });
}

void TestServer::handle(const std::string& path,
                        httplib::Server::Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

int TestServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

bool TestServer::pause(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, limit, [this] { return stopping_; });
}

int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fixtureFailed("cannot find a free port");
  close(fd);  // nothing listens there now
  return ntohs(addr.sin_port);
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const std::map<std::string, std::string>& env,
                         std::chrono::seconds timeout) {
  ProcessOptions options;
  options.env = env;
  options.timeout = timeout;
  return runProcess(argv, workDir, options);
}

namespace {

// `name` as execvp would find it, looked up here because the child may only
// make async-signal-safe calls.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos)
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) merged[name] = value;
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : merged)
    envStrings.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);
  const std::string program = findProgram(argv[0]);
  std::vector<rlimit> limits;
  for (const auto& [resource, value] : options.limits)
    limits.push_back({static_cast<rlim_t>(value), static_cast<rlim_t>(value)});

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) fixtureFailed("pipe");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    fixtureFailed("pipe");
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 ||
        dup2(errPipe[1], 2) < 0 || chdir(workDir.c_str()) != 0)
      _exit(126);
    for (size_t i = 0; i < limits.size(); ++i)
      if (setrlimit(options.limits[i].first, &limits[i]) != 0) _exit(126);
    if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    fixtureFailed("cannot start " + argv[0] + ": " + strerror(errno));
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool timedOut = false;
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      timedOut = true;
      break;
    }
    if (options.killWhen && options.killWhen(result.out)) {
      kill(pid, SIGKILL);
      result.killed = true;
      break;
    }
    // With a kill condition, look again often: it may watch the disk.
    int wait = options.killWhen ? 1 : static_cast<int>(left.count());
    if (poll(fds, 2, wait) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode =
      timedOut || result.killed ? -1
      : WIFEXITED(status)       ? WEXITSTATUS(status)
                                : -1;
  return result;
}

}  // namespace testing_support

namespace testing_support {
namespace {

std::uint32_t readLittle(const std::string& bytes, size_t at, int width) {
  if (at + width > bytes.size()) fixtureFailed("an archive cut short");
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void writeLittle(std::string* bytes, size_t at, int width,
                 std::uint32_t value) {
  for (int i = 0; i < width; ++i, value >>= 8)
    (*bytes)[at + i] = static_cast<char>(value & 0xff);
}

// Where the first entry called `name` has its two headers: the offsets of
// its central directory record and of its local header.
std::pair<size_t, size_t> findZipEntry(const std::string& bytes,
                                       const std::string& name) {
  size_t end = bytes.rfind("PK\5\6");
  if (end == std::string::npos) fixtureFailed("no end record");
  std::uint32_t count = readLittle(bytes, end + 10, 2);
  size_t central = readLittle(bytes, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (readLittle(bytes, central, 4) != 0x02014b50)
      fixtureFailed("no central directory record at " +
                    std::to_string(central));
    size_t nameSize = readLittle(bytes, central + 28, 2);
    if (bytes.compare(central + 46, nameSize, name) == 0 &&
        nameSize == name.size())
      return {central, readLittle(bytes, central + 42, 4)};
    central += 46 + nameSize + readLittle(bytes, central + 30, 2) +
               readLittle(bytes, central + 32, 2);
  }
  fixtureFailed("no entry " + name);
}

}  // namespace

void patchZipEntry(const std::string& path, const std::string& name,
                   ZipField field, std::uint32_t value) {
  // Offsets of the field in the central record and in the local header.
  struct Place {
    size_t central, local;
    int width;
  };
  static const Place kPlaces[] = {
      {8, 6, 2}, {10, 8, 2}, {16, 14, 4}, {20, 18, 4}, {24, 22, 4}};
  const Place& place = kPlaces[static_cast<int>(field)];
  std::string bytes = readFile(path);
  auto [central, local] = findZipEntry(bytes, name);
  if (readLittle(bytes, local, 4) != 0x04034b50)
    fixtureFailed("no local header for " + name);
  writeLittle(&bytes, central + place.central, place.width, value);
  writeLittle(&bytes, local + place.local, place.width, value);
  writeFile(path, bytes);
}

void renameZipEntry(const std::string& path, const std::string& name,
                    const std::string& newName) {
  if (newName.size() != name.size())
    fixtureFailed("a new name of another length: " + newName);
  std::string bytes = readFile(path);
  auto [central, local] = findZipEntry(bytes, name);
  if (bytes.compare(local + 30, name.size(), name) != 0)
    fixtureFailed("another name in the local header of " + name);
  bytes.replace(central + 46, name.size(), newName);
  bytes.replace(local + 30, name.size(), newName);
  writeFile(path, bytes);
}

void encryptZipEntry(const std::string& path, const std::string& name,
                     std::uint16_t method, const std::string& password) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &code);
  if (!archive) fixtureFailed("zip_open " + path);
  zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0 ||
      zip_file_set_encryption(archive, index, method, password.c_str()) != 0 ||
      zip_close(archive) != 0) {
    std::string reason = zip_strerror(archive);
    zip_discard(archive);
    fixtureFailed("encrypting " + name + ": " + reason);
  }
}

void writeZip64(const std::string& path, const std::vector<ZipEntry>& entries) {
  writeArchive(path, entries, false, true);
  // The archive is only worth its name with the field in every file's header.
  const std::string bytes = readFile(path);
  for (const ZipEntry& entry : entries) {
    if (entry.name.empty() || entry.name.back() == '/') continue;
    size_t local = findZipEntry(bytes, entry.name).second;
    if (readLittle(bytes, local + 28, 2) < 4 ||
        readLittle(bytes, local + 30 + entry.name.size(), 2) != 0x0001)
      fixtureFailed("no Zip64 field in the local header of " + entry.name);
  }
}

}  // namespace testing_support
