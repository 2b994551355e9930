#include "platform_win32.h"

#include <fcntl.h>
#include <io.h>
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <shellapi.h>
#include <winhttp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <utility>
#include <vector>

#include "files.h"
#include "platform.h"
#include "release.h"

namespace launcher {
namespace {

std::string windowsErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) return "Windows error " + std::to_string(code);
  std::unique_ptr<wchar_t, decltype(&LocalFree)> guard(text, &LocalFree);
  std::wstring message(text, n);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' ||
          message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  return narrow(message);
}

std::string lastWindowsError() { return windowsErrorText(GetLastError()); }

Status windowsStatus(DWORD code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Status::exists(windowsErrorText(code));
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Status::busy(windowsErrorText(code));
    default:
      return Status::failed(windowsErrorText(code));
  }
}

Status lastWindowsStatus() { return windowsStatus(GetLastError()); }

// A FILETIME (100 ns since 1601, UTC) as nanoseconds since 1970.
std::int64_t sinceUnixEpoch(const FILETIME& time) {
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  constexpr std::int64_t kNanosecondsPerTick = 100;
  const std::int64_t ticks = static_cast<std::int64_t>(
      (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  return (ticks - kTicksTo1970) * kNanosecondsPerTick;
}

// How often a launcher that waits for the update lock asks for it again.
constexpr DWORD kLockRetryMilliseconds = 100;

// Windows takes "/" in most places, but not everywhere (an application name
// with "/" is looked up oddly); hand it the native form.
std::wstring nativePath(const std::string& path) {
  std::wstring wide = widen(path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  return wide;
}

// A full path (from GetFullPathNameW) in the form that passes MAX_PATH.
std::wstring extendedForm(const std::wstring& full) {
  if (full.compare(0, 4, L"\\\\?\\") == 0 ||
      full.compare(0, 4, L"\\\\.\\") == 0)  // already, or a device
    return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// What makes a rename, replace, create or remove fail for a moment while a
// virus scanner or an indexer has just opened the file.
bool isBusyCode(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// The waits between tries of such a call: about 2 s in all.
constexpr DWORD kBusyRetryMilliseconds[] = {10,  20,  50,  100,
                                            200, 300, 500, 820};

// Makes `call` (a Win32 call that returns whether it worked and leaves its
// reason in GetLastError) until it works, fails for another reason, or has
// been busy for all the waits above.
template <typename Call>
bool retryWhileBusy(Call call) {
  for (DWORD wait : kBusyRetryMilliseconds) {
    if (call()) return true;
    if (!isBusyCode(GetLastError())) return false;
    Sleep(wait);
  }
  return call();
}

// The failure `code` of a call that retryWhileBusy gave up on: busy
// (Status::Kind::kBusy) when it is one that a scanner causes, since the
// scanner lets go of the file some time after; else what the code says.
Status retriedStatus(DWORD code) {
  if (isBusyCode(code)) return Status::busy(windowsErrorText(code));
  return windowsStatus(code);
}

// Appends `arg` so that the C runtime's parser reads it back unchanged:
// quoted when it is empty or holds white space or a quote, with the
// backslashes before a quote (or before the closing quote) doubled.
void appendQuoted(const std::wstring& arg, std::wstring* line) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    *line += arg[i];
  }
  *line += L'"';
}

}  // namespace

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                      wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& utf16) {
  if (utf16.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(),
                              static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                      utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::wstring longPath(const std::string& path) {
  const std::wstring native = nativePath(path);
  if (native.compare(0, 4, L"\\\\?\\") == 0) return native;
  DWORD n = GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = n ? GetFullPathNameW(native.c_str(), n, full.data(), nullptr) : 0;
  // The file call then fails with the reason.
  if (n == 0 || n >= full.size()) return native;
  full.resize(n);
  return extendedForm(full);
}

std::wstring windowsCommandLine(const std::wstring& program,
                                const std::vector<std::wstring>& args) {
  // The program name is read up to the next quote, without escapes.
  std::wstring line = L"\"" + program + L"\"";
  for (const std::wstring& arg : args) {
    line += L' ';
    appendQuoted(arg, &line);
  }
  return line;
}

std::vector<std::string> commandLineArguments(int, char**) {
  // The narrow argv is in the ANSI code page and loses characters; the wide
  // command line has them all.
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!argv) return args;
  std::unique_ptr<wchar_t*, decltype(&LocalFree)> guard(argv, &LocalFree);
  for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
  return args;
}

std::string environmentVariable(const char* name) {
  std::wstring wideName = widen(name);
  DWORD n = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wideName.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

Status currentDirectory(std::string* path) {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  n = n ? GetCurrentDirectoryW(n, dir.data()) : 0;
  if (n == 0) return lastWindowsStatus();
  dir.resize(n);
  *path = narrow(dir);
  return Status();
}

Status absolutePath(const std::string& path, std::string* absolute) {
  const std::wstring native = nativePath(path);
  DWORD n = GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = n ? GetFullPathNameW(native.c_str(), n, full.data(), nullptr) : 0;
  if (n == 0 || n >= full.size()) return lastWindowsStatus();
  full.resize(n);
  // Windows compares names without regard to case: each component that
  // exists is spelt as the file system spells it, and the drive letter in
  // upper case, so that "c:\Client" and "C:\client" come out alike.
  size_t at = 0;  // the separator before the next component
  if (full.size() >= 2 && full[1] == L':') {
    if (full[0] >= L'a' && full[0] <= L'z') full[0] = full[0] - L'a' + L'A';
    at = 2;
  } else if (full.compare(0, 2, L"\\\\") == 0) {
    at = full.find(L'\\', full.find(L'\\', 2) + 1);  // after \\server\share
  }
  std::wstring result = full.substr(0, at);
  bool exists = true;
  while (at < full.size()) {
    size_t end = full.find(L'\\', at + 1);
    std::wstring component =
        full.substr(at + 1, end == std::wstring::npos ? end : end - at - 1);
    at = end;
    if (component.empty()) continue;
    result += L'\\';
    // A name with a wildcard would be looked up as another.
    WIN32_FIND_DATAW data;
    HANDLE find = INVALID_HANDLE_VALUE;
    if (exists && component.find_first_of(L"*?") == std::wstring::npos)
      find = FindFirstFileW(extendedForm(result + component).c_str(), &data);
    exists = find != INVALID_HANDLE_VALUE;
    if (exists) {
      FindClose(find);
      component = data.cFileName;
    }
    result += component;
  }
  if (result.size() == 2 && result[1] == L':') result += L'\\';  // the root
  *absolute = narrow(result);
  std::replace(absolute->begin(), absolute->end(), '\\', '/');
  return Status();
}

Status createDirectory(const std::string& path) {
  std::wstring wide = longPath(path);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return Status();
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return Status();
  }
  return windowsStatus(code);
}

Status removeEmptyDirectory(const std::string& path) {
  if (RemoveDirectoryW(longPath(path).c_str())) return Status();
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
      code == ERROR_DIR_NOT_EMPTY)
    return Status();
  return windowsStatus(code);
}

Status openFile(const std::string& path, const char* mode, FileHandle* file) {
  // _wfopen shares the file for reading and writing, as stdio does; it
  // turns a sharing violation into EACCES, so ask Windows for the cause.
  file->reset(_wfopen(longPath(path).c_str(), widen(mode).c_str()));
  if (*file) return Status();
  const int code = errno;
  const DWORD windowsCode = static_cast<DWORD>(_doserrno);
  if (windowsCode == ERROR_SHARING_VIOLATION ||
      windowsCode == ERROR_LOCK_VIOLATION)
    return windowsStatus(windowsCode);
  return Status::failed(std::strerror(code));
}

Status createNewFile(const std::string& path, unsigned, FileHandle* file) {
  // No sharing: no other process can open the file while it is written. A
  // new file gets the folder's access rights, which are the user's own.
  const std::wstring name = longPath(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!retryWhileBusy([&name, &handle] {
        handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      }))
    // Access denied to a new name is the folder's, which lasts: no other
    // program holds a file that is not there.
    return lastWindowsStatus();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                           _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    Status status = Status::failed(std::strerror(errno));
    CloseHandle(handle);
    DeleteFileW(name.c_str());
    return status;
  }
  file->reset(_fdopen(fd, "wb"));
  if (!*file) {
    Status status = Status::failed(std::strerror(errno));
    _close(fd);
    DeleteFileW(name.c_str());
    return status;
  }
  return Status();
}

