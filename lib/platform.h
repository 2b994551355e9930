// The operating system behind one small interface. Paths and texts are UTF-8.
// Every call that can fail returns a Status whose text is the OS's own text
// for the failure; the caller adds what it was doing and where.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "status.h"

namespace launcher {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// The launcher's arguments after its own name, as UTF-8.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The value of an environment variable, or "" when it is unset.
std::string environmentVariable(const char* name);

// Ends this process at once, with exit status `status`, as a kill would end
// it: no destructors, no handlers run at exit, no buffers flushed. For a
// test build's cut-off points (commit.h: CutOff).
[[noreturn]] void endProcessAbruptly(int status);

// How many hardware threads this process may run on: those its affinity
// allows (taskset, start /affinity), 0 when the OS cannot tell.
unsigned processorCount();

// Gives the memory that the allocator holds free back to the OS. glibc
// keeps what a thread freed in that thread's arena, where threads of other
// arenas do not reuse it; Windows' one process heap needs nothing.
void returnFreeMemory();

// The absolute path of the current working directory.
Status currentDirectory(std::string* path);

// `path` made absolute (joined to the working folder when relative), with
// "/" between components and "." and ".." resolved by name, links not
// followed; on Windows, whose names ignore case, each component that exists
// is spelt as the file system spells it. Two names of one place come out as
// the same text.
Status absolutePath(const std::string& path, std::string* absolute);

// Creates one folder. A folder that is already there counts as success; a
// file in its place or a missing parent is an error.
Status createDirectory(const std::string& path);

// Removes a folder if it is empty. A folder that is not there, or that still
// holds anything, is left and is not an error.
Status removeEmptyDirectory(const std::string& path);

// Opens a file as stdio does (mode "rb", "wb", ...). A file that another
// program holds open without sharing it fails with Status::Kind::kBusy.
Status openFile(const std::string& path, const char* mode, FileHandle* file);

// Creates the file `path`, which must not exist yet, open for writing and
// for this process alone: no other may open it while it is open. Something
// already there fails with Status::Kind::kExists. `mode` is the Unix
// permission bits it is created with (before the umask), so that a private
// file is never readable by others, not even for a moment.
Status createNewFile(const std::string& path, unsigned mode, FileHandle* file);

// Appends `size` bytes of `from`, from `fromOffset`, to `to` (written in
// order, its stdio buffer flushed first). Where the OS can copy between
// files itself (copy_file_range) the bytes do not pass through the process.
Status copyFileBytes(FILE* from, std::uint64_t fromOffset, FILE* to,
                     std::uint64_t size);

// The size of an open file.
Status sizeOfFile(FILE* file, std::uint64_t* size);

// Asks the OS to put what was written to `file` (already flushed by stdio)
// on stable storage.
Status syncFile(FILE* file);

// Asks the OS to start writing `size` bytes of `file` from `offset` to
// stable storage now, without waiting, so that a later syncFiles has little
// left to do. Where the OS has no such call this does nothing.
Status startWriteback(FILE* file, std::uint64_t offset, std::uint64_t size);

// Sets the receive buffer of a connected socket (a libcurl curl_socket_t):
// what the peer may send ahead of what is read, and so how far a speed
// limit paced by reading lags behind the line.
Status setReceiveBuffer(std::uintptr_t socket, int bytes);

// Reads up to `size` bytes of `file` at `offset` into `data` without using
// or moving its stdio position; *got is how many were read (fewer only at
// the end of the file). Several threads may read one file at once.
Status readAt(FILE* file, std::uint64_t offset, void* data, std::size_t size,
              std::size_t* got);

// Writes all `size` bytes of `data` to `file` at `offset`, past stdio (a file
// from createNewFile, written only this way). Several threads may write
// distinct parts of one file at once.
Status writeAt(FILE* file, std::uint64_t offset, const void* data,
               std::size_t size);

// Called by the thread that wrote `file` for an update, once it is
// complete and before it is closed. Linux: starts writing all of it to
// stable storage (sync_file_range), without waiting. Windows: flushes it
// (FlushFileBuffers), which waits; done by each worker for its own files,
// the waits overlap. Either way syncFiles must still be called for it
// before anything relies on its data.
Status startFileWriteback(FILE* file);

// Puts the files at `paths`, closed and complete, on stable storage, with
// the names they have now: their data, and the folder entries that name
// them. Where the OS can write out a whole file system more cheaply than the
// files one by one, it may do that instead.
Status syncFiles(const std::vector<std::string>& paths);

// Puts the folder entries changed below `folder` so far (files renamed,
// removed, folders made or removed) on stable storage. Where every such
// change is written through as it is made (Windows) this does nothing.
Status syncNames(const std::string& folder);

// Windows: a rename, replace, remove or truncation (the next four) that
// fails as one does while a virus scanner or an indexer holds the file (a
// sharing violation, a lock violation, access denied) is tried again with
// growing waits for about 2 s; one that still fails then fails with
// Status::Kind::kBusy: it may pass. (createNewFile is tried again alike, but
// access denied to a new name is the folder's, and stays kFailed.)

// Moves `from` over `to`, replacing `to` in one step when it exists, and
// puts the new name on stable storage where the OS offers that per call.
Status replaceFile(const std::string& from, const std::string& to);

// Keeps the file at `path` under the new name `spare`, which must not exist,
// so that it can be put back with replaceFile(spare, path). Where the OS can
// give a file a second name (POSIX) `path` stays as it is; elsewhere
// (Windows, where a running program can be renamed but not replaced) the
// file is moved, and `path` is gone until it is replaced.
Status keepAside(const std::string& path, const std::string& spare);

// Removes a file; a file that is not there is not an error.
Status removeFile(const std::string& path);

// Cuts the file at `path` to its first `length` bytes, on stable storage
// before it returns. A file that is not longer is left as it is.
Status truncateFile(const std::string& path, std::uint64_t length);

// Gives a file the Unix permission bits `mode` (rwx only). Where the file
// system has no such bits this does nothing.
Status setPermissions(const std::string& path, unsigned mode);
// The same for a file open for writing, which saves looking its name up.
Status setPermissions(FILE* file, unsigned mode);

// Whether files carry Unix permission bits (not on Windows).
bool hasUnixPermissions();

enum class FileKind { kMissing, kFile, kFolder, kOther };
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  std::uint64_t size = 0;  // of a file
  // Unix permission bits (rwx only). Windows has none: folders read 0755,
  // files 0644, or 0444 when read-only.
  unsigned mode = 0;
  // When its content last changed: nanoseconds since 1970 (UTC), as finely
  // as the file system keeps it (NTFS: 100 ns; some only whole seconds).
  std::int64_t modified = 0;
  // What names the file itself, whatever its path, and stays with it when
  // it is renamed: on POSIX its inode and device. 0 on Windows, where that
  // takes opening the file.
  std::uint64_t inode = 0, device = 0;
};
// What stands at `path`, a final link not followed (a link or a device is
// kOther). Nothing there is kMissing, not an error.
Status fileInfo(const std::string& path, FileInfo* info);

