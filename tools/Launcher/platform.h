// The operating system behind one small interface. Paths and texts are UTF-8.
// Every call that can fail returns false (or nullptr) and puts the OS's own
// text for the failure in *err; the caller adds what it was doing and where.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace launcher {

// The launcher's arguments after its own name, as UTF-8.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The value of an environment variable, or "" when it is unset.
std::string environmentVariable(const char* name);

// The absolute path of the current working directory.
bool currentDirectory(std::string* path, std::string* err);

// `path` made absolute (joined to the working folder when relative), with
// "/" between components and "." and ".." resolved by name, links not
// followed; on Windows, whose names ignore case, each component that exists
// is spelt as the file system spells it. Two names of one place come out as
// the same text.
bool absolutePath(const std::string& path, std::string* absolute,
                  std::string* err);

// Creates one folder. A folder that is already there counts as success; a
// file in its place or a missing parent is an error.
bool createDirectory(const std::string& path, std::string* err);

// Opens a file as stdio does (mode "rb", "wb", ...).
FILE* openFile(const std::string& path, const char* mode, std::string* err);

// Creates the file `path`, which must not exist yet, open for writing and
// for this process alone: no other may open it while it is open. *exists
// tells whether it failed because something was already there.
FILE* createNewFile(const std::string& path, bool* exists, std::string* err);

// Asks the OS to put what was written to `file` (already flushed by stdio)
// on stable storage.
bool syncFile(FILE* file, std::string* err);

// Asks the OS to start writing `size` bytes of `file` from `offset` to
// stable storage now, without waiting, so that a later syncFolder has little
// left to do. Where the OS has no such call this does nothing.
bool startWriteback(FILE* file, std::uint64_t offset, std::uint64_t size,
                    std::string* err);

// Puts every write made so far to files below `folder` on stable storage.
bool syncFolder(const std::string& folder, std::string* err);

// Moves `from` over `to`, replacing `to` in one step when it exists.
bool replaceFile(const std::string& from, const std::string& to,
                 std::string* err);

// Removes a file; a file that is not there is not an error.
bool removeFile(const std::string& path, std::string* err);

// Gives a file the Unix permission bits `mode` (rwx only). Where the file
// system has no such bits this does nothing.
bool setPermissions(const std::string& path, unsigned mode, std::string* err);
// The same for a file open for writing, which saves looking its name up.
bool setPermissions(FILE* file, unsigned mode, std::string* err);

enum class FileKind { kMissing, kFile, kFolder, kOther };
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  std::uint64_t size = 0;  // of a file
  // Unix permission bits (rwx only). Windows has none: folders read 0755,
  // files 0644, or 0444 when read-only.
  unsigned mode = 0;
};
// What stands at `path`, a final link not followed (a link or a device is
// kOther). Nothing there is kMissing, not an error.
bool fileInfo(const std::string& path, FileInfo* info, std::string* err);

struct DirectoryEntry {
  std::string name;
  bool isFolder;  // a real folder, not a link to one
};
// The entries of `folder`, without "." and "..".
bool listDirectory(const std::string& folder,
                   std::vector<DirectoryEntry>* entries, std::string* err);

// An exclusive lock on a lock file, held until release() or the object goes.
// The OS drops it when the process ends in any way, killed included.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Opens `path`, creating it when missing, and takes the lock. With `wait`
  // it blocks until the lock is free; without, it fails at once with *busy
  // set when another process holds the lock.
  bool acquire(const std::string& path, bool wait, bool* busy,
               std::string* err);
  void release();

 private:
  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE
};

// Starts `program` (an absolute path) with `args` as its arguments, each one
// arriving intact, in `workDir`, detached from the launcher and not waited
// for. False when the program could not be started.
bool startDetached(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::string& workDir, std::string* err);

// The text for errno, as the C runtime's file calls (fwrite, fclose, ...)
// leave it after a failure.
std::string lastErrorText();

}  // namespace launcher
