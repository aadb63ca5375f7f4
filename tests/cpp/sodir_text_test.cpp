// Engine details of the offshore data set that Python cannot reach: the
// timestamp texts of chosen instants, the cell and coordinate texts of
// doubles at their borders, dates at the calendar's ends, and a task that
// throws inside the refresh runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "sodir/features.h"
#include "sodir/index.h"
#include "sodir/runtime.h"

namespace ombrix::sodir {
namespace {

using namespace std::chrono;

// Checks the text and date helpers at values where their output changes form, then drives Runtime
// with posted tasks, a timer and a semaphore. The helper tests compare results directly. In the
// runtime tests, work is queued first and run() then reports through its result whether it ended
// normally or with an error.
TEST(SodirText, TimestampFractionsTakeThreeSixOrNineDigits) {
  SysNanos noon = SysNanos(sys_days(year_month_day(year(2025), month(3), day(1))).time_since_epoch()) + hours(12);
  EXPECT_EQ(format_rfc3339(noon), "2025-03-01T12:00:00+00:00");
  EXPECT_EQ(format_rfc3339(noon + milliseconds(250)), "2025-03-01T12:00:00.250+00:00");
  EXPECT_EQ(format_rfc3339(noon + microseconds(1)), "2025-03-01T12:00:00.000001+00:00");
  EXPECT_EQ(format_rfc3339(noon + nanoseconds(7)), "2025-03-01T12:00:00.000000007+00:00");
}

TEST(SodirText, TimestampsParseWithTheirOffsets) {
  auto z = parse_rfc3339("2025-03-01T12:00:00Z");
  auto plus = parse_rfc3339("2025-03-01T13:30:00.5+01:30");
  ASSERT_TRUE(z && plus);
  // 13:30 at +01:30 is 12:00 UTC, so both have the same secs; the half second is held apart in
  // nanos.
  EXPECT_EQ(plus->secs, z->secs);
  EXPECT_EQ(plus->nanos, 500000000);
  auto far = parse_rfc3339("2999-01-01T00:00:00+00:00");
  ASSERT_TRUE(far);
  EXPECT_LT(age_days(*far), -300000.0);
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-01T12:00:00", "2025-03-01T12:00:00+0100",
                          "2025-03-01T24:00:00Z", "2025-03-01T12:00:00.Z", "x", "2025-03-01T12:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(SodirText, DoubleCellTextsSwitchToExponentsAtTheirBorders) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain decimals hold from 1e-5 up to the last double below 1e16, 9999999999999998; values
  // outside that range take an exponent, and zero keeps its sign.
  for (Case c : {Case{12.0, "12.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {1e-5, "0.00001"}, {9.99e-6, "9.99e-6"},
                 {1e16, "1e+16"}, {9999999999999998.0, "9999999999999998.0"}, {1.25e21, "1.25e+21"},
                 {-1.5e-6, "-1.5e-6"}, {0.1, "0.1"}, {5e-324, "5e-324"}}) {
    EXPECT_EQ(cell_text(Json(c.v)), c.text) << c.v;
  }
  std::string out;
  // Coordinates do not share the cell border: 1e-7 is still written out in plain decimals.
  append_coordinate(1e-7, out);
  EXPECT_EQ(out, "0.0000001");
}

TEST(SodirText, DatesAtTheEndsOfTheCalendar) {
  // One millisecond before the epoch belongs to the previous day, so the day count must round
  // down, not towards zero.
  EXPECT_EQ(normalize_date_field(-1), "1969-12-31");
  EXPECT_EQ(normalize_date_field(253402300799999), "9999-12-31");
  EXPECT_EQ(normalize_date_field(253402300800000), std::nullopt);
  EXPECT_EQ(normalize_date_field(INT64_MIN), std::nullopt);
  EXPECT_EQ(normalize_date_field(INT64_MAX), std::nullopt);
}

TEST(SodirRuntime, AThrowingTaskEndsTheRunWithItsDescription) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  bool later_ran = false;
  (*rt)->post([] { throw std::runtime_error("boom"); });
  (*rt)->add_timer(Runtime::Clock::now() + seconds(30), [&] { later_ran = true; });
  auto ran = (*rt)->run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "task panicked: boom");
  EXPECT_FALSE(later_ran);
}

TEST(SodirRuntime, ASemaphoreHandsPermitsOnInRequestOrder) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  Semaphore sem(**rt, 1);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because a waiting callback runs after its loop pass. With one permit,
    // requests 1 and 2 can proceed only through the releases posted by earlier holders.
    sem.acquire([&, i] {
      order.push_back(i);
      (*rt)->post([&] { sem.release(); });
    });
  }
  ASSERT_TRUE((*rt)->run());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace ombrix::sodir
