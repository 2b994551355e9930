#include "mirrors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"
#include "support_common.h"
#include "transfer.h"

namespace launcher {
namespace {

using testing_support::ScopedTempDir;
using testing_support::TestServer;
using testing_support::writeFile;

const char kNotAnAddress[] =
    "the update server address is not an http:// or https:// address: ";

// The mirrors a run takes from the environment variable, set to `value`
// (unset when empty), and from the list stored at `stored`; the refusal's
// text when refused.
std::string mirrorsOf(const std::string& value,
                      const std::string& stored = "") {
  if (value.empty())
    unsetenv("LAUNCHER_UPDATE_BASE_URL");
  else
    setenv("LAUNCHER_UPDATE_BASE_URL", value.c_str(), 1);
  std::vector<std::string> bases;
  const Status status = updateMirrors(stored, &bases);
  unsetenv("LAUNCHER_UPDATE_BASE_URL");
  return status.ok() ? mirrorsText(bases) : "refused: " + status.text();
}

TEST(UpdateMirrorsTest, ComesFromTheEnvironmentEachEndingInASlash) {
  struct Case {
    const char* value;
    std::string result;
  } cases[] = {
      {"http://127.0.0.1:9/releases", "http://127.0.0.1:9/releases/"},
      {"https://updates.example/", "https://updates.example/"},
      {"HTTP://127.0.0.1/", "HTTP://127.0.0.1/"},
      {"ftp://127.0.0.1/",
       std::string("refused: ") + kNotAnAddress + "ftp://127.0.0.1/"},
      {"127.0.0.1:8000",
       std::string("refused: ") + kNotAnAddress + "127.0.0.1:8000"},
      {"", LAUNCHER_DEFAULT_UPDATE_BASE_URL},  // unset: the one built in
      // Mirrors, in order of preference, apart by any blanks.
      {"https://a.example/ http://127.0.0.1:8123",
       "https://a.example/ http://127.0.0.1:8123/"},
      {"  http://a/\thttp://b/\n http://c/  http://d/ ",
       "http://a/ http://b/ http://c/ http://d/"},
      {"http://a/ http://b/ http://c/ http://d/ http://e/",
       "refused: the update server address lists more than 4 mirrors: "
       "http://a/ http://b/ http://c/ http://d/ http://e/"},
      {"http://a/ a.example/ http://c/",
       std::string("refused: ") + kNotAnAddress + "a.example/"},
      {"http://a/,http://b/",
       "http://a/,http://b/"},  // one address: only blanks separate them
      {" \t ", "refused: the update server address is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mirrorsOf(c.value), c.result);
  }
}

TEST(UpdateMirrorsTest, AStoredListReplacesTheBuiltInOneButNotTheVariable) {
  ScopedTempDir dir;
  const std::string stored = dir.path() + "/launcher.mirrors";
  EXPECT_EQ(mirrorsOf("", stored), LAUNCHER_DEFAULT_UPDATE_BASE_URL);
  struct Case {
    const char* bytes;
    std::string result;
  } cases[] = {
      {"http://a.example/ http://b.example:81/\n",
       "http://a.example/ http://b.example:81/"},
      // A list that cannot be read is passed over, never fatal.
      {"ftp://a.example/\n", LAUNCHER_DEFAULT_UPDATE_BASE_URL},
      {"", LAUNCHER_DEFAULT_UPDATE_BASE_URL},
      {"http://a/ http://b/ http://c/ http://d/ http://e/",
       LAUNCHER_DEFAULT_UPDATE_BASE_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    writeFile(stored, c.bytes);
    EXPECT_EQ(mirrorsOf("", stored), c.result);
    EXPECT_EQ(mirrorsOf("http://127.0.0.1:9/", stored), "http://127.0.0.1:9/");
  }
  // Longer than any list: not read.
  writeFile(stored, "http://a.example/" + std::string(20000, ' '));
  EXPECT_EQ(mirrorsOf("", stored), LAUNCHER_DEFAULT_UPDATE_BASE_URL);
}

TEST(MirrorsTest, HostIsAsWrittenWithItsPort) {
  struct Case {
    const char* base;
    const char* host;
  } cases[] = {
      {"https://updates2.example.com/", "updates2.example.com"},
      {"http://127.0.0.1:8123/", "127.0.0.1:8123"},
      {"http://127.0.0.1:8123/releases/1/", "127.0.0.1:8123"},
      {"HTTPS://[::1]:443/", "[::1]:443"},
      {"http://player:secret@cdn.example/", "cdn.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(hostOf(c.base), c.host);
  }
}

// Where requests go, and which mirror comes next, as mirrors fail and are
// left.
TEST(MirrorsTest, NextIsInOrderRoundAgainPastThoseFailedOrLeft) {
  Mirrors mirrors({"http://a/", "http://b/", "http://c/"});
  EXPECT_EQ(mirrors.locate("http://a/client.zip", 2), "http://c/client.zip");
  EXPECT_EQ(mirrors.locate("http://a/client.zip", 0), "http://a/client.zip");
  EXPECT_EQ(mirrors.locate("http://x/client.zip", 1), "http://x/client.zip");
  EXPECT_EQ(mirrors.next(0), 1u);
  EXPECT_EQ(mirrors.next(2), 0u);
  mirrors.failed(1);
  EXPECT_EQ(mirrors.next(0), 2u);
  mirrors.leave(2);
  EXPECT_EQ(mirrors.next(0), Mirrors::kNone);
  mirrors.newRound();
  EXPECT_EQ(mirrors.next(0), 1u);
  EXPECT_EQ(mirrors.next(1), 0u);
  mirrors.leave(0);
  EXPECT_EQ(mirrors.firstUsable(), 1u);
}

// Each mirror's own validator stands for the archive's, both ways, once
// the mirror is found to hold the same archive.
TEST(MirrorsTest, ValidatorsAreTranslatedOnlyForAMirrorVerified) {
  Mirrors mirrors({"http://a/", "http://b/", "http://c/"});
  EXPECT_EQ(mirrors.ifRangeFor(1, "\"a1\""), "\"a1\"");
  mirrors.holdEnd(0, "http://a/client.zip", 100, "end", "\"a1\"");
  mirrors.verify(1, "Tue, 01 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(mirrors.ifRangeFor(0, "\"a1\""), "\"a1\"");
  EXPECT_EQ(mirrors.ifRangeFor(1, "\"a1\""), "Tue, 01 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(mirrors.ifRangeFor(1, "\"other\""), "\"other\"");
  EXPECT_EQ(mirrors.ifRangeFor(2, "\"a1\""), "\"a1\"");  // not verified

  Answer fromB;
  fromB.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
  mirrors.translate(1, &fromB);
  EXPECT_EQ(fromB.validator(), "\"a1\"");
  Answer changed;
  changed.etag = "\"b2\"";
  mirrors.translate(1, &changed);
  EXPECT_EQ(changed.validator(), "\"b2\"");
  Answer fromC;
  fromC.etag = "\"c1\"";
  mirrors.translate(2, &fromC);
  EXPECT_EQ(fromC.validator(), "\"c1\"");
}

// Every mirror failing: each round through them makes no wait, and the
// usual tries and waits come between rounds; a mirror that answers ends
// the round.
TEST(MirrorsTest, TheUsualTriesComeOnceEveryMirrorHasFailed) {
  TestServer first, second;
  for (TestServer* server : {&first, &second})
    server->handle("/version.txt",
                   [](const httplib::Request&, httplib::Response& res) {
                     res.status = 503;
                     res.set_content("busy", "text/plain");
                   });
  TransferOptions options;
  options.firstRetryWait = std::chrono::milliseconds(20);
  Connection connection(options);
  Mirrors mirrors({first.baseUrl(), second.baseUrl()});
  std::vector<std::string> told;
  mirrors.tell = [&told](const std::string& line) { told.push_back(line); };
  connection.setMirrors(&mirrors);
  std::string text;
  Status status =
      connection.fetchText(first.baseUrl() + "version.txt", 4096, &text);
  EXPECT_EQ(status.text(), "HTTP 503");
  EXPECT_EQ(first.requests("/version.txt"), 3);
  EXPECT_EQ(second.requests("/version.txt"), 3);
  const std::string a = hostOf(first.baseUrl()), b = hostOf(second.baseUrl());
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Mirror " + a + " failed (HTTP 503); going on from " + b,
                      "Mirror " + b + " failed (HTTP 503); going on from " + a,
                      "Mirror " + a + " failed (HTTP 503); going on from " + b,
                  }));

  // The second answers now, and stays the mirror in use: the first is not
  // asked again while it does.
  second.serve("/version.txt", "1.4\n");
  told.clear();
  EXPECT_TRUE(
      connection.fetchText(first.baseUrl() + "version.txt", 4096, &text).ok());
  EXPECT_EQ(text, "1.4\n");
  EXPECT_EQ(first.requests("/version.txt"), 3);
  EXPECT_EQ(mirrors.current(), 1u);
  EXPECT_EQ(told, std::vector<std::string>{});
}

}  // namespace
}  // namespace launcher
