#include "pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace launcher {
namespace {

using std::chrono::milliseconds;

TEST(ParseSpeedTest, Settings) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  } cases[] = {
      {"2M", true, 2000000},
      {"2m", true, 2000000},
      {"500k", true, 500000},
      {"500K", true, 500000},
      {"1.5M", true, 1500000},
      {"250000", true, 250000},
      {"0.5k", true, 500},
      {"1", true, 1},
      {"", false, 0},
      {"M", false, 0},
      {"0", false, 0},
      {"0.1", false, 0},
      {"-2M", false, 0},
      {"2 M", false, 0},
      {"2MB", false, 0},
      {"1.2.3", false, 0},
      {"fast", false, 0},
      {"1e6", false, 0},
      {"99999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t bytes = 0;
    const Status status = parseSpeed(c.text, &bytes);
    EXPECT_EQ(status.ok(), c.ok) << status.text();
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
  std::uint64_t bytes = 0;
  EXPECT_EQ(parseSpeed("fast", &bytes).text(),
            "\"fast\" is not a speed in bytes per second (such as 500k or "
            "2M)");
}

// Pieces of 16 KB offered every millisecond for two seconds, on a clock
// of the test's own: the bytes taken in each second are the rate's, within
// one piece, whatever the rate.
TEST(PacerTest, EachSecondGetsTheRate) {
  for (std::uint64_t rate : {100000ull, 2000000ull, 5000000ull}) {
    SCOPED_TRACE(rate);
    Pacer pacer(rate);
    ASSERT_TRUE(pacer.limited());
    const Pacer::Clock::time_point start{};
    std::uint64_t perSecond[2] = {0, 0};
    for (int ms = 0; ms < 2000; ++ms) {
      const Pacer::Clock::time_point now = start + milliseconds(ms);
      if (!pacer.ready(now)) {
        EXPECT_GT(pacer.wait(now).count(), 0);
        continue;
      }
      EXPECT_EQ(pacer.wait(now).count(), 0);
      pacer.taken(16384);
      perSecond[ms / 1000] += 16384;
    }
    for (std::uint64_t bytes : perSecond) {
      EXPECT_LE(bytes, rate + 2 * 16384);
      EXPECT_GE(bytes + 2 * 16384, rate);
    }
  }
}

// A gap in the flow is made up by at most a tenth of a second's worth.
TEST(PacerTest, AGapIsMadeUpWithoutABurst) {
  Pacer pacer(1000000);
  const Pacer::Clock::time_point start{};
  ASSERT_TRUE(pacer.ready(start));
  pacer.taken(16384);
  // Nothing for five seconds, then as much as it lets through at once.
  const Pacer::Clock::time_point later = start + std::chrono::seconds(5);
  std::uint64_t burst = 0;
  while (pacer.ready(later)) {
    pacer.taken(16384);
    burst += 16384;
  }
  EXPECT_LE(burst, 100000u + 16384u);
  EXPECT_GE(burst, 100000u);
}

TEST(PacerTest, NoLimitTakesEverything) {
  Pacer pacer;
  EXPECT_FALSE(pacer.limited());
  const Pacer::Clock::time_point now{};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(pacer.ready(now));
    pacer.taken(1 << 20);
  }
  EXPECT_EQ(pacer.wait(now).count(), 0);
}

}  // namespace
}  // namespace launcher
