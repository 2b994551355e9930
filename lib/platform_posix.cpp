#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

#include "platform.h"

extern char** environ;

namespace launcher {
namespace {

std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(code, buf, sizeof buf);
}

Status errnoStatus(int code) {
  if (code == EEXIST) return Status::exists(errnoText(code));
  // A lock another process holds, or a program that one still writes: both
  // pass once it lets go.
  if (code == EWOULDBLOCK || code == ETXTBSY)
    return Status::busy(errnoText(code));
  return Status::failed(errnoText(code));
}

struct SpawnActions {
  posix_spawn_file_actions_t value;
  int rc = posix_spawn_file_actions_init(&value);
  ~SpawnActions() {
    if (!rc) posix_spawn_file_actions_destroy(&value);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  int rc = posix_spawnattr_init(&value);
  ~SpawnAttributes() {
    if (!rc) posix_spawnattr_destroy(&value);
  }
};

constexpr std::int64_t kNanoseconds = 1000 * 1000 * 1000;  // in a second

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The running program's file, and what Linux adds to its name once the
// file has none.
constexpr char kOwnExecutableLink[] = "/proc/self/exe";
constexpr char kUnlinkedMark[] = " (deleted)";

// The most of a self-test's output that is kept.
constexpr std::size_t kSelfTestOutputLimit = 4096;
// The exit status of a self-test child that could not become the program:
// what a shell gives for a command that cannot run.
constexpr int kSelfTestStartFailed = 127;
// How long a wait for a self-test's output lasts before it is asked again
// whether it ended: a program whose own children still hold the pipe is
// not waited for past its end.
constexpr int kSelfTestPollMilliseconds = 10;

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// A started self-test's process, killed with its group and waited for
// unless wait() saw it end.
class SelfTestChild {
 public:
  explicit SelfTestChild(pid_t pid) : pid_(pid) {}
  SelfTestChild(const SelfTestChild&) = delete;
  SelfTestChild& operator=(const SelfTestChild&) = delete;
  ~SelfTestChild() {
    if (pid_ < 0) return;
    // Its group is its own (startSelfTest): whatever it started goes with
    // it.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Whether it has ended, without waiting; *exitStatus is then set.
  bool ended(int* exitStatus) {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return false;
    pid_ = -1;
    *exitStatus =
        WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return true;
  }

 private:
  pid_t pid_;
};

// Reads what `fd` (non-blocking) holds now; false at its end.
bool readAvailable(int fd, std::string* out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    const std::size_t room = kSelfTestOutputLimit - out->size();
    out->append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

std::string timedOutText(std::chrono::milliseconds timeout) {
  std::ostringstream text;
  text << "timed out after " << timeout.count() / 1000.0 << " s";
  return text.str();
}

// This process's environment with `variable` set to "1".
std::vector<std::string> environmentWith(const std::string& variable) {
  std::vector<std::string> variables;
  const std::string prefix = variable + "=";
  for (char** entry = environ; *entry; ++entry)
    if (std::string(*entry).compare(0, prefix.size(), prefix) != 0)
      variables.push_back(*entry);
  variables.push_back(prefix + "1");
  return variables;
}

// What a self-test child does between fork and exec: only calls that are
// safe after a fork in a process with threads, on what the parent prepared.
struct SelfTestStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* folder;
  int outputFd;
  int reportFd;  // close-on-exec: the errno of a step that failed
  pid_t parent;
};

[[noreturn]] void failSelfTestStart(int reportFd) {
  const int code = errno;
  ssize_t n;
  do {
    n = write(reportFd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  _exit(kSelfTestStartFailed);
}

[[noreturn]] void becomeSelfTest(const SelfTestStart& start) {
  // Killed when the thread that started it ends, which waits for it, so
  // when this process ends however it ends; and already gone when that
  // happened before this line.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failSelfTestStart(start.reportFd);
  if (getppid() != start.parent) _exit(kSelfTestStartFailed);
  // A group of its own, so that a kill takes whatever it started too.
  if (setpgid(0, 0) != 0) failSelfTestStart(start.reportFd);
  // Default handling of every signal and none blocked, whatever this
  // process had (those it cannot change fail and are left).
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number)
    (void)sigaction(number, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
    failSelfTestStart(start.reportFd);
  // Both pipes above the standard descriptors first (one may be among them
  // when this process has them closed), which are set next.
  const int report = fcntl(start.reportFd, F_DUPFD_CLOEXEC, 3);
  if (report < 0) failSelfTestStart(start.reportFd);
  const int output = fcntl(start.outputFd, F_DUPFD_CLOEXEC, 3);
  if (output < 0 || chdir(start.folder) != 0) failSelfTestStart(report);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int errors = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (input < 0 || errors < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
      dup2(errors, 2) < 0)
    failSelfTestStart(report);
  execve(start.program, start.argv, start.envp);
  failSelfTestStart(report);
}

// Starts the self-test `program` (an absolute path) in its folder and its
// own process group, with standard output on `outputFd`. Forked rather
// than spawned: posix_spawn cannot ask for the signal at the parent's end,
// which is what takes the self-test down with a launcher that is killed.
Status startSelfTest(std::string program, const std::string& variable,
                     int outputFd, pid_t* pid) {
  std::string folder = program.substr(0, program.find_last_of('/'));
  if (folder.empty()) folder = "/";
  std::vector<std::string> variables = environmentWith(variable);
  std::vector<char*> envp;
  for (std::string& entry : variables) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errnoStatus(errno);
  Descriptor reading, writing;
  reading.fd = ends[0];
  writing.fd = ends[1];
  const SelfTestStart start = {program.c_str(), argv,     envp.data(),
                               folder.c_str(),  outputFd, writing.fd,
                               getpid()};
  // No handler of this process may run in the child before its exec.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t child = fork();
  if (child == 0) becomeSelfTest(start);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return errnoStatus(forkError);
  // Its group is made on both sides, so that it is there before a kill.
  (void)setpgid(child, child);
  writing.reset();
  // Nothing arrives once its exec worked: the pipe closed with it.
  int code = 0;
  ssize_t n;
  do {
    n = read(reading.fd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    *pid = child;
    return Status();
  }
  if (n < 0) code = errno;
  kill(child, SIGKILL);  // ending already, unless the report was lost
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return errnoStatus(code);
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string environmentVariable(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

void endProcessAbruptly(int status) { _exit(status); }

unsigned processorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void returnFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

Status currentDirectory(std::string* path) {
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) return errnoStatus(errno);
  *path = cwd.get();
  return Status();
}

Status absolutePath(const std::string& path, std::string* absolute) {
  std::string joined = path;
  if (path.empty() || path[0] != '/') {
    Status status = currentDirectory(&joined);
    if (!status.ok()) return status;
    joined += "/" + path;
  }
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    size_t end = joined.find('/', start);
    std::string component = joined.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  absolute->clear();
  for (const std::string& component : components) *absolute += "/" + component;
  if (absolute->empty()) *absolute = "/";
  return Status();
}

Status createDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return Status();
  int code = errno;
  struct stat st;
  if (code == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Status();
  return errnoStatus(code);
}

Status removeEmptyDirectory(const std::string& path) {
  if (rmdir(path.c_str()) == 0) return Status();
  int code = errno;
  if (code == ENOENT || code == ENOTEMPTY || code == EEXIST) return Status();
  return errnoStatus(code);
}

Status openFile(const std::string& path, const char* mode, FileHandle* file) {
  file->reset(fopen(path.c_str(), mode));
  if (!*file) return errnoStatus(errno);
  return Status();
}

Status createNewFile(const std::string& path, unsigned mode, FileHandle* file) {
  // O_EXCL: the file is new and ours; nothing else has it open.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(mode & 0777));
  if (fd < 0) return errnoStatus(errno);
  file->reset(fdopen(fd, "wb"));
  if (!*file) {
    int code = errno;
    close(fd);
    unlink(path.c_str());
    return errnoStatus(code);
  }
  // Callers write whole chunks: a stdio buffer would only copy them.
  setvbuf(file->get(), nullptr, _IONBF, 0);
  return Status();
}

Status copyFileBytes(FILE* from, std::uint64_t fromOffset, FILE* to,
                     std::uint64_t size) {
  if (fflush(to) != 0) return errnoStatus(errno);
  loff_t in = static_cast<loff_t>(fromOffset);
  while (size > 0) {
    ssize_t n = copy_file_range(fileno(from), &in, fileno(to), nullptr,
                                static_cast<size_t>(size), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                  errno == EOPNOTSUPP)) {
      // Not between these files: through a buffer.
      std::vector<char> buffer(
          static_cast<size_t>(std::min<std::uint64_t>(size, 1 << 20)));
      while (size > 0) {
        size_t got = 0;
        Status status = readAt(
            from, static_cast<std::uint64_t>(in), buffer.data(),
            static_cast<size_t>(std::min<std::uint64_t>(size, buffer.size())),
            &got);
        if (!status.ok()) return status;
        if (got == 0) return Status::failed("the file is shorter");
        if (write(fileno(to), buffer.data(), got) != static_cast<ssize_t>(got))
          return errnoStatus(errno);
        in += static_cast<loff_t>(got);
        size -= got;
      }
      break;
    }
    if (n < 0) return errnoStatus(errno);
    if (n == 0) return Status::failed("the file is shorter");
    size -= static_cast<std::uint64_t>(n);
  }
  // stdio takes its position from the descriptor again.
  if (fseeko(to, 0, SEEK_END) != 0) return errnoStatus(errno);
  return Status();
}

Status sizeOfFile(FILE* file, std::uint64_t* size) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return errnoStatus(errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return Status();
}

Status syncFile(FILE* file) {
  if (fsync(fileno(file)) == 0) return Status();
  return errnoStatus(errno);
}

Status startWriteback(FILE* file, std::uint64_t offset, std::uint64_t size) {
  if (sync_file_range(fileno(file), static_cast<off64_t>(offset),
                      static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE) == 0)
    return Status();
  return errnoStatus(errno);
}

Status setReceiveBuffer(std::uintptr_t socket, int bytes) {
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes,
                 sizeof bytes) == 0)
    return Status();
  return errnoStatus(errno);
}

Status readAt(FILE* file, std::uint64_t offset, void* data, std::size_t size,
              std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = pread(fileno(file), static_cast<char*>(data) + *got,
                            size - *got, static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoStatus(errno);
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return Status();
}

Status writeAt(FILE* file, std::uint64_t offset, const void* data,
               std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pwrite(fileno(file), static_cast<const char*>(data) + done, size - done,
               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoStatus(errno);
    done += static_cast<std::size_t>(n);
  }
  return Status();
}

Status startFileWriteback(FILE* file) {
  // A length of 0: to the end of the file.
  return startWriteback(file, 0, 0);
}

Status syncFiles(const std::vector<std::string>& paths) {
  // One syncfs for each file system the files lie on writes out their data
  // and the folder entries that name them, far more cheaply than an fsync
  // of each of thousands of files and of every folder that holds them. A
  // file lies on its folder's file system, so only the folders are asked.
  std::set<std::string> folders;
  for (const std::string& path : paths) {
    const size_t slash = path.find_last_of('/');
    folders.insert(slash == std::string::npos ? "."
                                              : path.substr(0, slash + 1));
  }
  std::vector<dev_t> synced;
  for (const std::string& folder : folders) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return errnoStatus(errno);
    if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end())
      continue;
    Status status = syncNames(folder);
    if (!status.ok()) return status;
    synced.push_back(st.st_dev);
  }
  return Status();
}

Status syncNames(const std::string& folder) {
  // A folder's entries are its data: syncfs writes them out with the rest.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoStatus(errno);
  int rc = syncfs(fd);
  int code = errno;
  close(fd);
  return rc == 0 ? Status() : errnoStatus(code);
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return Status();
  return errnoStatus(errno);
}

Status keepAside(const std::string& path, const std::string& spare) {
  if (link(path.c_str(), spare.c_str()) == 0) return Status();
  // A file system without hard links: move it aside instead.
  if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
    struct stat st;
    if (lstat(spare.c_str(), &st) == 0) return errnoStatus(EEXIST);
    if (rename(path.c_str(), spare.c_str()) == 0) return Status();
  }
  return errnoStatus(errno);
}

Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Status();
  return errnoStatus(errno);
}

Status truncateFile(const std::string& path, std::uint64_t length) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errnoStatus(errno);
  struct stat info;
  int result = fstat(fd, &info);
  if (result == 0 && static_cast<std::uint64_t>(info.st_size) > length) {
    result = ftruncate(fd, static_cast<off_t>(length));
    if (result == 0) result = fsync(fd);
  }
  const int code = errno;
  if (close(fd) != 0 && result == 0) return errnoStatus(errno);
  return result == 0 ? Status() : errnoStatus(code);
}

