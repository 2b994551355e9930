// The Windows side of the platform layer, run under Wine here.
#include "platform_win32.h"

#include <gtest/gtest.h>
// curl.h brings winsock2.h, which must come before windows.h; windows.h
// before the other Windows headers, which build on it.
#include <curl/curl.h>
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "extract.h"
#include "files.h"
#include "platform.h"
#include "support_common.h"
#include "unpack.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeZip;

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> parts(argv, argv + count);
  LocalFree(argv);
  return parts;
}

const std::vector<std::string> kHostileArguments = {
    "plain",
    "two words",
    "",
    "\"",
    "\"quoted\"",
    "a\\\"b",
    "back\\",
    "back\\\\",
    "\\\\server\\share\\",
    "tab\there",
    "new\nline",
    "& | ^ % ( ) < > !",
    "%PATH%",
    "trailing blank ",
    "\"\"",
    "\xC3\xBCnic\xC3\xB6"
    "de \xE2\x82\xAC \xF0\x9F\x8E\xAE"};

TEST(WindowsCommandLineTest, SplitsBackIntoTheSameArguments) {
  const std::wstring program = L"C:\\Program Files\\Tarvon client\\client.exe";
  for (const std::string& arg : kHostileArguments) {
    SCOPED_TRACE(arg);
    std::vector<std::wstring> args = {widen(arg), L"next"};
    std::vector<std::wstring> expected = {program, widen(arg), L"next"};
    EXPECT_EQ(splitCommandLine(windowsCommandLine(program, args)), expected);
  }
}

// Every file call is given the absolute \\?\ form, which passes MAX_PATH.
TEST(WindowsLongPathTest, FileCallsGetTheExtendedForm) {
  const std::wstring deep(300, L'd');
  std::wstring cwd(GetCurrentDirectoryW(0, nullptr), L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  if (cwd.back() == L'\\') cwd.pop_back();
  const struct Case {
    std::string path;
    std::wstring expected;
  } cases[] = {
      {"C:/Games/Tarvon client/client.exe",
       L"\\\\?\\C:\\Games\\Tarvon client\\client.exe"},
      {"C:\\Games\\.\\old\\..\\data\\x.pak", L"\\\\?\\C:\\Games\\data\\x.pak"},
      {"C:/Games/data/../../..", L"\\\\?\\C:\\"},
      {"C:/" + narrow(deep) + "/x", L"\\\\?\\C:\\" + deep + L"\\x"},
      {"\\\\server\\share\\Games\\client.exe",
       L"\\\\?\\UNC\\server\\share\\Games\\client.exe"},
      {"//server/share/Games/../client.exe",
       L"\\\\?\\UNC\\server\\share\\client.exe"},
      {"\\\\?\\C:\\kept\\..\\as it is", L"\\\\?\\C:\\kept\\..\\as it is"},
      {"Tarvon client/data", L"\\\\?\\" + cwd + L"\\Tarvon client\\data"},
      {"\xC3\xBCn\xC3\xAF/../\xE2\x82\xAC", L"\\\\?\\" + cwd + L"\\\u20ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(narrow(longPath(c.path)), narrow(c.expected));
  }
}

// The proxy settings as WinHTTP hands them over, for libcurl.
TEST(WindowsProxyTest, ReadsTheFormsOfTheProxySettings) {
  const struct Case {
    std::wstring proxy, bypass;
    std::string url, expectedProxy, expectedBypass;
  } cases[] = {
      {L"proxy.corp:8080", L"", "http://u.example/", "proxy.corp:8080", ""},
      {L"proxy.corp:8080", L"", "https://u.example/", "proxy.corp:8080", ""},
      {L"http=web:80;https=secure:443", L"", "http://u/", "web:80", ""},
      {L"http=web:80;https=secure:443", L"", "HTTPS://u/", "secure:443", ""},
      {L"HTTP=web:80  https=secure:443;", L"", "https://u/", "secure:443", ""},
      {L"ftp=files:21;socks=sock:1080", L"", "https://u/", "socks4://sock:1080",
       ""},
      {L"ftp=files:21", L"", "http://u/", "", ""},
      {L"https=secure:443", L"<local>", "http://u/", "", ""},
      {L"http://web:3128", L"", "http://u/", "http://web:3128", ""},
      {L"", L"<local>", "http://u/", "", ""},
      {L"p:1", L"<local>;*.corp.example;10.*;192.168.1.*;Intranet;*mid*",
       "http://u/", "p:1",
       "localhost,127.0.0.1,::1,corp.example,10.0.0.0/8,192.168.1.0/24,"
       "intranet"},
      {L"p:1", L"*", "http://u/", "p:1", "*"},
      {L"p:1", L"a.example, http://b.example ;\t", "http://u/", "p:1",
       "a.example,b.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.proxy) + " | " + narrow(c.bypass) + " | " + c.url);
    const ProxySetting setting =
        proxyFromWindowsSettings(c.proxy, c.bypass, c.url);
    EXPECT_EQ(setting.proxy, c.expectedProxy);
    EXPECT_EQ(setting.bypass, c.expectedBypass);
  }
}

// The libcurl built in (scripts/build-windows-deps.sh): Schannel for https,
// and nghttp2, without which the ranges of a partial update cannot travel
// as HTTP/2 streams on one connection.
TEST(WindowsLibcurlTest, SpeaksHttp2OverSchannel) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  SCOPED_TRACE(info->version);
  EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0);
  ASSERT_NE(info->nghttp2_version, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos)
      << info->ssl_version;
}

class WindowsPlatformTest : public testing::Test {
 protected:
  std::string at(const std::string& name) const {
    return narrow((dir / widen(name)).wstring());
  }
  testing_support::ScopedTempDir temp;
  const fs::path dir = fs::u8path(temp.path());
};

TEST_F(WindowsPlatformTest, CreateDirectory) {
  for (const char* name :
       {"Tarvon client", "Tarvon client" /* there */,
        "TARVON CLIENT" /* names ignore case */, "Tarvon client/sub"}) {
    Status status = createDirectory(at(name));
    EXPECT_TRUE(status.ok()) << name << ": " << status.text();
  }
  EXPECT_TRUE(fs::is_directory(dir / L"Tarvon client" / L"sub"));

  Status status = createDirectory(at("missing/child"));
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.text().empty());
  std::ofstream(dir / L"file") << "x";
  status = createDirectory(at("file"));
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.text().empty());
}