Status copyFileBytes(FILE* from, std::uint64_t fromOffset, FILE* to,
                     std::uint64_t size) {
  std::vector<char> buffer(
      static_cast<size_t>(std::min<std::uint64_t>(size, 1 << 20)));
  while (size > 0) {
    size_t got = 0;
    Status status = readAt(
        from, fromOffset, buffer.data(),
        static_cast<size_t>(std::min<std::uint64_t>(size, buffer.size())),
        &got);
    if (!status.ok()) return status;
    if (got == 0) return Status::failed("the file is shorter");
    if (fwrite(buffer.data(), 1, got, to) != got)
      return Status::failed(std::strerror(errno));
    fromOffset += got;
    size -= got;
  }
  return Status();
}

Status sizeOfFile(FILE* file, std::uint64_t* size) {
  const __int64 length = _filelengthi64(_fileno(file));
  if (length < 0) return Status::failed(std::strerror(errno));
  *size = static_cast<std::uint64_t>(length);
  return Status();
}

Status syncFile(FILE* file) {
  if (_commit(_fileno(file)) == 0) return Status();
  return Status::failed(std::strerror(errno));
}

Status startWriteback(FILE*, std::uint64_t, std::uint64_t) {
  return Status();  // syncFiles flushes file by file
}

void endProcessAbruptly(int status) {
  // Not ExitProcess, which lets every DLL run its detach code first.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  // Should it return before the process is gone, this thread waits for
  // the end.
  for (;;) Sleep(INFINITE);
}