Status setPermissions(const std::string& path, unsigned mode) {
  if (chmod(path.c_str(), mode & 0777) == 0) return Status();
  return errnoStatus(errno);
}

bool hasUnixPermissions() { return true; }

Status fileInfo(const std::string& path, FileInfo* info) {
  *info = FileInfo();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status();
    return errnoStatus(errno);
  }
  info->kind = S_ISREG(st.st_mode)   ? FileKind::kFile
               : S_ISDIR(st.st_mode) ? FileKind::kFolder
                                     : FileKind::kOther;
  if (info->kind == FileKind::kFile)
    info->size = static_cast<std::uint64_t>(st.st_size);
  info->mode = st.st_mode & 0777;
  info->modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanoseconds +
                   st.st_mtim.tv_nsec;
  info->inode = static_cast<std::uint64_t>(st.st_ino);
  info->device = static_cast<std::uint64_t>(st.st_dev);
  return Status();
}

std::int64_t fileClockNow() {
  // The clock file systems stamp modification times with (Linux takes a
  // coarser reading of it, which is never ahead of this one).
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanoseconds + now.tv_nsec;
}

Status freeDiskSpace(const std::string& path, std::uint64_t* bytes) {
  struct statvfs volume;
  if (statvfs(path.c_str(), &volume) != 0) return errnoStatus(errno);
  *bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  return Status();
}