// Names that differ only in case name one place: the file system's spelling
// wins where there is one.
TEST_F(WindowsPlatformTest, AbsolutePathsIgnoreCase) {
  fs::create_directories(dir / L"Client" / L"Data");
  std::string expected;
  Status status = absolutePath(at("Client/Data"), &expected);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(expected.substr(expected.size() - 12), "/Client/Data");
  EXPECT_EQ(expected.find('\\'), std::string::npos);
  for (const char* name : {"CLIENT/data", "client\\DATA\\", "Client/Data/."}) {
    SCOPED_TRACE(name);
    std::string absolute;
    status = absolutePath(at(name), &absolute);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(absolute, expected);
  }
  std::string lower = at("client/data/New");
  lower[0] = static_cast<char>(tolower(lower[0]));  // the drive letter
  std::string absolute;
  status = absolutePath(lower, &absolute);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(absolute, expected + "/New");
}

TEST_F(WindowsPlatformTest, NamesBeyondAsciiSurvive) {
  const std::string folder = "\xC3\xBCn\xC3\xAF";         // "ünï"
  const std::string file = folder + "/\xE2\x82\xAC.txt";  // "€.txt"
  Status status = createDirectory(at(folder));
  ASSERT_TRUE(status.ok()) << status.text();
  FileHandle out;
  status = openFile(at(file), "wb", &out);
  ASSERT_TRUE(status.ok()) << status.text();
  fputs("euro", out.get());
  out.reset();
  EXPECT_TRUE(fs::exists(dir / L"\u00fcn\u00ef" / L"\u20ac.txt"));
}

TEST_F(WindowsPlatformTest, NewFileIsForThisProcessAlone) {
  const std::string path = at("client.zip.tmp");
  FileHandle file;
  Status status = createNewFile(path, 0666, &file);
  ASSERT_TRUE(status.ok()) << status.text();

  HANDLE other =
      CreateFileW(widen(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  FileHandle second;
  EXPECT_EQ(createNewFile(path, 0666, &second).kind(), Status::Kind::kExists);
  // Held without sharing, as another program may hold a file of the client.
  FileHandle reader;
  EXPECT_EQ(openFile(path, "rb", &reader).kind(), Status::Kind::kBusy);

  status = syncFile(file.get());
  ASSERT_TRUE(status.ok()) << status.text();
  file.reset();
  other = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                      nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);  // closed: open to all again
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
}

TEST_F(WindowsPlatformTest, ReplaceFileOverAnExistingOne) {
  std::ofstream(dir / L"new") << "new";
  std::ofstream(dir / L"target") << "old";
  ASSERT_TRUE(replaceFile(at("new"), at("target")).ok());
  EXPECT_FALSE(fs::exists(dir / L"new"));
  std::string content;
  std::ifstream(dir / L"target") >> content;
  EXPECT_EQ(content, "new");
  EXPECT_TRUE(syncFiles({at("target")}).ok());
  EXPECT_TRUE(removeFile(at("target")).ok());
  EXPECT_TRUE(removeFile(at("target")).ok());  // gone already: fine
  Status status = replaceFile(at("new"), at("target"));
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.text().empty());
  EXPECT_FALSE(syncFiles({at("target")}).ok());
}

