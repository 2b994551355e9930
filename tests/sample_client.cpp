// A stand-in for the real client, packed into the tests' archives and the
// demo's as "client.exe". Started with SAMPLE_CLIENT_RECORD set, it writes its
// working folder and its arguments, each ended by a NUL byte, to that file
// (whole, through a rename) and prints nothing; otherwise it says on the
// console where it runs and what it was given.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  const std::string cwd = std::filesystem::current_path().string();
  const char* record = std::getenv("SAMPLE_CLIENT_RECORD");
  if (!record || !*record) {
    std::printf("Sample client running in %s with %d argument(s)\n",
                cwd.c_str(), argc - 1);
    for (int i = 1; i < argc; ++i) std::printf("  [%s]\n", argv[i]);
    return 0;
  }
  std::string bytes = cwd + '\0';
  for (int i = 1; i < argc; ++i) bytes += std::string(argv[i]) + '\0';
  const std::string temp = std::string(record) + ".part";
  FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) return 2;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fclose(file) == 0 && ok;
  return ok && std::rename(temp.c_str(), record) == 0 ? 0 : 2;
}