unsigned processorCount() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  unsigned count = 0;
  for (; process; process &= process - 1) ++count;
  return count;
}

void returnFreeMemory() {}

Status readAt(FILE* file, std::uint64_t offset, void* data, std::size_t size,
              std::size_t* got) {
  *got = 0;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  while (*got < size) {
    OVERLAPPED at = {};
    const std::uint64_t where = offset + *got;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(size - *got, std::size_t{1} << 30));
    DWORD n = 0;
    if (!ReadFile(handle, static_cast<char*>(data) + *got, want, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return lastWindowsStatus();
    }
    if (n == 0) break;
    *got += n;
  }
  return Status();
}

Status writeAt(FILE* file, std::uint64_t offset, const void* data,
               std::size_t size) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at = {};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(size - done, std::size_t{1} << 30));
    DWORD n = 0;
    if (!WriteFile(handle, static_cast<const char*>(data) + done, want, &n,
                   &at))
      return lastWindowsStatus();
    done += n;
  }
  return Status();
}

Status startFileWriteback(FILE* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (FlushFileBuffers(handle)) return Status();
  return lastWindowsStatus();
}

Status syncFiles(const std::vector<std::string>& paths) {
  // Windows has no call that writes out a whole file system for a user who
  // is not an administrator: flush exactly the files named. Their names
  // were put in place with MOVEFILE_WRITE_THROUGH.
  for (const std::string& path : paths) {
    HANDLE handle =
        CreateFileW(longPath(path).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastWindowsStatus();
    Status status;
    if (!FlushFileBuffers(handle)) status = lastWindowsStatus();
    CloseHandle(handle);
    if (!status.ok()) return status;
  }
  return Status();
}

Status syncNames(const std::string&) {
  // Renames are made with MOVEFILE_WRITE_THROUGH; NTFS journals the rest.
  return Status();
}

Status replaceFile(const std::string& from, const std::string& to) {
  const std::wstring source = longPath(from), target = longPath(to);
  if (retryWhileBusy([&] {
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      }))
    return Status();
  return retriedStatus(GetLastError());
}

Status keepAside(const std::string& path, const std::string& spare) {
  // Moved, not linked: a program that runs from the file can be renamed
  // but not replaced.
  const std::wstring source = longPath(path), target = longPath(spare);
  if (retryWhileBusy([&] {
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_WRITE_THROUGH);
      }))
    return Status();
  return retriedStatus(GetLastError());
}