Status listDirectory(const std::string& folder,
                     std::vector<DirectoryEntry>* entries) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return errnoStatus(errno);
  entries->clear();
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isFolder =
          lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back({name, isFolder});
  }
  if (errno != 0) return errnoStatus(errno);
  return Status();
}

Status FileLock::acquire(const std::string& path, bool wait) {
  release();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Another process's lock is the only thing that makes the lock busy.
  if (fd < 0) return Status::failed(errnoText(errno));
  // flock locks belong to the open file, so the kernel drops this one
  // however the process ends; O_CLOEXEC keeps it from the client.
  int rc;
  do {
    rc = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Status status = errnoStatus(errno);
    close(fd);
    return status;
  }
  handle_ = fd;
  return Status();
}

void FileLock::release() {
  if (handle_ < 0) return;
  close(static_cast<int>(handle_));
  handle_ = -1;
}

Status setPermissions(FILE* file, unsigned mode) {
  if (fchmod(fileno(file), mode & 0777) == 0) return Status();
  return errnoStatus(errno);
}

Status startDetached(const std::string& program,
                     const std::vector<std::string>& args,
                     const std::string& workDir) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (actions.rc || attributes.rc)
    return errnoStatus(actions.rc ? actions.rc : attributes.rc);

  // A session of its own: closing the launcher's terminal or a Ctrl-C there
  // must not take the client down. The client also gets default signal
  // handling and an empty signal mask, whatever the launcher had.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_t* attr = &attributes.value;
  int rc =
      posix_spawn_file_actions_addchdir_np(&actions.value, workDir.c_str());
  // None of the launcher's standard handles: whoever reads its output (a
  // pipe to tee, a terminal that closes) does not wait for the client.
  for (int fd = 0; fd <= 2 && !rc; ++fd)
    rc = posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null",
                                          fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (!rc)
    rc = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSID |
                                            POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);
  if (!rc) rc = posix_spawnattr_setsigdefault(attr, &all);
  if (!rc) rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc) return errnoStatus(rc);
  // glibc's posix_spawn reports a failed chdir or exec as its result, so a
  // client that cannot start is seen here.
  pid_t pid;
  rc = posix_spawn(&pid, program.c_str(), &actions.value, attr, argv.data(),
                   environ);
  if (rc) return errnoStatus(rc);
  return Status();
}