TEST_F(WindowsPlatformTest, StartsTheClientWithItsArgumentsInItsFolder) {
  const fs::path clientDir = dir / L"Tarvon client";
  fs::create_directories(clientDir);
  fs::copy_file(SAMPLE_CLIENT_PATH, clientDir / L"client.exe");
  const fs::path record = dir / L"client-run";
  SetEnvironmentVariableW(L"SAMPLE_CLIENT_RECORD", record.wstring().c_str());

  Status status = startDetached(narrow((clientDir / L"client.exe").wstring()),
                                kHostileArguments, narrow(clientDir.wstring()));
  ASSERT_TRUE(status.ok()) << status.text();
  for (int i = 0; i < 1000 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SetEnvironmentVariableW(L"SAMPLE_CLIENT_RECORD", nullptr);
  ASSERT_TRUE(fs::exists(record)) << "the client did not run";
  std::vector<std::string> fields =
      testing_support::nulFields(readFile(narrow(record.wstring())));
  std::vector<std::string> expected = {narrow(clientDir.wstring())};
  expected.insert(expected.end(), kHostileArguments.begin(),
                  kHostileArguments.end());
  EXPECT_EQ(fields, expected);

  status = startDetached(at("Tarvon client/missing.exe"), {},
                         narrow(clientDir.wstring()));
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.text().empty());
}

