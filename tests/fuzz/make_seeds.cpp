// Writes the fuzzer's seed archives, with libzip, into the folder given as
// the only argument: the layouts the tests use, a few KB each.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A name ending in "/" is a folder; `mode` 0 records no permission bits.
struct Entry {
  std::string name;
  std::string data;
  unsigned mode = 0;
  bool store = false;
};

// Fixed, so that the seeds are the same bytes in every build.
constexpr time_t kTimestamp = 1700000000;

[[noreturn]] void fail(const std::string& what, zip_t* archive) {
  fprintf(stderr, "make_seeds: %s: %s\n", what.c_str(),
          archive ? zip_strerror(archive) : "cannot open");
  if (archive) zip_discard(archive);
  exit(1);
}

void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) fail(path, nullptr);
  for (const Entry& entry : entries) {
    zip_int64_t index;
    if (entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) fail(entry.name, archive);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      if (!source) fail(entry.name, archive);
      // Added whole: "..", back slashes and doubles are what the seeds test.
      index =
          zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
        fail(entry.name, archive);
      }
      if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                   entry.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                   0) != 0)
        fail(entry.name, archive);
    }
    zip_uint64_t at = static_cast<zip_uint64_t>(index);
    if (zip_file_set_mtime(archive, at, kTimestamp, 0) != 0)
      fail(entry.name, archive);
    if (entry.mode &&
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                         (0100000u | entry.mode) << 16) != 0)
      fail(entry.name, archive);
  }
  if (zip_close(archive) != 0) fail(path, archive);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds FOLDER\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  writeZip(dir + "release.zip",
           {{"client-1.4/", ""},
            {"client-1.4/client.exe", "#!/bin/sh\necho client\n", 0755},
            {"client-1.4/data/", ""},
            {"client-1.4/data/notes.txt", "Release notes\n", 0644}});
  writeZip(
      dir + "no-folder-entries.zip",
      {{"top/x/y/deep.txt", "deep\n"}, {"top/x/", ""}, {"top/z/file", "z\n"}});
  // 2.5 MB of one byte packs into a few KB and still takes more than one
  // pass of the copy buffer.
  writeZip(dir + "empty-and-large.zip",
           {{"top/empty", ""}, {"top/large.bin", std::string(2500000, 'a')}});
  writeZip(dir + "unsafe-names.zip", {{"readme.txt", "outside\n"},
                                      {"top/../evil.txt", "evil\n"},
                                      {"top/a/..\\..\\evil.txt", "evil\n"},
                                      {"top/ok.txt", "ok\n"}});
  writeZip(dir + "stored-and-deflated.zip",
           {{"top/stored.txt", "stored, not compressed\n", 0, true},
            {"top/deflated.txt", "deflated deflated deflated deflated\n"}});
  writeZip(dir + "file-then-folder.zip",
           {{"top/name", "a file\n"}, {"top/name/inner.txt", "below it\n"}});
  return 0;
}