Status ownExecutable(std::string* path) {
  std::string name(256, '\0');
  for (;;) {
    const ssize_t n = readlink(kOwnExecutableLink, name.data(), name.size());
    if (n < 0) return errnoStatus(errno);
    // A name that fills the buffer may have been cut.
    if (static_cast<std::size_t>(n) < name.size()) {
      name.resize(static_cast<std::size_t>(n));
      break;
    }
    name.resize(name.size() * 2);
  }
  // A file that lost its name (another launcher's update put a new one in
  // its place) is named with this mark; the place is still where it was.
  const std::string mark = kUnlinkedMark;
  if (name.size() > mark.size() &&
      name.compare(name.size() - mark.size(), mark.size(), mark) == 0) {
    struct stat running, named;
    const bool same = stat(kOwnExecutableLink, &running) == 0 &&
                      lstat(name.c_str(), &named) == 0 &&
                      running.st_dev == named.st_dev &&
                      running.st_ino == named.st_ino;
    if (!same) name.resize(name.size() - mark.size());
  }
  *path = name;
  return Status();
}

Status runSelfTest(const std::string& program, const std::string& variable,
                   std::chrono::milliseconds timeout, int* exitStatus,
                   std::string* out) {
  *exitStatus = -1;
  out->clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The working folder changes before the program is looked up.
  std::string absolute;
  Status status = absolutePath(program, &absolute);
  if (!status.ok()) return status;

  // Close-on-exec, so that no other program started meanwhile holds the
  // pipe open; the child's copy on its standard output is not.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errnoStatus(errno);
  Descriptor reading, writing;
  reading.fd = ends[0];
  writing.fd = ends[1];
  if (fcntl(reading.fd, F_SETFL, O_NONBLOCK) != 0) return errnoStatus(errno);
  pid_t pid = -1;
  status = startSelfTest(absolute, variable, writing.fd, &pid);
  if (!status.ok()) return status;
  SelfTestChild child(pid);
  writing.reset();  // its end comes when the child's copies close

  bool piped = true;
  for (;;) {
    if (piped) piped = readAvailable(reading.fd, out);
    if (child.ended(exitStatus)) {
      if (piped) readAvailable(reading.fd, out);
      return Status();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *exitStatus = -1;
      return Status::failed(timedOutText(timeout));
    }
    const int wait = static_cast<int>(
        std::min<std::int64_t>(left.count(), kSelfTestPollMilliseconds));
    if (piped) {
      pollfd ready = {reading.fd, POLLIN, 0};
      if (poll(&ready, 1, wait) < 0 && errno != EINTR)
        return errnoStatus(errno);
    } else {
      usleep(static_cast<useconds_t>(wait) * 1000);
    }
  }
}

Status replaceRunningProgram(const std::string& from, const std::string& to,
                             std::string* asideOut) {
  // The running program keeps its file, which is only unnamed.
  asideOut->clear();
  return replaceFile(from, to);
}

Utf8Console::Utf8Console() {}  // terminals take the bytes as they come

Utf8Console::~Utf8Console() {
  (void)outBefore_;  // no buffer was put in place
  (void)errBefore_;
}

ProxySetting systemProxy(const std::string&) { return ProxySetting(); }

std::string lastErrorText() { return errnoText(errno); }

}  // namespace launcher