Status removeFile(const std::string& path) {
  const std::wstring name = longPath(path);
  if (retryWhileBusy([&name] { return DeleteFileW(name.c_str()); }))
    return Status();
  DWORD code = GetLastError();
  // Nor is one whose folder is not there, as on POSIX.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return Status();
  return retriedStatus(code);
}

Status truncateFile(const std::string& path, std::uint64_t length) {
  const std::wstring name = longPath(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!retryWhileBusy([&name, &handle] {
        handle =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      }))
    return retriedStatus(GetLastError());
  LARGE_INTEGER size = {};
  bool done = GetFileSizeEx(handle, &size) != 0;
  if (done && static_cast<std::uint64_t>(size.QuadPart) > length) {
    LARGE_INTEGER at = {};
    at.QuadPart = static_cast<LONGLONG>(length);
    done = SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
           SetEndOfFile(handle) && FlushFileBuffers(handle);
  }
  const DWORD code = done ? ERROR_SUCCESS : GetLastError();
  CloseHandle(handle);
  return done ? Status() : windowsStatus(code);
}

Status setPermissions(const std::string&, unsigned) {
  return Status();  // Windows files have no Unix permission bits
}

Status setPermissions(FILE*, unsigned) { return Status(); }

bool hasUnixPermissions() { return false; }

Status fileInfo(const std::string& path, FileInfo* info) {
  *info = FileInfo();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard,
                            &data)) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return Status();
    return windowsStatus(code);
  }
  DWORD attributes = data.dwFileAttributes;
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    info->kind = FileKind::kOther;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    info->kind = FileKind::kFolder;
    info->mode = 0755;
  } else {
    info->kind = FileKind::kFile;
    info->size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    info->mode = attributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0644;
  }
  info->modified = sinceUnixEpoch(data.ftLastWriteTime);
  return Status();
}

std::int64_t fileClockNow() {
  // The clock NTFS stamps times with; the coarse reading is never ahead of
  // the stamps it gives.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return sinceUnixEpoch(now);
}

Status freeDiskSpace(const std::string& path, std::uint64_t* bytes) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(longPath(path).c_str(), &available, nullptr,
                           nullptr))
    return lastWindowsStatus();
  *bytes = available.QuadPart;
  return Status();
}

Status listDirectory(const std::string& folder,
                     std::vector<DirectoryEntry>* entries) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = longPath(folder);
  if (pattern.back() != L'\\') pattern += L'\\';
  HANDLE find = FindFirstFileW((pattern + L'*').c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return lastWindowsStatus();
  std::unique_ptr<void, decltype(&FindClose)> guard(find, &FindClose);
  entries->clear();
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // A junction or a link to a folder is not walked into.
    bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    entries->push_back({narrow(name), isFolder});
  } while (FindNextFileW(find, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) return lastWindowsStatus();
  return Status();
}

Status FileLock::acquire(const std::string& path, bool wait) {
  release();
  // The file is shared; the lock on its first byte is what excludes. Windows
  // drops the lock when the process ends, however it ends, and the handle
  // is not inherited by the client.
  HANDLE handle =
      CreateFileW(longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Only another process's lock makes the lock busy.
  if (handle == INVALID_HANDLE_VALUE) return Status::failed(lastWindowsError());
  // A waiting LockFileEx would have to be woken when the holder dies; asking
  // again every little while needs nothing but the lock itself.
  for (;;) {
    OVERLAPPED at = {};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                   0, 1, 0, &at))
      break;
    DWORD code = GetLastError();
    const bool busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    if (!busy || !wait) {
      CloseHandle(handle);
      return busy ? Status::busy(windowsErrorText(code))
                  : Status::failed(windowsErrorText(code));
    }
    Sleep(kLockRetryMilliseconds);
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return Status();
}

void FileLock::release() {
  if (handle_ == -1) return;
  // Closing the handle releases its locks.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Status startDetached(const std::string& program,
                     const std::vector<std::string>& args,
                     const std::string& workDir) {
  const std::wstring application = nativePath(program);
  std::vector<std::wstring> wideArgs;
  for (const std::string& arg : args) wideArgs.push_back(widen(arg));
  std::wstring commandLine = windowsCommandLine(application, wideArgs);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // A console of its own, as the command interpreter's "start" gives, and
  // none of the launcher's handles: the client outlives the launcher and
  // whoever reads the launcher's output does not wait for the client.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                      FALSE, CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nativePath(workDir).c_str(), &startup, &process))
    return lastWindowsStatus();
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return Status();
}

