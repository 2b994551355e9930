// A stand-in for the real client, packed into the tests' archives and the
// demo's as "client.exe". Started with SAMPLE_CLIENT_RECORD set, it writes its
// working folder and its arguments, as UTF-8 and each ended by a NUL byte, to
// that file (whole, through a rename) and prints nothing; otherwise it says on
// the console where it runs and what it was given. With SAMPLE_CLIENT_LINGER
// set to a number of milliseconds it then stays that long, and writes the
// record again with ".done" added to its name as it ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <shellapi.h>

namespace {

std::string narrow(const wchar_t* wide) {
  int n =
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(n > 0 ? n - 1 : 0, '\0');
  if (n > 1)
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::wstring widen(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), n);
  return wide;
}

// The arguments as the client's own C runtime would split them, in full.
std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; argv && i < count; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

std::string workingFolder() {
  wchar_t dir[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, dir);
  return n ? narrow(dir) : "";
}

std::string environment(const char* name) {
  wchar_t value[32768];
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), value, 32768);
  return n ? narrow(value) : "";
}

FILE* create(const std::string& path) {
  return _wfopen(widen(path).c_str(), L"wb");
}
bool moveOver(const std::string& from, const std::string& to) {
  return MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
  const std::vector<std::string> args = arguments();
#else
#include <unistd.h>

#include <climits>

namespace {

std::string workingFolder() {
  char dir[PATH_MAX];
  return getcwd(dir, sizeof dir) ? dir : "";
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

FILE* create(const std::string& path) { return std::fopen(path.c_str(), "wb"); }
bool moveOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
#endif
  const std::string cwd = workingFolder();
  const std::string record = environment("SAMPLE_CLIENT_RECORD");
  if (record.empty()) {
    std::printf("Sample client running in %s with %zu argument(s)\n",
                cwd.c_str(), args.size());
    for (const std::string& arg : args) std::printf("  [%s]\n", arg.c_str());
    return 0;
  }
  std::string bytes = cwd + '\0';
  for (const std::string& arg : args) bytes += arg + '\0';
  auto writeRecord = [&bytes](const std::string& path) {
    const std::string temp = path + ".part";
    FILE* file = create(temp);
    if (!file) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = std::fclose(file) == 0 && ok;
    return ok && moveOver(temp, path);
  };
  if (!writeRecord(record)) return 2;
  const std::string linger = environment("SAMPLE_CLIENT_LINGER");
  if (linger.empty()) return 0;
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::strtol(linger.c_str(), nullptr, 10)));
  return writeRecord(record + ".done") ? 0 : 2;
}
