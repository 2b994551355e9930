// The stall rule and the run's bound, on times of the test's own making.
#include "stall.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace launcher {
namespace {

using Clock = StallWatch::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

Clock::time_point at(milliseconds time) { return kStart + time; }

// When a watch started at kStart and told of `arrivals` (bytes at a time)
// says the try has brought less than 1 KiB since.
TEST(StallWatchTest, QuietSinceTheLatestKibibyteBegan) {
  struct Arrival {
    milliseconds time;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    milliseconds quietSince;
  } cases[] = {
      {"nothing", {}, milliseconds(0)},
      {"less than 1 KiB in all", {{milliseconds(10), 1023}}, milliseconds(0)},
      {"1 KiB at once", {{milliseconds(10), 1024}}, milliseconds(10)},
      {"a burst, then nothing", {{milliseconds(5), 1 << 20}}, milliseconds(5)},
      // The last 1 KiB took from 1,000 ms to 2,023 ms.
      {"a byte every second",
       [] {
         std::vector<Arrival> drip;
         for (int i = 1; i <= 3000; ++i) drip.push_back({seconds(i), 1});
         return drip;
       }(),
       seconds(3000 - 1023)},
      // The last 1 KiB: 24 bytes at 29 s and 1,000 at 1 s; the 1,024 of the
      // burst before do not count any more.
      {"a burst, a little, and a little more",
       {{milliseconds(0), 1024}, {seconds(1), 1000}, {seconds(29), 24}},
       seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallWatch watch;
    watch.restart(kStart);
    for (const Arrival& arrival : c.arrivals)
      watch.arrived(arrival.bytes, at(arrival.time));
    EXPECT_EQ(watch.quietSince(), at(c.quietSince));
  }
}

// What came before a restart counts no more: a try held back by its owner
// starts anew when it goes on.
TEST(StallWatchTest, RestartForgetsWhatCameBefore) {
  StallWatch watch;
  watch.restart(kStart);
  watch.arrived(4096, at(milliseconds(10)));
  watch.restart(at(seconds(5)));
  watch.arrived(1000, at(seconds(6)));
  EXPECT_EQ(watch.quietSince(), at(seconds(5)));
  watch.arrived(24, at(seconds(7)));
  EXPECT_EQ(watch.quietSince(), at(seconds(6)));
}

TEST(LossBudgetTest, FourThirdsOfTheStallLimitOrAStallMoreThanTheWaits) {
  struct Case {
    milliseconds stall, waits, budget;
  } cases[] = {
      {seconds(30), seconds(3), seconds(40)},  // the defaults
      {seconds(2), seconds(3), seconds(5)},
      {seconds(1), seconds(3), seconds(4)},
      {seconds(3600), seconds(3), seconds(4800)},
      {seconds(1), milliseconds(30), milliseconds(1333)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall.count());
    EXPECT_EQ(lossBudget(c.stall, c.waits), c.budget);
  }
}

// Stretches lost together count once: requests in flight together that
// stall together lose the time once.
TEST(LostTimeTest, EachMomentCountsOnce) {
  LostTime lost(seconds(40));
  EXPECT_EQ(lost.left(), seconds(40));
  lost.lose(at(seconds(0)), at(seconds(30)));
  lost.lose(at(seconds(0)), at(seconds(30)));
  lost.lose(at(seconds(10)), at(seconds(20)));
  EXPECT_EQ(lost.left(), seconds(10));
  lost.lose(at(seconds(30)), at(seconds(31)));  // touching: one second more
  EXPECT_EQ(lost.left(), seconds(9));
  lost.lose(at(seconds(40)), at(seconds(42)));
  lost.lose(at(seconds(35)), at(seconds(36)));  // before one already counted
  EXPECT_EQ(lost.left(), seconds(6));
  lost.lose(at(seconds(29)), at(seconds(45)));  // over three and the gaps
  EXPECT_EQ(lost.left(), seconds(0));
  lost.lose(at(seconds(100)), at(seconds(101)));
  EXPECT_EQ(lost.left(), seconds(0));
  EXPECT_EQ(lost.budget(), seconds(40));
}

TEST(StallTextTest, SaysWhenTheBudgetCutTheLimitShort) {
  EXPECT_EQ(stallText(seconds(30), seconds(30), seconds(40)),
            "less than 1 KiB arrived in 30 s");
  EXPECT_EQ(stallText(seconds(9), seconds(30), seconds(40)),
            "less than 1 KiB arrived in 9 s (all that was left of the run's "
            "40 s for stalls and retries)");
  EXPECT_EQ(stallText(milliseconds(323), seconds(1), milliseconds(1333)),
            "less than 1 KiB arrived in 0.3 s (all that was left of the "
            "run's 1.3 s for stalls and retries)");
  EXPECT_EQ(stallText(milliseconds(8999), seconds(30), seconds(40)),
            "less than 1 KiB arrived in 9 s (all that was left of the run's "
            "40 s for stalls and retries)");
}

}  // namespace
}  // namespace launcher
