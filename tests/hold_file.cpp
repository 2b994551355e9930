// A stand-in for a virus scanner: opens the file it is given without
// sharing, as a scanner does for a moment after a file is written, sets the
// named event it is given once it holds the file, holds it for the
// milliseconds it is given, and lets go. Windows only.
//   hold_file <path> <milliseconds> <event name>
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4) return 2;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  if (ready == nullptr) return 3;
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
  SetEvent(ready);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  CloseHandle(ready);
  LocalFree(argv);
  return 0;
}