// A running client holds its files open: replacing one fails, but one
// that already holds the new bytes is left alone and the update goes on.
TEST_F(WindowsPlatformTest, FileHeldOpenStopsAnUpdateOnlyWhenItChanged) {
  const std::string archive = at("client.zip");
  auto writeArchive = [&archive](const std::string& data) {
    writeZip(archive,
             {{"top/client.dll", data}, {"top/client.exe", "program"}});
  };
  const std::string clientDir = at("Tarvon client");
  std::ostringstream out;
  writeArchive("version one");
  ASSERT_TRUE(testing_support::unpack(archive, clientDir, out)) << out.str();

  // Shared for reading only, as a program that runs it would.
  HANDLE held = CreateFileW((dir / L"Tarvon client" / L"client.dll").c_str(),
                            GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  out.str("");
  EXPECT_TRUE(testing_support::unpack(archive, clientDir, out)) << out.str();

  writeArchive("version two");
  out.str("");
  EXPECT_FALSE(testing_support::unpack(archive, clientDir, out));
  const std::string failure =
      "Failed to write file " + clientDir + "/client.dll: ";
  EXPECT_NE(out.str().find(failure), std::string::npos) << out.str();
  CloseHandle(held);
  out.str("");
  EXPECT_TRUE(testing_support::unpack(archive, clientDir, out)) << out.str();
  EXPECT_EQ(readFile(at("Tarvon client/client.dll")), "version two");
}

// Held open without any sharing, a file cannot even be read: when the
// installed release's archive records it as the new one has it, it counts
// as unchanged; when it changed, the update is undone whole, and the next
// one after the file is let go completes.
TEST_F(WindowsPlatformTest, FileHeldWithoutSharingIsJudgedByTheKeptArchive) {
  const std::string kept = at("client.zip"), next = at("next.zip");
  const std::string clientDir = at("Tarvon client");
  std::ostringstream out;
  writeZip(kept, {{"top/a.txt", "a one"},
                  {"top/held.dll", "held one"},
                  {"top/client.exe", "program"}});
  ASSERT_TRUE(testing_support::unpack(kept, clientDir, out)) << out.str();
  HANDLE held =
      CreateFileW((dir / L"Tarvon client" / L"held.dll").c_str(), GENERIC_READ,
                  0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  writeZip(next, {{"top/a.txt", "a two"},
                  {"top/held.dll", "held one"},
                  {"top/client.exe", "program"}});
  out.str("");
  EXPECT_TRUE(testing_support::unpack(next, clientDir, out, kept)) << out.str();
  EXPECT_EQ(readFile(at("Tarvon client/a.txt")), "a two");

  writeZip(kept, {{"top/a.txt", "a two"},
                  {"top/held.dll", "held one"},
                  {"top/client.exe", "program"}});
  writeZip(next, {{"top/a.txt", "a three"},
                  {"top/held.dll", "held two"},
                  {"top/client.exe", "program"}});
  out.str("");
  EXPECT_FALSE(testing_support::unpack(next, clientDir, out, kept));
  EXPECT_NE(out.str().find("Failed to write file " + clientDir + "/held.dll: "),
            std::string::npos)
      << out.str();
  EXPECT_EQ(readFile(at("Tarvon client/a.txt")), "a two");
  EXPECT_EQ(testing_support::listDir(clientDir),
            (std::vector<std::string>{"a.txt", "client.exe", "held.dll"}));
  CloseHandle(held);
  out.str("");
  EXPECT_TRUE(testing_support::unpack(next, clientDir, out, kept)) << out.str();
  EXPECT_EQ(readFile(at("Tarvon client/a.txt")), "a three");
  EXPECT_EQ(readFile(at("Tarvon client/held.dll")), "held two");
}

// Starts hold_file on `path` for `milliseconds` and returns its process
// once it holds the file: hold_file sets an event of ours then, so nothing
// here opens the file while it tries to take it.
HANDLE holdFile(const std::wstring& path, int milliseconds) {
  static int started = 0;
  const std::wstring eventName = L"Local\\launcher-hold-file-" +
                                 std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(++started);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  if (ready == nullptr) {
    ADD_FAILURE() << "cannot create the event: " << GetLastError();
    return nullptr;
  }
  const std::wstring program = fs::absolute(fs::u8path(HOLD_FILE_PATH));
  std::wstring line = windowsCommandLine(
      program, {path, std::to_wstring(milliseconds), eventName});
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot start hold_file: " << GetLastError();
    CloseHandle(ready);
    return nullptr;
  }
  CloseHandle(process.hThread);
  // A process can take seconds to start under Wine on a loaded machine.
  HANDLE either[] = {ready, process.hProcess};
  const DWORD woke = WaitForMultipleObjects(2, either, FALSE, 60000);
  if (woke != WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    ADD_FAILURE() << "hold_file did not take the file (wait " << woke
                  << ", exit code " << code << ")";
  }
  CloseHandle(ready);
  return process.hProcess;
}

// A scanner that holds a new program for a moment does not stop an update;
// one that holds it for long stops it within about 2 s, undone whole, as
// any file held open does.
TEST_F(WindowsPlatformTest, UpdateWaitsAMomentForAVirusScanner) {
  const std::string archive = at("client.zip");
  const std::string clientDir = at("Tarvon client");
  const std::wstring program = widen(at("Tarvon client/client.exe"));
  std::ostringstream out;
  writeZip(archive, {{"top/client.exe", "version one"}});
  ASSERT_TRUE(testing_support::unpack(archive, clientDir, out)) << out.str();

  writeZip(archive, {{"top/client.exe", "version two"}});
  HANDLE scanner = holdFile(program, 300);
  out.str("");
  EXPECT_TRUE(testing_support::unpack(archive, clientDir, out)) << out.str();
  EXPECT_EQ(readFile(at("Tarvon client/client.exe")), "version two");
  WaitForSingleObject(scanner, INFINITE);
  CloseHandle(scanner);

  writeZip(archive, {{"top/client.exe", "version three"}});
  scanner = holdFile(program, 10000);
  out.str("");
  EXPECT_FALSE(testing_support::unpack(archive, clientDir, out));
  EXPECT_NE(out.str().find("Tarvon client/client.exe: "), std::string::npos)
      << out.str();
  // Given up while the scanner still held it, not after.
  EXPECT_EQ(WaitForSingleObject(scanner, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(scanner, 0);
  WaitForSingleObject(scanner, INFINITE);
  CloseHandle(scanner);
  EXPECT_EQ(readFile(at("Tarvon client/client.exe")), "version two");
  EXPECT_EQ(testing_support::listDir(clientDir),
            std::vector<std::string>{"client.exe"});
}

// A self-test's variable replaces one of this process whose name differs
// only in case: Windows takes them for one, and the program would see
// either.
TEST_F(WindowsPlatformTest, SelfTestVariableIgnoresCase) {
  ASSERT_EQ(_putenv_s("selftest_helper_print", "0"), 0);
  int exitStatus = -1;
  std::string out;
  Status status = runSelfTest(SELFTEST_HELPER_PATH, "SELFTEST_HELPER_PRINT",
                              std::chrono::seconds(20), &exitStatus, &out);
  _putenv_s("selftest_helper_print", "");
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(exitStatus, 0);
  EXPECT_EQ(out.compare(0, 10, "variable=1"), 0) << out;
}

// Each move of a program swap waits a moment for a scanner; when the new
// program stays held, the old one is put back.
TEST_F(WindowsPlatformTest, ProgramSwapWaitsForAVirusScanner) {
  const std::string program = at("Launcher.exe");
  const std::string fresh = at("~launcher-0123456789abcdef.new");
  std::ofstream(fs::u8path(program), std::ios::binary) << "old launcher";
  std::ofstream(fs::u8path(fresh), std::ios::binary) << "new launcher";
  HANDLE scanner = holdFile(widen(program), 300);
  std::string aside;
  Status status = replaceRunningProgram(fresh, program, &aside);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(readFile(program), "new launcher");
  EXPECT_EQ(readFile(aside), "old launcher");
  WaitForSingleObject(scanner, INFINITE);
  CloseHandle(scanner);

  std::ofstream(fs::u8path(fresh), std::ios::binary) << "newer launcher";
  scanner = holdFile(widen(fresh), 10000);
  std::string secondAside = "left over";
  status = replaceRunningProgram(fresh, program, &secondAside);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.kind(), Status::Kind::kBusy);
  TerminateProcess(scanner, 0);
  WaitForSingleObject(scanner, INFINITE);
  CloseHandle(scanner);
  EXPECT_EQ(secondAside, "");
  EXPECT_EQ(readFile(program), "new launcher");
  EXPECT_EQ(readFile(fresh), "newer launcher");
  removeAsideLaunchers(at(""));
  EXPECT_EQ(testing_support::listDir(narrow(dir.wstring())),
            std::vector<std::string>{"Launcher.exe"});
}

// A program that a scanner holds for longer than the retries last fails
// every call on it as busy (Status::Kind::kBusy), and so does removing one
// that runs (access denied): both pass, and a launcher's update tries again
// at its next start.
TEST_F(WindowsPlatformTest, ProgramHeldForLongFailsAsBusy) {
  const std::string program = at("held.exe"), running = at("running.exe");
  const std::string fresh = at("~launcher-0123456789abcdef.new");
  fs::copy_file(fs::u8path(SELFTEST_HELPER_PATH), fs::u8path(program));
  fs::copy_file(fs::u8path(SELFTEST_HELPER_PATH), fs::u8path(running));
  std::ofstream(fs::u8path(fresh), std::ios::binary) << "new launcher";
  int runningStatus = -1;
  std::string runningOut;
  std::thread runs([&] {
    (void)runSelfTest(running, "SELFTEST_HELPER_WAIT", std::chrono::seconds(60),
                      &runningStatus, &runningOut);
  });
  for (int i = 0; i < 6000 && !fs::exists(dir / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Status runningRemoved = removeFile(running);
  std::ofstream(dir / "go") << "x";
  runs.join();

  HANDLE scanner = holdFile(widen(program), 10000);
  std::string aside = "left over";
  Status swapped = replaceRunningProgram(fresh, program, &aside);
  Status removed = removeFile(program);
  int exitStatus = 0;
  std::string out;
  Status ran = runSelfTest(program, "SELFTEST_HELPER_PRINT",
                           std::chrono::seconds(20), &exitStatus, &out);
  // Given up while the scanner still held it, not after.
  EXPECT_EQ(WaitForSingleObject(scanner, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(scanner, 0);
  WaitForSingleObject(scanner, INFINITE);
  CloseHandle(scanner);
  const struct Case {
    const char* call;
    const Status& status;
  } cases[] = {{"removeFile of a running program", runningRemoved},
               {"replaceRunningProgram", swapped},
               {"removeFile", removed},
               {"runSelfTest", ran}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.status.kind(), Status::Kind::kBusy) << c.status.text();
  }
  EXPECT_EQ(aside, "");
  EXPECT_EQ(exitStatus, -1);
  EXPECT_EQ(readFile(fresh), "new launcher");
  EXPECT_TRUE(readFile(program) == readFile(SELFTEST_HELPER_PATH));
}

}  // namespace
}  // namespace launcher
