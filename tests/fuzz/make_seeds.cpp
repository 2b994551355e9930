// Writes the fuzzer's seed archives, with the tests' archive builder, into
// the folder given as the only argument: the layouts the tests use, a few KB
// each, the same bytes in every build; one written by Publish.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

#include "publish.h"
#include "support_common.h"

using testing_support::writeZip;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds FOLDER\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  try {
    writeZip(dir + "release.zip",
             {{"client-1.4/", ""},
              {"client-1.4/client.exe", "#!/bin/sh\necho client\n", 0755},
              {"client-1.4/data/", ""},
              {"client-1.4/data/notes.txt", "Release notes\n", 0644}});
    writeZip(dir + "no-folder-entries.zip", {{"top/x/y/deep.txt", "deep\n"},
                                             {"top/x/", ""},
                                             {"top/z/file", "z\n"}});
    // 2.5 MB of one byte packs into a few KB and still takes more than one
    // pass of the copy buffer.
    writeZip(dir + "empty-and-large.zip",
             {{"top/empty", ""}, {"top/large.bin", std::string(2500000, 'a')}});
    // Added whole: "..", back slashes and doubles are what the seeds test.
    writeZip(dir + "unsafe-names.zip", {{"readme.txt", "outside\n"},
                                        {"top/../evil.txt", "evil\n"},
                                        {"top/a/..\\..\\evil.txt", "evil\n"},
                                        {"top/ok.txt", "ok\n"}});
    writeZip(dir + "stored-and-deflated.zip",
             {{"top/stored.txt", "stored, not compressed\n", 0, 0, true},
              {"top/deflated.txt", "deflated deflated deflated deflated\n"}});
    writeZip(dir + "file-then-folder.zip",
             {{"top/name", "a file\n"}, {"top/name/inner.txt", "below it\n"}});
    // A segmented entry, as Publish writes large files, in segments of
    // 512 bytes: the table in its central directory record.
    namespace fs = std::filesystem;
    const std::string staging = dir + "staging";
    fs::create_directories(staging + "/data");
    testing_support::writeFile(staging + "/client.exe", "#!/bin/sh\n");
    testing_support::writeFile(staging + "/data/segmented.txt",
                               testing_support::generatedBytes(0, 3000));
    launcher::SegmentLayout layout;
    layout.above = 1024;
    layout.size = 512;
    std::ostringstream ignored;
    launcher::Status status = launcher::publishRelease(
        staging, "1.0", dir + "published", nullptr, ignored, ignored, layout);
    if (!status.ok()) testing_support::fixtureFailed(status.text());
    fs::rename(dir + "published/client.zip", dir + "segmented.zip");
    fs::remove_all(dir + "published");
    fs::remove_all(staging);
  } catch (const std::exception& e) {
    fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
