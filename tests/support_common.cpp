// Folders and files for the tests, with std::filesystem only, so that the
// Windows test program builds the same code.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support_common.h"

namespace fs = std::filesystem;

namespace testing_support {

// Gives tests disposable folders, whole-file reading and writing, tree comparison and reproducible
// content, with one throwing function for setups that fail. Paths come in and go out as UTF-8
// strings and become filesystem paths only for the calls that need them. Small trees are read
// whole into a map and compared in memory, while large generated files are checked in pieces
// against bytes computed again from their offset.
void fixtureFailed(const std::string& what) { throw std::runtime_error(what); }

ScopedTempDir::ScopedTempDir() {
  const fs::path base = fs::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    snprintf(name, sizeof name, "launcher-test-%08x", random());
    const fs::path dir = base / name;
    std::error_code ec;
    // An existing folder gives false without an error, so the loop draws another name; a real
    // error ends it at once. Creating without checking first keeps two test runs from sharing a
    // folder.
    if (fs::create_directory(dir, ec)) {
      // For its owner alone, as mkdtemp would make it.
      fs::permissions(dir, fs::perms::owner_all, ec);
      path_ = dir.u8string();
      return;
    }
    if (ec) fixtureFailed("cannot make a folder in " + base.u8string());
  }
  fixtureFailed("no free folder name in " + base.u8string());
}

ScopedTempDir::~ScopedTempDir() {
  const fs::path dir = fs::u8path(path_);
  std::error_code ec;
  // Tests make files read-only; give the owner back the right to remove.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which ends the walk: one refused change must not leave later entries
    // untreated. A folder gets its rights before increment descends into it.
    std::error_code ignored;
    // Changing permissions follows links, so without this test a link's target outside the folder
    // would be altered.
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  }
  fs::remove_all(dir, ec);
}

// The working folder belongs to the whole process, so other threads' relative paths move too. If
// the change throws, no destructor runs and the old folder is still current.
ScopedWorkingDir::ScopedWorkingDir(const std::string& dir) {
  previous_ = fs::current_path().u8string();
  fs::current_path(fs::u8path(dir));
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  fs::current_path(fs::u8path(previous_), ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) fixtureFailed("cannot read " + path);
  std::ostringstream out;
  // An empty file sets failbit on out here, which is harmless because str() still returns "".
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so a late failure such as a full disk is noticed.
  out.close();
  if (!out) fixtureFailed("cannot write " + path);
}

bool exists(const std::string& path) {
  std::error_code ec;
  // Does not follow links, so a dangling link still exists.
  return fs::symlink_status(fs::u8path(path), ec).type() !=
         fs::file_type::not_found;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::u8path(dir)))
    names.push_back(entry.path().filename().u8string());
  std::sort(names.begin(), names.end());
  return names;
}

Tree readTree(const std::string& dir) {
  Tree tree;
  if (!exists(dir)) return tree;
  const fs::path top = fs::u8path(dir);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    // Links to files are followed and read as their content. Folders get no entry, so an empty one
    // never shows in differences().
    if (entry.is_regular_file())
      tree[fs::relative(entry.path(), top).generic_u8string()] =
          readFile(entry.path().u8string());
  }
  return tree;
}

std::vector<std::string> differences(const Tree& actual, const Tree& expected) {
  std::vector<std::string> names;
  for (const auto& [name, data] : actual) {
    auto it = expected.find(name);
    if (it == expected.end())
      names.push_back("unexpected " + name);
    else if (it->second != data)
      names.push_back("different " + name);
  }
  for (const auto& [name, data] : expected)
    if (!actual.count(name)) names.push_back("missing " + name);
  return names;
}

std::vector<std::string> nulFields(const std::string& bytes) {
  std::vector<std::string> fields;
  // Two NULs in a row give an empty field: "a", NUL, NUL, "b" yields "a" and "".
  for (size_t start = 0, end;
       (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(bytes.substr(start, end - start));
  return fields;
}

std::string generatedBytes(std::uint64_t offset, std::size_t size) {
  constexpr std::uint64_t kBlock = 4096;
  static const std::string kFiller = [] {
    std::string text;
    while (text.size() < kBlock)
      text += "the quick brown fox jumps over the lazy dog; ";
    return text;
  }();
  std::string bytes;
  bytes.reserve(size);
  // Each pass copies to the end of one block at most. Offset 5000 and size 4000 take 3192 bytes
  // from position 904 of block 1, then 808 from block 2.
  while (bytes.size() < size) {
    std::uint64_t at = offset + bytes.size();
    std::uint64_t block = at / kBlock;
    std::string text = "block " + std::to_string(block) + "\n";
    text += kFiller.substr(0, kBlock - text.size());
    size_t from = static_cast<size_t>(at % kBlock);
    bytes.append(text, from, std::min(size - bytes.size(), text.size() - from));
  }
  return bytes;
}

bool holdsGeneratedBytes(const std::string& path, std::uint64_t size) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t at = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    // The size test comes first, so a file that is too long fails without generating text; the
    // final comparison catches one too short.
    if (at + n > size || generatedBytes(at, n) != std::string(buffer.data(), n))
      return false;
    at += n;
  }
  return at == size;
}

void corruptFile(const std::string& path, const std::string& needle) {
  std::string bytes = readFile(path);
  size_t at = bytes.find(needle);
  if (at == std::string::npos) fixtureFailed("nothing to corrupt in " + path);
  // XOR with a nonzero value always changes the byte and keeps the file's length, so offsets stay
  // valid.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  writeFile(path, bytes);
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // Wraps modulo 2^32. The 1 gives seed 0 a nonzero state; from zero, the shifts below would yield
  // only zeros.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace testing_support