// Now, on the clock that modification times (FileInfo::modified) are taken
// from: nanoseconds since 1970 (UTC).
std::int64_t fileClockNow();

// The bytes that this process may still write on the volume that holds
// `path` (a file or folder that exists): what the OS leaves to a user
// without privileges.
Status freeDiskSpace(const std::string& path, std::uint64_t* bytes);

struct DirectoryEntry {
  std::string name;
  bool isFolder;  // a real folder, not a link to one
};
// The entries of `folder`, without "." and "..".
Status listDirectory(const std::string& folder,
                     std::vector<DirectoryEntry>* entries);

// An exclusive lock on a lock file, held until release() or the object goes.
// The OS drops it when the process ends in any way, killed included.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Opens `path`, creating it when missing, and takes the lock. With `wait`
  // it blocks until the lock is free; without, it fails at once with
  // Status::Kind::kBusy when another process holds the lock.
  Status acquire(const std::string& path, bool wait);
  void release();

 private:
  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE
};

// Starts `program` (an absolute path) with `args` as its arguments, each one
// arriving intact, in `workDir`, detached from the launcher and not waited
// for. The client gets none of the launcher's handles, so that whoever reads
// the launcher's output sees its end when the launcher ends: on Windows it
// has a console of its own (as "start" gives), whose input and output are
// its standard handles; on POSIX, where there is no terminal of its own to
// give, its standard input, output and error are the null device.
Status startDetached(const std::string& program,
                     const std::vector<std::string>& args,
                     const std::string& workDir);

