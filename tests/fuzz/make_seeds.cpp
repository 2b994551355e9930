// Writes the fuzzers' seeds, with the tests' archive builder: into the
// first folder given the archives (the layouts the tests use, a few KB each,
// the same bytes in every build; one written by Publish), into the second
// the inputs of zipreader_fuzzer made from them (whole, and their last
// bytes with the size of what comes before claimed).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

#include "coding.h"
#include "publish.h"
#include "support_common.h"
#include "zipreader.h"

using testing_support::writeZip;

namespace {

// A zipreader_fuzzer input: the archive's bytes from `from` on, the bytes
// before them claimed.
std::string readerInput(const std::string& archive, std::size_t from) {
  std::string input(1, '\0');
  launcher::putFixed64(&input, from);
  return input + archive.substr(from);
}

// The archive with a Zip64 end record and locator before its end record,
// and that record's fields all ones, as some writers leave it.
std::string withZip64End(const std::string& archive) {
  using namespace launcher;
  const std::size_t end = archive.size() - kZipEndSize;  // no comment
  const std::uint64_t count = decodeFixed16(archive.data() + end + 10);
  const std::uint64_t size = decodeFixed32(archive.data() + end + 12);
  const std::uint64_t offset = decodeFixed32(archive.data() + end + 16);
  std::string out = archive.substr(0, end);
  testing_support::appendZip64End(&out, count, size, offset);
  putFixed32(&out, kZipEndSignature);
  out += std::string(18, '\xff');
  putFixed16(&out, 0);
  return out;
}

void writeReaderSeeds(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const fs::directory_entry& file : fs::directory_iterator(from)) {
    if (file.path().extension() != ".zip") continue;
    const std::string name = to + "/" + file.path().stem().string();
    const std::string archive = testing_support::readFile(file.path().string());
    testing_support::writeFile(name + ".whole", readerInput(archive, 0));
    // The end records and a little of the directory.
    testing_support::writeFile(
        name + ".tail",
        readerInput(archive, archive.size() -
                                 std::min<std::size_t>(archive.size(), 120)));
    if (file.path().stem() == "release")
      testing_support::writeFile(to + "/zip64-all-ones.whole",
                                 readerInput(withZip64End(archive), 0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: make_seeds FOLDER [READER_FOLDER]\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  try {
    writeZip(dir + "release.zip",
             {{"client-1.4/", ""},
              {"client-1.4/client.exe", "#!/bin/sh\necho client\n", 0755},
              {"client-1.4/data/", ""},
              {"client-1.4/data/notes.txt", "Release notes\n", 0644}});
    // Every seed holds a client.exe below its top folder, the last entry,
    // so that staging gets past its first check.
    writeZip(dir + "no-folder-entries.zip", {{"top/x/y/deep.txt", "deep\n"},
                                             {"top/x/", ""},
                                             {"top/z/file", "z\n"},
                                             {"top/client.exe", "c\n"}});
    // 2.5 MB of one byte packs into a few KB and still takes more than one
    // pass of the copy buffer.
    writeZip(dir + "empty-and-large.zip",
             {{"top/empty", ""},
              {"top/large.bin", std::string(2500000, 'a')},
              {"top/client.exe", "c\n"}});
    // Added whole: "..", back slashes and doubles are what the seeds test.
    writeZip(dir + "unsafe-names.zip", {{"readme.txt", "outside\n"},
                                        {"top/../evil.txt", "evil\n"},
                                        {"top/a/..\\..\\evil.txt", "evil\n"},
                                        {"top/ok.txt", "ok\n"},
                                        {"top/client.exe", "c\n"}});
    writeZip(dir + "stored-and-deflated.zip",
             {{"top/stored.txt", "stored, not compressed\n", 0, 0, true},
              {"top/deflated.txt", "deflated deflated deflated deflated\n"},
              {"top/client.exe", "c\n"}});
    writeZip(dir + "file-then-folder.zip",
             {{"top/name", "a file\n"},
              {"top/name/inner.txt", "below it\n"},
              {"top/client.exe", "c\n"}});
    // A segmented entry, as Publish writes large files, in segments of
    // about 512 bytes: its table in the entry of the tables, which its
    // central directory record points at; and one of the first version, in
    // segments of 512 bytes, the table in the record itself.
    namespace fs = std::filesystem;
    const std::string staging = dir + "staging";
    fs::create_directories(staging + "/data");
    testing_support::writeFile(staging + "/client.exe", "#!/bin/sh\n");
    testing_support::writeFile(staging + "/data/segmented.txt",
                               testing_support::generatedBytes(0, 3000));
    for (const bool fixed : {false, true}) {
      launcher::SegmentLayout layout;
      layout.above = 1024;
      layout.average = 512;
      layout.min = fixed ? 512 : 128;
      layout.max = fixed ? 512 : 1024;
      std::ostringstream ignored;
      launcher::Status status = launcher::publishRelease(
          staging, "1.0", dir + "published", nullptr, ignored, ignored, layout);
      if (!status.ok()) testing_support::fixtureFailed(status.text());
      const std::string archive =
          dir + (fixed ? "segmented-fixed.zip" : "segmented.zip");
      fs::rename(dir + "published/client.zip", archive);
      fs::remove_all(dir + "published");
      if (fixed) testing_support::toFixedSegments(archive);
    }
    fs::remove_all(staging);
    if (argc == 3) writeReaderSeeds(argv[1], argv[2]);
  } catch (const std::exception& e) {
    fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