namespace {

// The most of a self-test's output that is kept.
constexpr std::size_t kSelfTestOutputLimit = 4096;
// Room in the pipe for all a self-test should print, so that it seldom
// waits for it to be read.
constexpr DWORD kSelfTestPipeBytes = 64 * 1024;
// How long a wait for a self-test to end lasts before its output is read.
constexpr DWORD kSelfTestPollMilliseconds = 10;
// What a self-test that took too long is ended with, and how long its end
// is waited for then (TerminateProcess only starts it).
constexpr UINT kKilledExitCode = 1;
constexpr DWORD kKilledWaitMilliseconds = 5000;
// Names tried for a program moved aside before giving up on a clash.
constexpr int kAsideNameAttempts = 100;

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
  }
};

// A started self-test's process and the job it runs in, ended and waited
// for unless ended() saw it end.
class SelfTestProcess {
 public:
  SelfTestProcess(UniqueHandle job, UniqueHandle process)
      : job_(std::move(job)), process_(std::move(process)) {}
  SelfTestProcess(const SelfTestProcess&) = delete;
  SelfTestProcess& operator=(const SelfTestProcess&) = delete;
  ~SelfTestProcess() {
    if (running_) {
      // The job holds whatever it started too.
      TerminateJobObject(job_.get(), kKilledExitCode);
      WaitForSingleObject(process_.get(), kKilledWaitMilliseconds);
    }
  }
  HANDLE handle() const { return process_.get(); }

  // Whether it has ended, without waiting; *exitStatus is then set.
  bool ended(int* exitStatus) {
    DWORD code = 0;
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_.get(), &code))
      return false;
    running_ = false;
    *exitStatus = static_cast<int>(code);
    return true;
  }

 private:
  UniqueHandle job_;
  UniqueHandle process_;
  bool running_ = true;
};

// Reads what the pipe holds now, without waiting; false once no one can
// write to it any more.
bool readAvailable(HANDLE pipe, std::string* out) {
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
      return false;
    if (available == 0) return true;
    DWORD n = 0;
    if (!ReadFile(pipe, buffer,
                  std::min<DWORD>(available, static_cast<DWORD>(sizeof buffer)),
                  &n, nullptr))
      return false;
    const std::size_t room = kSelfTestOutputLimit - out->size();
    out->append(buffer, std::min<std::size_t>(room, n));
  }
}

// The name part of an environment entry "NAME=value"; those of the
// current folders of drives begin with "=" ("=C:=C:\Games").
std::wstring entryName(const std::wstring& entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// This process's environment block with `variable` set to "1", sorted by
// name without regard to case as CreateProcessW expects it.
std::wstring environmentWith(const std::wstring& variable) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* at = block; *at; at += wcslen(at) + 1)
      if (!sameName(entryName(at), variable)) entries.push_back(at);
    FreeEnvironmentStringsW(block);
  }
  entries.push_back(variable + L"=1");
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return CompareStringOrdinal(entryName(a).c_str(), -1,
                                                 entryName(b).c_str(), -1,
                                                 TRUE) == CSTR_LESS_THAN;
                   });
  std::wstring result;
  for (const std::wstring& entry : entries) {
    result += entry;
    result += L'\0';
  }
  result += L'\0';
  return result;
}

// A job whose processes all end when the last handle to it closes: when
// this process ends, however it ends (killed too), as none other holds one.
Status killedOnCloseJob(UniqueHandle* job) {
  job->reset(CreateJobObjectW(nullptr, nullptr));
  if (!*job) return lastWindowsStatus();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job->get(), JobObjectExtendedLimitInformation,
                               &limits, sizeof limits))
    return lastWindowsStatus();
  return Status();
}

// The null device, opened for `access`, for a child to inherit.
Status openInheritableNull(DWORD access, UniqueHandle* handle) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  handle->reset(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, OPEN_EXISTING, 0, nullptr));
  if (handle->get() == INVALID_HANDLE_VALUE) return lastWindowsStatus();
  return Status();
}