// The absolute path of the file the running program was started from
// (Linux: /proc/self/exe, links resolved; Windows: GetModuleFileNameW, in
// absolutePath's form). When another program has been put in its place
// since, the path is the same: where the program lives.
Status ownExecutable(std::string* path);

// Runs `program` as a check that it works, and waits for it: no arguments,
// its own folder as the working folder, the environment of this process
// with `variable` set to "1", standard input empty, standard error
// discarded. *out gets the first 4 KB of its standard output (more is read
// and dropped, so that it never waits for this process) and *exitStatus
// its exit status: on POSIX 128 + the signal's number when a signal ended
// it. Fails with the OS's reason when it cannot be started (*exitStatus is
// then -1; Status::Kind::kBusy when another program holds its file), and
// with "timed out after N s" when it has not ended within `timeout`: it is
// then killed (with the processes it started: on POSIX those of its group,
// on Windows those of its job) and waited for, and *out holds what it wrote
// until then. It never outlives this process, however this process ends
// (killed too): on Windows it runs in a job that ends with this process
// (nested in the job this process may run in, from Windows 8 on), with what
// it started; on Linux it gets SIGKILL when the thread that started it,
// which waits for it, ends.
Status runSelfTest(const std::string& program, const std::string& variable,
                   std::chrono::milliseconds timeout, int* exitStatus,
                   std::string* out);

// Puts the file `from`, a new program in the folder of `to`, in the place
// of `to`, the program that is running. POSIX: one rename, and *asideOut
// is "". Windows, where a running program can be renamed but not replaced:
// `to` is moved aside to "~launcher-<16 hex digits>.old" in its folder
// (*asideOut), then `from` is moved to `to`, each retried while a virus
// scanner holds the file; when the second move fails the first is undone,
// and *asideOut names an aside file only while one is there. At every moment a
// program that works is at `to` or, between the two moves, at the aside path;
// removeAsideLaunchers (files.h) clears it at a later start.
Status replaceRunningProgram(const std::string& from, const std::string& to,
                             std::string* asideOut);

// While it lives, what is written to std::cout and std::cerr (UTF-8) shows
// as the same characters on a console: on Windows, when standard output or
// error is a console, the text goes to it as UTF-16 with WriteConsoleW,
// whatever the console's code page. Output to a file or a pipe is UTF-8
// bytes on every system; elsewhere this does nothing.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  std::unique_ptr<std::streambuf> out_, err_;  // for a console, or none
  std::streambuf* outBefore_ = nullptr;
  std::streambuf* errBefore_ = nullptr;
};

// The proxy that the user has set for the whole system, for a transfer from
// `url` (on Windows the current user's Internet settings, read through
// WinHTTP; an automatic configuration script is not run). `proxy` is an
// address for libcurl ("host:port", "socks4://host:port"), `bypass` the
// hosts reached without it as libcurl lists them ("localhost,.example.com").
// Empty when none is set or the settings cannot be read, and on POSIX, where
// the proxy variables of the environment are the system's setting.
struct ProxySetting {
  std::string proxy;
  std::string bypass;
};
ProxySetting systemProxy(const std::string& url);

// The text for errno, as the C runtime's file calls (fwrite, fclose, ...)
// leave it after a failure.
std::string lastErrorText();

}  // namespace launcher
