/*
 * Carries out the launcher's file, lock and process calls with Linux and glibc functions. Nearly
 * all of it is stateless: a function makes its system call, and on failure turns errno into text
 * before any further call can overwrite it. What a function opens or allocates for itself is
 * released on its failure paths too, by small owner types or an explicit close. The lock class
 * alone keeps something between calls, the descriptor whose closing gives the lock up. Starting a
 * program differs in that the posix_spawn family returns its error codes instead of setting errno.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform.h"

extern char** environ;

namespace launcher {
namespace {

// Takes the code as a parameter, so it serves both errno and the codes that posix_spawn calls
// return. The returned string is a copy, made before buf goes away.
std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(code, buf, sizeof buf);
}

// Owns the file actions for one spawn. `value` must stay declared before `rc`, whose initializer
// fills it; a nonzero `rc` is the error code, and then there is nothing to destroy.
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

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // With argc 3 this gives argv[1] and argv[2]; with argc 0 both ends are argv, so the list is
  // empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string environmentVariable(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

bool currentDirectory(std::string* path, std::string* err) {
  // Given no buffer, glibc allocates one as long as the path needs, to be released with free.
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) {
    *err = errnoText(errno);
    return false;
  }
  *path = cwd.get();
  return true;
}

// Works on a copy of the path, split at "/". In "/a/b", the path "../c//d" is joined to
// "/a/b/../c//d": ".." removes "b", the empty component is skipped, and "/a/c/d" comes out. An
// empty path gives the working folder itself.
bool absolutePath(const std::string& path, std::string* absolute,
                  std::string* err) {
  std::string joined = path;
  if (path.empty() || path[0] != '/') {
    if (!currentDirectory(&joined, err)) return false;
    joined += "/" + path;
  }
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    size_t end = joined.find('/', start);
    std::string component = joined.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (component == "..") {
      // At the root ".." has nothing to remove, so "/../x" becomes "/x".
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    // Must come before the step below: npos + 1 wraps to 0, and the scan would start over without
    // end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  absolute->clear();
  for (const std::string& component : components) *absolute += "/" + component;
  if (absolute->empty()) *absolute = "/";
  return true;
}

bool createDirectory(const std::string& path, std::string* err) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  // Saved because stat may overwrite errno, and the text should tell why mkdir failed. As stat
  // follows links, a link to a folder counts as a folder.
  int code = errno;
  struct stat st;
  if (code == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return true;
  *err = errnoText(code);
  return false;
}

FILE* openFile(const std::string& path, const char* mode, std::string* err) {
  FILE* file = fopen(path.c_str(), mode);
  if (!file) *err = errnoText(errno);
  return file;
}

FILE* createNewFile(const std::string& path, bool* exists, std::string* err) {
  // O_EXCL: the file is new and ours; nothing else has it open.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  *exists = fd < 0 && errno == EEXIST;
  if (fd < 0) {
    *err = errnoText(errno);
    return nullptr;
  }
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    *err = errnoText(errno);
    close(fd);
    // O_EXCL proved that this call created the file, so removing it takes away nobody else's.
    unlink(path.c_str());
    return nullptr;
  }
  // Callers write whole chunks: a stdio buffer would only copy them.
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

bool syncFile(FILE* file, std::string* err) {
  if (fsync(fileno(file)) == 0) return true;
  *err = errnoText(errno);
  return false;
}

bool startWriteback(FILE* file, std::uint64_t offset, std::uint64_t size,
                    std::string* err) {
  // This flag only starts the writing and does not wait, so success here does not mean the data is
  // durable. A size of 0 means up to the end of the file.
  if (sync_file_range(fileno(file), static_cast<off64_t>(offset),
                      static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE) == 0)
    return true;
  *err = errnoText(errno);
  return false;
}

bool syncFolder(const std::string& folder, std::string* err) {
  // syncfs writes out the whole file system at once, which is far cheaper
  // than an fsync for each of thousands of files.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errnoText(errno);
    return false;
  }
  bool ok = syncfs(fd) == 0;
  if (!ok) *err = errnoText(errno);
  close(fd);
  return ok;
}

bool replaceFile(const std::string& from, const std::string& to,
                 std::string* err) {
  // Both names must be on one file system; rename fails across two.
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *err = errnoText(errno);
  return false;
}

bool removeFile(const std::string& path, std::string* err) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  *err = errnoText(errno);
  return false;
}

// The mask drops the set-id and sticky bits: 04755 is applied as 0755.
bool setPermissions(const std::string& path, unsigned mode, std::string* err) {
  if (chmod(path.c_str(), mode & 0777) == 0) return true;
  *err = errnoText(errno);
  return false;
}

bool fileInfo(const std::string& path, FileInfo* info, std::string* err) {
  *info = FileInfo();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so nothing can stand there; *info keeps
    // its kMissing.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *err = errnoText(errno);
    return false;
  }
  info->kind = S_ISREG(st.st_mode)   ? FileKind::kFile
               : S_ISDIR(st.st_mode) ? FileKind::kFolder
                                     : FileKind::kOther;
  if (info->kind == FileKind::kFile)
    info->size = static_cast<std::uint64_t>(st.st_size);
  info->mode = st.st_mode & 0777;
  return true;
}

bool listDirectory(const std::string& folder,
                   std::vector<DirectoryEntry>* entries, std::string* err) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) {
    *err = errnoText(errno);
    return false;
  }
  entries->clear();
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared in each round because the lstat below may leave a value behind.
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    // Some file systems do not report the type, so the entry is looked up. If that fails, it
    // counts as no folder.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isFolder = lstat((folder + "/" + name).c_str(), &st) == 0 &&
                 S_ISDIR(st.st_mode);
    }
    entries->push_back({name, isFolder});
  }
  if (errno != 0) {
    *err = errnoText(errno);
    return false;
  }
  return true;
}

bool FileLock::acquire(const std::string& path, bool wait, bool* busy,
                       std::string* err) {
  // An object holds at most one lock; the earlier one is gone even if this attempt fails.
  release();
  *busy = false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *err = errnoText(errno);
    return false;
  }
  // flock locks belong to the open file, so the kernel drops this one
  // however the process ends; O_CLOEXEC keeps it from the client.
  int rc;
  // A signal can interrupt a blocking flock, which is no reason to give up.
  do {
    rc = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *busy = errno == EWOULDBLOCK;
    *err = errnoText(errno);
    close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

// Closing the descriptor drops the lock; the lock file stays on disk. Without a lock held this
// does nothing.
void FileLock::release() {
  if (handle_ < 0) return;
  close(static_cast<int>(handle_));
  handle_ = -1;
}

bool setPermissions(FILE* file, unsigned mode, std::string* err) {
  if (fchmod(fileno(file), mode & 0777) == 0) return true;
  *err = errnoText(errno);
  return false;
}

bool startDetached(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::string& workDir, std::string* err) {
  std::vector<char*> argv;
  // By convention the first argument is the program itself. The pointers borrow from `program` and
  // `args`, which outlive the spawn call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (actions.rc || attributes.rc) {
    *err = errnoText(actions.rc ? actions.rc : attributes.rc);
    return false;
  }

  // A session of its own: closing the launcher's terminal or a Ctrl-C there
  // must not take the client down. The client also gets default signal
  // handling and an empty signal mask, whatever the launcher had.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_t* attr = &attributes.value;
  // The folder change happens in the child, leaving the launcher's own working folder alone. Each
  // step below runs only if those before it succeeded, so rc keeps the first error.
  int rc =
      posix_spawn_file_actions_addchdir_np(&actions.value, workDir.c_str());
  // Without these flags the two signal sets given below would be ignored.
  if (!rc)
    rc = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSID |
                                            POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);
  if (!rc) rc = posix_spawnattr_setsigdefault(attr, &all);
  if (!rc) rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc) {
    *err = errnoText(rc);
    return false;
  }
  // glibc's posix_spawn reports a failed chdir or exec as its result, so a
  // client that cannot start is seen here.
  pid_t pid;
  rc = posix_spawn(&pid, program.c_str(), &actions.value, attr, argv.data(),
                   environ);
  if (rc) {
    *err = errnoText(rc);
    return false;
  }
  return true;
}

// Call it straight after the failure, before another call changes errno.
std::string lastErrorText() { return errnoText(errno); }

}  // namespace launcher