// What a self-test is created with: the attribute list, and the handles it
// points to, which live as long as it does.
struct SelfTestAttributes {
  HANDLE inherited[3] = {};
  HANDLE jobs[1] = {};
  std::vector<char> listBytes;
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> list;
  // Whether the list puts the child in jobs[0] from its creation.
  bool inJobFromCreation = false;
};

// Fills attributes->list: the child inherits attributes->inherited and no
// other handle, and starts in attributes->jobs[0] where Windows can.
Status setAttributes(SelfTestAttributes* attributes) {
  // The child inherits these three handles and no others of this process
  // (its own output among them, which would keep a reader of the launcher's
  // output waiting; the job's, which would keep the job open).
  constexpr DWORD kAttributes = 2;
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, kAttributes, 0, &listSize);
  attributes->listBytes.resize(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(
      attributes->listBytes.data());
  if (!InitializeProcThreadAttributeList(list, kAttributes, 0, &listSize))
    return lastWindowsStatus();
  attributes->list.reset(list);
  if (!UpdateProcThreadAttribute(
          list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, attributes->inherited,
          sizeof attributes->inherited, nullptr, nullptr))
    return lastWindowsStatus();
  // In the job from its creation (Windows 10 1607 and later); before that it
  // is created suspended and put in the job before its first instruction,
  // which leaves a moment in which a launcher killed leaves it suspended.
  attributes->inJobFromCreation =
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                attributes->jobs, sizeof attributes->jobs,
                                nullptr, nullptr) != 0;
  return Status();
}

// Puts the self-test created suspended in `job` and lets it run; ends it
// when that fails.
Status joinAndResume(HANDLE job, const PROCESS_INFORMATION& started) {
  if (AssignProcessToJobObject(job, started.hProcess) &&
      ResumeThread(started.hThread) != static_cast<DWORD>(-1))
    return Status();
  Status status = lastWindowsStatus();
  TerminateProcess(started.hProcess, kKilledExitCode);
  WaitForSingleObject(started.hProcess, kKilledWaitMilliseconds);
  return status;
}

// Starts the self-test `program` (an absolute path) in its folder, with
// standard output on `output` (inheritable), without a console, in a job
// of its own (*job) that ends it with this process, so that a launcher
// killed meanwhile leaves nothing running; *process is then its handle.
// When the launcher runs in a job itself, the self-test's is nested in that
// one (Windows 8 and later).
Status startSelfTest(const std::string& program, const std::string& variable,
                     HANDLE output, UniqueHandle* job, UniqueHandle* process) {
  std::string folder = program.substr(0, program.find_last_of('/'));
  if (folder.size() == 2 && folder[1] == ':') folder += '/';  // a root
  Status status = killedOnCloseJob(job);
  if (!status.ok()) return status;
  UniqueHandle input, errors;
  status = openInheritableNull(GENERIC_READ, &input);
  if (status.ok()) status = openInheritableNull(GENERIC_WRITE, &errors);
  if (!status.ok()) return status;
  SelfTestAttributes attributes;
  attributes.inherited[0] = input.get();
  attributes.inherited[1] = output;
  attributes.inherited[2] = errors.get();
  attributes.jobs[0] = job->get();
  status = setAttributes(&attributes);
  if (!status.ok()) return status;
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = errors.get();
  startup.lpAttributeList = attributes.list.get();

  const std::wstring application = nativePath(program);
  std::wstring commandLine = windowsCommandLine(application, {});
  std::wstring environment = environmentWith(widen(variable));
  PROCESS_INFORMATION started = {};
  // No console: it has nothing to show, and a console of its own would
  // flash a window at the player.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                      TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                          EXTENDED_STARTUPINFO_PRESENT |
                          (attributes.inJobFromCreation ? 0 : CREATE_SUSPENDED),
                      environment.data(), nativePath(folder).c_str(),
                      &startup.StartupInfo, &started))
    return lastWindowsStatus();
  process->reset(started.hProcess);
  UniqueHandle thread(started.hThread);
  if (attributes.inJobFromCreation) return Status();
  return joinAndResume(job->get(), started);
}

