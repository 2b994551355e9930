// The delaying line proxy (tests/lineproxy.py) that the tests and the
// benchmark put between a program and nginx: that it delays what it carries
// by its round trip, and that its log shows the requests it forwarded.

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

using namespace testing_support;

constexpr int kRttMs = 100;
constexpr int kRateMbit = 100;

int portOf(const std::string& baseUrl) {
  return std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
}

// curl asks for two files on one connection: the second request cannot
// leave before the first one's answer is back, a whole round trip later.
TEST(LineProxyTest, DelaysEachRequestOnAConnectionByARoundTrip) {
  ScopedTempDir root;
  writeFile(root.path() + "/a.bin", std::string(1000, 'a'));
  writeFile(root.path() + "/b.bin", std::string(1000, 'b'));
  StaticServer server(StaticServer::Kind::kNginx, root.path());
  LineProxy proxy(portOf(server.baseUrl()), kRttMs, kRateMbit);

  const ProcessResult fetched = runProcess(
      {"curl", "-sS", "--noproxy", "*", "-r", "0-99", "-o", "/dev/null", "-o",
       "/dev/null", proxy.baseUrl() + "a.bin", proxy.baseUrl() + "b.bin"},
      root.path(), {}, std::chrono::seconds(30));
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  proxy.stop();

  const LineProxy::Log log = proxy.log();
  ASSERT_EQ(log.requests.size(), 2u);
  EXPECT_EQ(log.requests[0].path, "/a.bin");
  EXPECT_EQ(log.requests[1].path, "/b.bin");
  EXPECT_EQ(log.requests[0].range, "bytes=0-99");
  EXPECT_EQ(log.requests[1].range, "bytes=0-99");
  EXPECT_EQ(log.requests[0].connection, 1);
  EXPECT_EQ(log.requests[1].connection, 1);
  EXPECT_EQ(log.peakConnections, 1);
  EXPECT_GE(log.requests[1].ms - log.requests[0].ms, kRttMs);
  // The handshake's round trip, then half of one on the way.
  EXPECT_GE(log.requests[0].ms, 1.5 * kRttMs);
}

}  // namespace
