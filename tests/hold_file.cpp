// A stand-in for a virus scanner: opens the file it is given without
// sharing, as a scanner does for a moment after a file is written, says so
// once it holds the file, holds it for the milliseconds it is given, and
// lets go. Windows only.
//   hold_file <path> <milliseconds> <event name>
//     sets the named event once it holds the file;
//   hold_file <path> <milliseconds> --ready <file> [--after <other file>]
//     creates <file> once it holds the file, and lets go early once <file>
//     is gone; with --after, takes the file only once <other file> is
//     there: for a test that runs it from outside Windows (under Wine).
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

// How often the files of --ready and --after are looked for.
constexpr DWORD kPollMilliseconds = 10;
// How long --after waits for its file.
constexpr DWORD kAfterMilliseconds = 60000;

bool exists(const wchar_t* path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || (argc != 4 && argc != 5 && argc != 7)) return 2;
  const bool readyFile = argc >= 5;
  if (readyFile && std::wstring(argv[3]) != L"--ready") return 2;
  if (argc == 7 && std::wstring(argv[5]) != L"--after") return 2;
  HANDLE ready = nullptr;
  if (!readyFile) {
    ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (ready == nullptr) return 3;
  }
  if (argc == 7) {
    const DWORD start = GetTickCount();
    while (!exists(argv[6])) {
      if (GetTickCount() - start >= kAfterMilliseconds) return 5;
      Sleep(kPollMilliseconds);
    }
  }
  // Whoever else has the file open for a moment (the writer closing it)
  // is waited out, as a scanner waits for it.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 2000 && file == INVALID_HANDLE_VALUE; ++i) {
    file = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_SHARING_VIOLATION) return 1;
      Sleep(5);
    }
  }
  if (file == INVALID_HANDLE_VALUE) return 1;
  const DWORD hold = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  if (readyFile) {
    HANDLE made = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) return 4;
    CloseHandle(made);
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < hold && exists(argv[4]))
      Sleep(kPollMilliseconds);
  } else {
    SetEvent(ready);
    Sleep(hold);
    CloseHandle(ready);
  }
  CloseHandle(file);
  LocalFree(argv);
  return 0;
}
