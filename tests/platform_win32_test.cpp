// The Windows side of the platform layer, run under Wine here.
#include "platform_win32.h"

#include <gtest/gtest.h>
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "extract.h"
#include "platform.h"
#include "support_common.h"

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

class WindowsPlatformTest : public testing::Test {
 protected:
  std::string at(const std::string& name) const {
    return narrow((dir / widen(name)).wstring());
  }
  testing_support::ScopedTempDir temp;
  const fs::path dir = fs::u8path(temp.path());
};

TEST_F(WindowsPlatformTest, CreateDirectory) {
  std::string err;
  EXPECT_TRUE(createDirectory(at("Tarvon client"), &err)) << err;
  EXPECT_TRUE(createDirectory(at("Tarvon client"), &err))
      << err;  // already there
  EXPECT_TRUE(createDirectory(at("TARVON CLIENT"), &err))
      << err;  // names ignore case
  EXPECT_TRUE(createDirectory(at("Tarvon client/sub"), &err)) << err;
  EXPECT_TRUE(fs::is_directory(dir / L"Tarvon client" / L"sub"));

  EXPECT_FALSE(createDirectory(at("missing/child"), &err));
  EXPECT_FALSE(err.empty());
  std::ofstream(dir / L"file") << "x";
  err.clear();
  EXPECT_FALSE(createDirectory(at("file"), &err));
  EXPECT_FALSE(err.empty());
}

// Names that differ only in case name one place: the file system's spelling
// wins where there is one.
TEST_F(WindowsPlatformTest, AbsolutePathsIgnoreCase) {
  fs::create_directories(dir / L"Client" / L"Data");
  std::string expected, err;
  ASSERT_TRUE(absolutePath(at("Client/Data"), &expected, &err)) << err;
  EXPECT_EQ(expected.substr(expected.size() - 12), "/Client/Data");
  EXPECT_EQ(expected.find('\\'), std::string::npos);
  for (const char* name : {"CLIENT/data", "client\\DATA\\", "Client/Data/."}) {
    SCOPED_TRACE(name);
    std::string absolute;
    ASSERT_TRUE(absolutePath(at(name), &absolute, &err)) << err;
    EXPECT_EQ(absolute, expected);
  }
  std::string lower = at("client/data/New");
  lower[0] = static_cast<char>(tolower(lower[0]));  // the drive letter
  std::string absolute;
  ASSERT_TRUE(absolutePath(lower, &absolute, &err)) << err;
  EXPECT_EQ(absolute, expected + "/New");
}

TEST_F(WindowsPlatformTest, NamesBeyondAsciiSurvive) {
  const std::string folder = "\xC3\xBCn\xC3\xAF";         // "ünï"
  const std::string file = folder + "/\xE2\x82\xAC.txt";  // "€.txt"
  std::string err;
  ASSERT_TRUE(createDirectory(at(folder), &err)) << err;
  FILE* out = openFile(at(file), "wb", &err);
  ASSERT_NE(out, nullptr) << err;
  fputs("euro", out);
  fclose(out);
  EXPECT_TRUE(fs::exists(dir / L"\u00fcn\u00ef" / L"\u20ac.txt"));
}

TEST_F(WindowsPlatformTest, NewFileIsForThisProcessAlone) {
  const std::string path = at("client.zip.tmp");
  bool exists = true;
  std::string err;
  FILE* file = createNewFile(path, &exists, &err);
  ASSERT_NE(file, nullptr) << err;
  EXPECT_FALSE(exists);

  HANDLE other =
      CreateFileW(widen(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  EXPECT_EQ(createNewFile(path, &exists, &err), nullptr);
  EXPECT_TRUE(exists);

  ASSERT_TRUE(syncFile(file, &err)) << err;
  fclose(file);
  other = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                      nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);  // closed: open to all again
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
}

TEST_F(WindowsPlatformTest, ReplaceFileOverAnExistingOne) {
  std::ofstream(dir / L"new") << "new";
  std::ofstream(dir / L"target") << "old";
  std::string err;
  ASSERT_TRUE(replaceFile(at("new"), at("target"), &err)) << err;
  EXPECT_FALSE(fs::exists(dir / L"new"));
  std::string content;
  std::ifstream(dir / L"target") >> content;
  EXPECT_EQ(content, "new");
  EXPECT_TRUE(removeFile(at("target"), &err)) << err;
  EXPECT_TRUE(removeFile(at("target"), &err)) << err;  // gone already: fine
  EXPECT_FALSE(replaceFile(at("new"), at("target"), &err));
  EXPECT_FALSE(err.empty());
}

TEST_F(WindowsPlatformTest, StartsTheClientWithItsArgumentsInItsFolder) {
  const fs::path clientDir = dir / L"Tarvon client";
  fs::create_directories(clientDir);
  fs::copy_file(SAMPLE_CLIENT_PATH, clientDir / L"client.exe");
  const fs::path record = dir / L"client-run";
  SetEnvironmentVariableW(L"SAMPLE_CLIENT_RECORD", record.wstring().c_str());

  std::string err;
  ASSERT_TRUE(startDetached(narrow((clientDir / L"client.exe").wstring()),
                            kHostileArguments, narrow(clientDir.wstring()),
                            &err))
      << err;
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

  EXPECT_FALSE(startDetached(at("Tarvon client/missing.exe"), {},
                             narrow(clientDir.wstring()), &err));
  EXPECT_FALSE(err.empty());
}

// A running client holds its files open: replacing one fails, but one
// that already holds the new bytes is left alone and the update goes on.
TEST_F(WindowsPlatformTest, FileHeldOpenStopsAnUpdateOnlyWhenItChanged) {
  const std::string archive = at("client.zip");
  auto writeArchive = [&archive](const std::string& data) {
    writeZip(archive, {{"top/client.dll", data}});
  };
  const std::string clientDir = at("Tarvon client");
  std::ostringstream out;
  writeArchive("version one");
  ASSERT_TRUE(extractArchive(archive, clientDir, out)) << out.str();

  // Shared for reading only, as a program that runs it would.
  HANDLE held = CreateFileW((dir / L"Tarvon client" / L"client.dll").c_str(),
                            GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  out.str("");
  EXPECT_TRUE(extractArchive(archive, clientDir, out)) << out.str();

  writeArchive("version two");
  out.str("");
  EXPECT_FALSE(extractArchive(archive, clientDir, out));
  const std::string failure =
      "Failed to write file " + clientDir + "/client.dll: ";
  EXPECT_NE(out.str().find(failure), std::string::npos) << out.str();
  CloseHandle(held);
  out.str("");
  EXPECT_TRUE(extractArchive(archive, clientDir, out)) << out.str();
  EXPECT_EQ(readFile(at("Tarvon client/client.dll")), "version two");
}

}  // namespace
}  // namespace launcher