std::string timedOutText(std::chrono::milliseconds timeout) {
  std::ostringstream text;
  text << "timed out after " << timeout.count() / 1000.0 << " s";
  return text.str();
}

}  // namespace

Status ownExecutable(std::string* path) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(),
                                       static_cast<DWORD>(name.size()));
    if (n == 0) return lastWindowsStatus();
    // A name that fills the buffer was cut.
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  // Started by its extended name, the program is named so.
  if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    name = L"\\\\" + name.substr(8);
  else if (name.compare(0, 4, L"\\\\?\\") == 0)
    name.erase(0, 4);
  return absolutePath(narrow(name), path);
}

Status runSelfTest(const std::string& program, const std::string& variable,
                   std::chrono::milliseconds timeout, int* exitStatus,
                   std::string* out) {
  *exitStatus = -1;
  out->clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string absolute;
  Status status = absolutePath(program, &absolute);
  if (!status.ok()) return status;

  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, kSelfTestPipeBytes))
    return lastWindowsStatus();
  UniqueHandle reading(readEnd), writing(writeEnd);
  if (!SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0))
    return lastWindowsStatus();
  UniqueHandle job, process;
  status = startSelfTest(absolute, variable, writing.get(), &job, &process);
  if (!status.ok()) return status;
  SelfTestProcess child(std::move(job), std::move(process));
  writing.reset();  // its end comes when the child's copy closes

  bool piped = true;
  for (;;) {
    if (piped) piped = readAvailable(reading.get(), out);
    if (child.ended(exitStatus)) {
      if (piped) readAvailable(reading.get(), out);
      return Status();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *exitStatus = -1;
      return Status::failed(timedOutText(timeout));
    }
    WaitForSingleObject(child.handle(),
                        static_cast<DWORD>(std::min<std::int64_t>(
                            left.count(), kSelfTestPollMilliseconds)));
  }
}

Status replaceRunningProgram(const std::string& from, const std::string& to,
                             std::string* asideOut) {
  asideOut->clear();
  const std::string folder = folderOf(to);
  std::string aside;
  Status status;
  for (int attempt = 0; attempt < kAsideNameAttempts; ++attempt) {
    aside = folder + ownFileName(ownNameBits(), "old");
    status = keepAside(to, aside);
    if (status.kind() != Status::Kind::kExists) break;
  }
  if (!status.ok()) return status;
  // From here until the new program is in place, the old one works from
  // its aside name.
  *asideOut = aside;
  status = replaceFile(from, to);
  if (status.ok()) return status;
  if (replaceFile(aside, to).ok()) asideOut->clear();
  return status;
}

namespace {

// The UTF-8 text of a stream, written to a console as UTF-16 with
// WriteConsoleW, which shows every character whatever the console's code
// page (and whatever the C runtime would make of the bytes). Line feeds
// become CR LF, as in the C runtime's text mode.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  ~ConsoleBuffer() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    std::string text = pending_ + std::string(pbase(), pptr());
    setp(buffer_, buffer_ + sizeof buffer_);
    // A character cut at the end of the buffer waits for its other bytes.
    size_t complete = text.size();
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const unsigned char c =
          static_cast<unsigned char>(text[text.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte
      const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (length > back) complete = text.size() - back;
      break;
    }
    pending_ = text.substr(complete);
    text.resize(complete);
    std::wstring wide;
    for (wchar_t c : widen(text)) {
      if (c == L'\n') wide += L'\r';
      wide += c;
    }
    for (size_t at = 0; at < wide.size();) {
      DWORD written = 0;
      if (!WriteConsoleW(console_, wide.data() + at,
                         static_cast<DWORD>(wide.size() - at), &written,
                         nullptr) ||
          written == 0)
        return -1;
      at += written;
    }
    return 0;
  }

 private:
  HANDLE console_;
  char buffer_[4096];
  std::string pending_;
};

