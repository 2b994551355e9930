// A program for the platform layer's runSelfTest to run. It takes no
// arguments, as a self-test gets none: what it does is chosen by which of
// these environment variables is "1" (runSelfTest sets the one it is
// given so).
//   SELFTEST_HELPER_PRINT  prints "variable=1 stdin=<bytes on
//                          standard input> cwd=<working folder>" and a line
//                          on standard error, exits 0
//   SELFTEST_HELPER_EXIT3  prints "failing", exits 3
//   SELFTEST_HELPER_ABORT  ends by abort()
//   SELFTEST_HELPER_FLOOD  prints 1 MB, exits 0
//   SELFTEST_HELPER_SLEEP  prints "pid <its process id>", sleeps 30 s
//   SELFTEST_HELPER_WAIT   creates "started" in its folder, holding its
//                          process id, waits up to 20 s for "go" to appear
//                          there, prints SELFTEST_HELPER_LINE when that is
//                          set and else the platform layer's ownExecutable,
//                          exits 0
//   SELFTEST_HELPER_NEST   creates "nesting" in its folder, holding its
//                          process id, runs itself through runSelfTest with
//                          SELFTEST_HELPER_WAIT, as a launcher runs a new
//                          one, and exits with its exit status
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform.h"

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

}  // namespace

int main() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (set("SELFTEST_HELPER_PRINT")) {
    const std::string input(std::istreambuf_iterator<char>(std::cin), {});
    std::cerr << "this goes nowhere" << std::endl;
    std::cout << "variable=1 stdin=" << input.size()
              << " cwd=" << std::filesystem::current_path().u8string()
              << std::endl;
    return 0;
  }
  if (set("SELFTEST_HELPER_WAIT")) {
    // Renamed into place, so that "started" holds its id once it is there.
    std::ofstream("started.part") << getpid();
    std::filesystem::rename("started.part", "started");
    for (int i = 0; i < 2000 && !std::filesystem::exists("go"); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    if (const char* line = std::getenv("SELFTEST_HELPER_LINE")) {
      std::cout << line << std::endl;
      return 0;
    }
    std::string own;
    const launcher::Status status = launcher::ownExecutable(&own);
    std::cout << (status.ok() ? own : status.text()) << std::endl;
    return 0;
  }
  if (const char* line = std::getenv("SELFTEST_HELPER_LINE")) {
    std::cout << line << std::endl;
    return 0;
  }
  if (set("SELFTEST_HELPER_EXIT3")) {
    std::cout << "failing" << std::endl;
    return 3;
  }
  if (set("SELFTEST_HELPER_ABORT")) std::abort();
  if (set("SELFTEST_HELPER_FLOOD")) {
    const std::string block(1024, 'x');
    for (int i = 0; i < 1024; ++i) std::cout << block;
    std::cout.flush();
    return 0;
  }
  if (set("SELFTEST_HELPER_SLEEP")) {
    std::cout << "pid " << getpid() << std::endl;
    std::this_thread::sleep_for(seconds(30));
    return 0;
  }
  if (set("SELFTEST_HELPER_NEST")) {
    std::ofstream("nesting.part") << getpid();
    std::filesystem::rename("nesting.part", "nesting");
    std::string own, out;
    int exitStatus = 2;
    launcher::Status status = launcher::ownExecutable(&own);
    if (status.ok())
      status = launcher::runSelfTest(own, "SELFTEST_HELPER_WAIT", seconds(60),
                                     &exitStatus, &out);
    std::cout << (status.ok() ? out : status.text() + "\n");
    return status.ok() ? exitStatus : 2;
  }
  return 2;
}