// The console behind a standard handle, or nullptr when it is a file, a
// pipe or nothing.
HANDLE consoleOf(DWORD standardHandle) {
  HANDLE handle = GetStdHandle(standardHandle);
  DWORD mode;
  return handle && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// Proxy settings name hosts as Windows matches them: "*" for all,
// "*.example.com", "10.*", "<local>" for names without a dot. libcurl's list
// names hosts and the domains they end in, and networks: the same where the
// two can say it, and left out where they cannot.
std::string curlBypassEntry(std::string entry) {
  if (entry == "<local>") return "localhost,127.0.0.1,::1";
  const size_t scheme = entry.find("://");
  if (scheme != std::string::npos) entry.erase(0, scheme + 3);
  if (entry == "*") return entry;
  if (entry.compare(0, 2, "*.") == 0) entry.erase(0, 2);
  if (entry.size() >= 2 && entry.compare(entry.size() - 2, 2, ".*") == 0) {
    // The leading octets of an IPv4 network: "192.168.*" is 192.168.0.0/16.
    std::string network = entry.substr(0, entry.size() - 2);
    int octets = 1;
    for (char c : network) {
      if (c == '.') ++octets;
      if (c != '.' && (c < '0' || c > '9')) return "";
    }
    if (octets > 3) return "";
    for (int i = octets; i < 4; ++i) network += ".0";
    return network + "/" + std::to_string(8 * octets);
  }
  return entry.find('*') == std::string::npos ? entry : "";
}

std::vector<std::string> splitList(const std::string& text,
                                   const char* separators) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(separators, at);
    if (end == std::string::npos) end = text.size();
    if (end > at) items.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

Utf8Console::Utf8Console() {
  // Output to a file or a pipe stays UTF-8 bytes.
  if (HANDLE console = consoleOf(STD_OUTPUT_HANDLE)) {
    std::cout.flush();
    out_ = std::make_unique<ConsoleBuffer>(console);
    outBefore_ = std::cout.rdbuf(out_.get());
  }
  if (HANDLE console = consoleOf(STD_ERROR_HANDLE)) {
    std::cerr.flush();
    err_ = std::make_unique<ConsoleBuffer>(console);
    errBefore_ = std::cerr.rdbuf(err_.get());
  }
}

Utf8Console::~Utf8Console() {
  if (out_) {
    std::cout.flush();
    std::cout.rdbuf(outBefore_);
  }
  if (err_) {
    std::cerr.flush();
    std::cerr.rdbuf(errBefore_);
  }
}

ProxySetting proxyFromWindowsSettings(const std::wstring& proxy,
                                      const std::wstring& bypass,
                                      const std::string& url) {
  const size_t colon = url.find("://");
  const std::string scheme =
      lowerCase(url.substr(0, colon == std::string::npos ? 0 : colon));
  // "host:port" for every scheme, or "scheme=host:port" entries.
  std::string forScheme, forAll, socks;
  for (const std::string& entry : splitList(narrow(proxy), "; \t\r\n")) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (forAll.empty()) forAll = entry;
      continue;
    }
    const std::string key = lowerCase(entry.substr(0, equals));
    const std::string address = entry.substr(equals + 1);
    if (address.empty()) continue;
    if (key == scheme && forScheme.empty()) forScheme = address;
    if (key == "socks" && socks.empty()) socks = "socks4://" + address;
  }
  ProxySetting setting;
  setting.proxy = !forScheme.empty() ? forScheme
                  : !forAll.empty()  ? forAll
                                     : socks;
  if (setting.proxy.empty()) return setting;
  for (const std::string& entry : splitList(narrow(bypass), ";, \t\r\n")) {
    const std::string host = curlBypassEntry(lowerCase(entry));
    if (host.empty()) continue;
    if (!setting.bypass.empty()) setting.bypass += ',';
    setting.bypass += host;
  }
  return setting;
}

ProxySetting systemProxy(const std::string& url) {
  // The settings as Internet Options shows them. An automatic configuration
  // script is not run: that would take a JavaScript engine.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return ProxySetting();
  const std::wstring proxy = config.lpszProxy ? config.lpszProxy : L"";
  const std::wstring bypass =
      config.lpszProxyBypass ? config.lpszProxyBypass : L"";
  for (wchar_t* text :
       {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
    if (text) GlobalFree(text);
  return proxyFromWindowsSettings(proxy, bypass, url);
}

std::string lastErrorText() { return std::strerror(errno); }

}  // namespace launcher
