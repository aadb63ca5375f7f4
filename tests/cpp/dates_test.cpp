// Date parsing of temporal queries, period ends, date-key search, resolution
// names; day numbers and parsing checked against Python's datetime, calendar
// and bisect over random inputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "datatypes/date.h"
#include "graph/dates.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// Arguments must name a real date inside the Date range, because the optional from Date::from_ymd
// is dereferenced without a check.
Date D(int32_t y, uint32_t m, uint32_t d) { return *Date::from_ymd(y, m, d); }

// ---- parse_date_query and date_period_end: fixed cases -----------------------

struct ParseCase {
  const char* input;
  // Either a result...
  Date start;
  // Error rows leave this as {}, and the loop never reads it for them.
  DatePrecision precision;
  // The expected result of date_period_end for the parsed start and precision; the parser itself
  // does not return it.
  Date end;
  // ...or this error text (non-empty).
  const char* error;
};

// Runs each row through parse_date_query and, on success, passes the parsed result on to
// date_period_end, so both functions are checked from one table.
TEST(ParseDateQuery, Cases) {
  // Fills the date columns of error rows; the loop continues before it would compare them.
  const Date none{};
  // Two kinds of error text appear here. An unreadable part is quoted as typed, together with the
  // untrimmed input, while a range error prints the numbers after reading, so "2024-04-31" is
  // reported as 2024-4-31. Years are readable up to 2147483647, months and days up to 4294967295;
  // one more turns a range error into an unreadable part. Some literals are split in two because a
  // \x escape swallows all hex digits that follow it: "\x80" directly before 1999 would otherwise
  // run on into the year.
  const ParseCase cases[] = {
      {"2024", D(2024, 1, 1), DatePrecision::Year, D(2024, 12, 31), ""},
      {" 2024-2 ", D(2024, 2, 1), DatePrecision::Month, D(2024, 2, 29), ""},
      {"2023-2", D(2023, 2, 1), DatePrecision::Month, D(2023, 2, 28), ""},
      {"2024-3-5", D(2024, 3, 5), DatePrecision::Day, D(2024, 3, 5), ""},
      {"+2024-+3", D(2024, 3, 1), DatePrecision::Month, D(2024, 3, 31), ""},
      {"2024-12", D(2024, 12, 1), DatePrecision::Month, D(2024, 12, 31), ""},
      {"+0002024-003-0009", D(2024, 3, 9), DatePrecision::Day, D(2024, 3, 9), ""},
      {"0000", D(0, 1, 1), DatePrecision::Year, D(0, 12, 31), ""},
      {"+0", D(0, 1, 1), DatePrecision::Year, D(0, 12, 31), ""},
      {"+262142", D(262142, 1, 1), DatePrecision::Year, D(262142, 12, 31), ""},
      {"+262142-11", D(262142, 11, 1), DatePrecision::Month, D(262142, 11, 30), ""},
      // The month after lies outside the date range: the date itself.
      {"+262142-12", D(262142, 12, 1), DatePrecision::Month, D(262142, 12, 1), ""},
      // A year of other than four digits needs its "+": 201507 is no year.
      {"201507", none, {}, none, "Invalid year '201507' in date string '201507'"},
      {"0002024-3", none, {}, none, "Invalid year '0002024' in date string '0002024-3'"},
      {"0", none, {}, none, "Invalid year '0' in date string '0'"},
      // Unicode white space (NBSP, ideographic space, NEL, tab) is trimmed.
      {"\xC2\xA0\xE3\x80\x80" "1999-1-31\t\xC2\x85", D(1999, 1, 31), DatePrecision::Day, D(1999, 1, 31), ""},

      {"2023-2-29", none, {}, none, "Invalid date: 2023-2-29 out of range"},
      {"2024-13", none, {}, none, "Invalid date: 2024-13 out of range"},
      {"2024-0", none, {}, none, "Invalid date: 2024-0 out of range"},
      {"2024-04-31", none, {}, none, "Invalid date: 2024-4-31 out of range"},
      {"+0262143", none, {}, none, "Invalid date: year 262143 out of range"},
      {"+2147483647", none, {}, none, "Invalid date: year 2147483647 out of range"},
      {"+262143-1-1", none, {}, none, "Invalid date: 262143-1-1 out of range"},
      {"2024-", none, {}, none, "Invalid month '' in date string '2024-'"},
      {"2024-01-01-05", none, {}, none,
       "Invalid date string '2024-01-01-05'. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'"},
      {" --- ", none, {}, none, "Invalid date string ' --- '. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'"},
      {"-500", none, {}, none, "Invalid year '' in date string '-500'"},
      {"", none, {}, none, "Invalid year '' in date string ''"},
      {"  ", none, {}, none, "Invalid year '' in date string '  '"},
      {"+", none, {}, none, "Invalid year '+' in date string '+'"},
      {"++2024", none, {}, none, "Invalid year '++2024' in date string '++2024'"},
      {"+2147483648", none, {}, none, "Invalid year '+2147483648' in date string '+2147483648'"},
      {"20x4-99", none, {}, none, "Invalid year '20x4' in date string '20x4-99'"},
      {"2024 -3", none, {}, none, "Invalid year '2024 ' in date string '2024 -3'"},
      {" 2024- 3 ", none, {}, none, "Invalid month ' 3' in date string ' 2024- 3 '"},
      {"2024-4294967295", none, {}, none, "Invalid date: 2024-4294967295 out of range"},
      {"2024-4294967296", none, {}, none, "Invalid month '4294967296' in date string '2024-4294967296'"},
      {"2024-3-x", none, {}, none, "Invalid day 'x' in date string '2024-3-x'"},
      {"2024-3-", none, {}, none, "Invalid day '' in date string '2024-3-'"},
      // The first unreadable part wins, before any range check.
      {"2024-99-x", none, {}, none, "Invalid day 'x' in date string '2024-99-x'"},
      // Not White_Space: U+001F and the zero-width space stay in the part.
      {"\x1F" "2024", none, {}, none, "Invalid year '\x1F" "2024' in date string '\x1F" "2024'"},
      {"\xE2\x80\x8B" "2024", none, {}, none,
       "Invalid year '\xE2\x80\x8B" "2024' in date string '\xE2\x80\x8B" "2024'"},
      // Only ASCII digits are digits.
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4", none, {}, none,
       "Invalid year '\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4' in date string '\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4'"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_date_query(c.input);
    // A non-empty error text selects the failure path. ASSERT_FALSE leaves the whole test if
    // parsing succeeded, so error() is not read from a result that holds a value.
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->precision, c.precision);
    // The end is computed from the parsed start and precision, not from the row's own columns,
    // just as a caller would chain the two functions.
    EXPECT_EQ(date_period_end(r->start, r->precision), c.end);
  }
}

// Here the date may lie anywhere in its period, whereas the successful parses above start on the
// period's first day. For example, 2023-07-15 with Year must still give 2023-12-31.
TEST(DatePeriodEnd, ForeignDatesAndExtremes) {
  struct Case {
    Date d;
    DatePrecision p;
    Date want;
  };
  // 1900 and 2000 separate the century rule from the 400-year rule for February. At the upper
  // limit, Year still gives 262142-12-31, but Month in that last December returns the given date
  // unchanged: the 17th stays the 17th.
  const Case cases[] = {
      {D(2023, 7, 15), DatePrecision::Year, D(2023, 12, 31)},
      {D(2023, 7, 15), DatePrecision::Month, D(2023, 7, 31)},
      {D(2023, 7, 15), DatePrecision::Day, D(2023, 7, 15)},
      {D(1900, 2, 10), DatePrecision::Month, D(1900, 2, 28)},
      {D(2000, 2, 10), DatePrecision::Month, D(2000, 2, 29)},
      {D(-1, 12, 5), DatePrecision::Month, D(-1, 12, 31)},
      {D(-262143, 1, 1), DatePrecision::Year, D(-262143, 12, 31)},
      {D(-262143, 1, 1), DatePrecision::Month, D(-262143, 1, 31)},
      {D(262142, 12, 31), DatePrecision::Year, D(262142, 12, 31)},
      {D(262142, 12, 17), DatePrecision::Month, D(262142, 12, 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_date(c.d));
    EXPECT_EQ(date_period_end(c.d, c.p), c.want);
  }
}

TEST(BinarySearchDateKeys, Cases) {
  const std::vector<Date> two = {D(2024, 1, 1), D(2024, 1, 3)};
  // The equal keys fill indexes 1 to 3, so a hit on January 2 must report 3, and January 3, which
  // is absent, belongs at index 4.
  const std::vector<Date> dups = {D(2024, 1, 1), D(2024, 1, 2), D(2024, 1, 2), D(2024, 1, 2), D(2024, 1, 5)};
  struct Case {
    // Points at vectors local to this test, which spares a copy per row; they must be declared
    // before the table and outlive it.
    const std::vector<Date>* keys;
    Date wanted;
    // When found is true, position is the index of the match. Otherwise it is the index where the
    // date would be inserted to keep the order, which runs from 0 to the number of keys: January 4
    // in the two-key list gives 2.
    DateKeySearch want;
  };
  const std::vector<Date> empty;
  const Case cases[] = {
      {&empty, D(2024, 1, 1), {false, 0}},
      {&two, D(2024, 1, 2), {false, 1}},
      {&two, D(2024, 1, 3), {true, 1}},
      {&two, D(2024, 1, 1), {true, 0}},
      {&two, D(2023, 12, 31), {false, 0}},
      {&two, D(2024, 1, 4), {false, 2}},
      {&dups, D(2024, 1, 2), {true, 3}},  // the last of the equal keys
      {&dups, D(2024, 1, 3), {false, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_date(c.wanted));
    DateKeySearch got = binary_search_date_keys(*c.keys, c.wanted);
    EXPECT_EQ(got.found, c.want.found);
    EXPECT_EQ(got.position, c.want.position);
  }
}

TEST(ValidateTimeseriesResolution, ExactLowerCaseNamesOnly) {
  for (const char* ok : {"year", "month", "day"}) EXPECT_TRUE(validate_timeseries_resolution(ok).has_value()) << ok;
  // Near misses in letter case, surrounding blanks, plural and the empty string: the name is
  // neither trimmed nor folded before it is compared.
  for (const char* bad : {"Year", "DAY", " day", "day ", "days", "", "week"}) {
    auto r = validate_timeseries_resolution(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The std::string around the first literal is needed for + to concatenate, since two char
    // pointers cannot be added.
    EXPECT_EQ(r.error(), std::string("Unknown timeseries resolution '") + bad + "'. Expected: year, month, or day");
  }
}

// ---- against Python ------------------------------------------------------------

// Three oracles over line files. Years outside datetime's 1..9999 are moved
// into 2000..2399 and back, using the 400-year (146097-day) period of the
// Gregorian calendar.
const char* kOracle = R"PY(
import bisect, calendar, datetime, re, sys

EPOCH = datetime.date(1970, 1, 1).toordinal()
LO = datetime.date(2000, 1, 1).toordinal()

def days(y, m, d):
    k = (y - 2000) // 400
    return datetime.date(y - 400 * k, m, d).toordinal() - EPOCH + k * 146097

def civil(n):
    o = n + EPOCH
    k = (o - LO) // 146097
    c = datetime.date.fromordinal(o - k * 146097)
    return c.year + 400 * k, c.month, c.day

NUM = re.compile(r"\+?[0-9]+")
NAMES = ["year", "month", "day"]
LIMITS = [2**31 - 1, 2**32 - 1, 2**32 - 1]

def parse(inp):
    parts = inp.strip().split("-")
    if len(parts) > 3:
        return "ERR Invalid date string '%s'. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'" % inp
    nums = []
    for i, p in enumerate(parts):
        # a year has four digits, or a "+" before any other count
        year_form = i > 0 or p.startswith("+") or len(p) == 4
        if not NUM.fullmatch(p) or int(p) > LIMITS[i] or not year_form:
            return "ERR Invalid %s '%s' in date string '%s'" % (NAMES[i], p, inp)
        nums.append(int(p))
    y, m, d = (nums + [1, 1])[:3]
    if not (y <= 262142 and 1 <= m <= 12 and 1 <= d <= calendar.monthrange(y, m)[1]):
        if len(nums) == 1:
            return "ERR Invalid date: year %d out of range" % y
        return "ERR Invalid date: %s out of range" % "-".join(str(x) for x in nums)
    start = days(y, m, d)
    if len(nums) == 1:
        end = days(y, 12, 31)
    elif len(nums) == 2:
        end = start if (y, m) == (262142, 12) else days(y, m, calendar.monthrange(y, m)[1])
    else:
        end = start
    return "OK %d %d %d" % (start, len(nums) - 1, end)

mode, src, dst = sys.argv[1:4]
out = []
for line in open(src, encoding="ascii").read().splitlines():
    if mode == "parse":
        out.append(parse(bytes.fromhex(line).decode("utf-8")).encode("utf-8").hex())
    elif mode == "days":
        y, m, d = civil(int(line))
        if -262143 <= y <= 262142:
            out.append("%d %d %d %d %d" % (y, m, d, calendar.monthrange(y, m)[1], calendar.isleap(y)))
        else:
            out.append("NONE")
    else:
        xs = [int(t) for t in line.split()]
        x, keys = xs[0], xs[1:]
        r = bisect.bisect_right(keys, x)
        if r > 0 and keys[r - 1] == x:
            out.append("1 %d" % (r - 1))
        else:
            out.append("0 %d" % bisect.bisect_left(keys, x))
open(dst, "w", encoding="ascii").write("\n".join(out) + "\n")
)PY";

// Inputs travel to Python as hex because they contain vertical tabs, form feeds and non-ASCII
// bytes. The oracle opens its file as ASCII and cuts it with splitlines, which would also split at
// some of those characters.
std::string to_hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, byte 0xC2 would be negative and c >> 4 would
  // index before the table. Unsigned, it yields "c2".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string from_hex(std::string_view h) {
  std::string out;
  // Writing the bound as i + 1 < size avoids unsigned wrap-around for an empty string and ignores
  // an odd last digit. std::stoi throws if a pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Gives each test a private directory holding the oracle script; ask() then trades line files with
// a python3 process. GoogleTest builds a new fixture object per test, so each test starts with the
// same seed and its inputs do not depend on which other tests ran.
class PythonOracle : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before dir_ is set, and the test body does not run. TearDown
    // still does, which is why it checks for an empty path.
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::path(testing::TempDir()) / ("ombrix_dates_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python reads it.
    std::ofstream(dir_ / "oracle.py") << kOracle;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Runs the oracle in `mode` over the lines; its output lines, one each.
  std::vector<std::string> ask(const char* mode, const std::vector<std::string>& lines) {
    {
      // The inner scope closes the file before the command starts; otherwise Python could read
      // input that is still partly buffered.
      std::ofstream in(dir_ / "in.txt");
      for (const auto& l : lines) in << l << '\n';
    }
    // The quotes keep a temporary path with spaces as one shell word. The order mode, source,
    // destination must match the script's sys.argv unpacking.
    std::string cmd = std::string("python3 '") + (dir_ / "oracle.py").string() + "' " + mode + " '" +
                      (dir_ / "in.txt").string() + "' '" + (dir_ / "out.txt").string() + "'";
    // EXPECT is used because the fatal ASSERT macros need a function returning void. A failed run
    // therefore still returns, perhaps with too few lines, so callers assert the size before
    // indexing.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> out;
    std::ifstream f(dir_ / "out.txt");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    EXPECT_EQ(out.size(), lines.size());
    return out;
  }

  fs::path dir_;
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937_64 rng_{20240305};
  // Both bounds are inclusive, and lo must not exceed hi.
  int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  // The vector must not be empty, or the upper bound would be -1. Entries are equally likely, so
  // repeating one raises its weight.
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[size_t(uniform(0, int64_t(v.size()) - 1))]; }
};

// First and last day numbers a Date can hold, both inclusive. The oracle script has the matching
// years -262143 and 262142 written into it, so a change to Date's limits needs the same change
// there.
const int64_t kMinDays = days_from_civil(Date::kMinYear, 1, 1);
const int64_t kMaxDays = days_from_civil(Date::kMaxYear, 12, 31);

// Turns day numbers into dates and compares them with the script's civil(). Day -1, for instance,
// lies in the 400-year block before 2000, so the script moves it forward by 146097 days to
// 2369-12-31 and subtracts 400 years, giving 1969-12-31.
TEST_F(PythonOracle, DayNumbersAndCalendar) {
  // Hand-picked edges: the epoch, both range limits with their neighbours, the leap day of year 0,
  // and the years where Python's datetime begins and ends.
  std::vector<int64_t> ns = {0, -1, 1, kMinDays, kMinDays - 1, kMinDays + 1, kMaxDays, kMaxDays + 1, kMaxDays - 1,
                             days_from_civil(0, 3, 1), days_from_civil(0, 2, 29), days_from_civil(-1, 12, 31),
                             days_from_civil(1, 1, 1), days_from_civil(9999, 12, 31), days_from_civil(10000, 1, 1)};
  // Reaching two days past either limit lets the random draws also hit numbers that must give no
  // date.
  for (int i = 0; i < 3000; ++i) ns.push_back(uniform(kMinDays - 2, kMaxDays + 2));
  // The draw above spreads over more than 500,000 years, so few of its dates fall near the
  // present; this one adds a thousand in that region.
  for (int i = 0; i < 1000; ++i) ns.push_back(uniform(-800000, 3000000));  // years ~-220..10000
  std::vector<std::string> lines;
  for (int64_t n : ns) lines.push_back(std::to_string(n));
  std::vector<std::string> want = ask("days", lines);
  ASSERT_EQ(want.size(), ns.size());
  for (size_t i = 0; i < ns.size(); ++i) {
    SCOPED_TRACE("day number " + lines[i]);
    std::optional<Date> d = Date::from_days(ns[i]);
    if (want[i] == "NONE") {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    ASSERT_TRUE(d.has_value());
    // An oracle line holds year, month, day, length of the month and a leap flag of 0 or 1, in
    // that order.
    std::istringstream w(want[i]);
    int64_t y, m, day, dim, leap;
    w >> y >> m >> day >> dim >> leap;
    YearMonthDay got = d->ymd();
    EXPECT_EQ(got.year, y);
    EXPECT_EQ(got.month, uint32_t(m));
    EXPECT_EQ(got.day, uint32_t(day));
    // Checks the way back from the date to its day number; from_ymd below closes the loop from the
    // calendar fields.
    EXPECT_EQ(d->days_since_epoch(), ns[i]);
    EXPECT_EQ(days_in_month(int32_t(y), uint32_t(m)), uint32_t(dim));
    EXPECT_EQ(is_leap_year(int32_t(y)), leap == 1);
    std::optional<Date> back = Date::from_ymd(int32_t(y), uint32_t(m), uint32_t(day));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *d);
    // Chronological order is the order of the stored form.
    if (i > 0) {
      // Neighbours in the list are not sorted, so both outcomes of < occur. A neighbour outside
      // the range has no Date and is passed over.
      std::optional<Date> prev = Date::from_days(ns[i - 1]);
      if (prev) {
        EXPECT_EQ(*prev < *d, ns[i - 1] < ns[i]);
      }
    }
  }
}

// Builds random query strings, has the oracle's own parser judge them, and requires the same dates
// or exactly the same error text from parse_date_query.
TEST_F(PythonOracle, ParseDateQuery) {
  // Pads with leading zeros up to a width, so digits(5, 4) is "0005"; longer numbers stay whole.
  // The value must not be negative, or the zeros would land before its minus sign.
  auto digits = [&](int64_t v, int pad) {
    std::string s = std::to_string(v);
    while (int(s.size()) < pad) s.insert(s.begin(), '0');
    return s;
  };
  auto number = [&](int64_t v) {
    // One number in six gets a random minimum width. This matters for years: 5 is rejected as "5"
    // but accepted as "0005".
    std::string s = digits(v, uniform(0, 5) == 0 ? int(uniform(1, 8)) : 0);
    // Added after the padding, so the sign stands before the zeros, as in "+0005".
    if (uniform(0, 7) == 0) s.insert(s.begin(), '+');
    return s;
  };
  // Parts that are malformed on their own, though the context can change that: "1 " as the last
  // part is trimmed into a good day, and "+-" contains a separator and so adds a part.
  const std::vector<std::string> junk = {"", "+", "x", " 1", "1 ", "1_0", "0x1", "1.0", "\xD9\xA3", "++1", "+-"};
  // U+001F must stay out of this list: Python's strip() removes it, while parse_date_query keeps
  // it, as the fixed cases show.
  const std::vector<std::string> blanks = {"", "", "", " ", "\t", "  ", "\xC2\xA0", "\xE3\x80\x80",
                                           "\xE2\x80\x83", "\xC2\x85", "\v\f"};
  // Half of the draws are ordinary years. The rest gather around the last valid year 262142, the
  // reading limit 2147483647, small years and junk; years of more than four digits pass the form
  // check only when number() adds a "+".
  auto year = [&]() -> std::string {
    switch (uniform(0, 9)) {
      case 0: return pick(junk);
      case 1: return number(uniform(262140, 262145));
      case 2: return number(uniform(2147483640, 2147483655));
      case 3: return number(uniform(0, 400));
      case 4: return number(uniform(0, 262142));
      default: return number(uniform(1, 9999));
    }
  };
  auto month = [&]() -> std::string {
    switch (uniform(0, 9)) {
      case 0: return pick(junk);
      // Straddles 4294967295, the largest readable value: up to it the month is out of range,
      // beyond it the part is unreadable.
      case 1: return number(uniform(4294967290, 4294967300));
      case 2: return number(uniform(0, 14));
      default: return number(uniform(1, 12));
    }
  };
  auto day = [&]() -> std::string {
    switch (uniform(0, 9)) {
      case 0: return pick(junk);
      case 1: return number(uniform(4294967290, 4294967300));
      case 2: return number(uniform(0, 33));
      // Days 27 to 31 are favoured because the length of the month decides whether they exist.
      default: return number(uniform(27, 31));
    }
  };
  std::vector<std::string> inputs = {"262142-12", "262142-12-31", "0-2-29", "1900-2-29", "2000-2-29", "-500"};
  for (int i = 0; i < 4000; ++i) {
    std::string s = pick(blanks);
    int64_t n = uniform(0, 12);
    // Of the 13 values of n, three give a year alone, three a month, five a full date, one a part
    // too many and one an empty first part.
    int parts = n < 3 ? 1 : n < 6 ? 2 : n < 11 ? 3 : n == 11 ? 4 : 0;
    if (parts == 0) s += "-" + year();  // a "negative" year: empty first part
    if (parts >= 1) s += year();
    if (parts >= 2) s += "-" + month();
    if (parts >= 3) s += "-" + day();
    if (parts >= 4) s += "-" + day();
    s += pick(blanks);
    inputs.push_back(s);
  }
  std::vector<std::string> lines;
  for (const auto& s : inputs) lines.push_back(to_hex(s));
  std::vector<std::string> want = ask("parse", lines);
  ASSERT_EQ(want.size(), inputs.size());
  int oks = 0, errs = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input '" + inputs[i] + "'");
    std::string expect = from_hex(want[i]);
    auto r = parse_date_query(inputs[i]);
    // The prefixes are four characters for "ERR " and three for "OK ", which is what the substr
    // calls below strip.
    if (expect.starts_with("ERR ")) {
      ++errs;
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), expect.substr(4));
      continue;
    }
    ++oks;
    ASSERT_TRUE(r.has_value()) << r.error();
    std::istringstream w(expect.substr(3));
    int64_t start, precision, end;
    w >> start >> precision >> end;
    EXPECT_EQ(r->start.days_since_epoch(), start);
    // The oracle sends the number of parts less one, so this relies on Year, Month and Day having
    // the values 0, 1 and 2.
    EXPECT_EQ(int(r->precision), precision);
    EXPECT_EQ(date_period_end(r->start, r->precision).days_since_epoch(), end);
  }
  // The generator must exercise both outcomes substantially.
  EXPECT_GT(oks, 1000);
  EXPECT_GT(errs, 1000);
}

// The oracle gets the last of equal keys from bisect_right minus one, and the insertion point of
// an absent key from bisect_left.
TEST_F(PythonOracle, DateKeySearchMatchesBisect) {
  std::vector<std::vector<int64_t>> cases;  // wanted, then the keys
  for (int i = 0; i < 2000; ++i) {
    // Leaves room for the largest spread of 10 plus the 2 days that wanted may go beyond it, so
    // every key stays a valid day number.
    int64_t base = uniform(kMinDays, kMaxDays - 12);
    int64_t spread = uniform(0, 10);  // narrow pools make duplicates common
    std::vector<int64_t> keys(size_t(uniform(0, 16)));
    for (auto& k : keys) k = base + uniform(0, spread);
    // Both searches need ascending keys; with unsorted ones their answers would mean nothing.
    std::sort(keys.begin(), keys.end());
    // Two days of margin on each side produce misses before the first and after the last key. The
    // clamp catches a base near kMinDays, where base - 2 would have no Date to dereference below.
    int64_t wanted = std::clamp(base + uniform(-2, spread + 2), kMinDays, kMaxDays);
    // Put in front only after sorting, so that the first number on the line is the wanted one and
    // not the smallest.
    keys.insert(keys.begin(), wanted);
    cases.push_back(std::move(keys));
  }
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    std::string l;
    for (int64_t v : c) l += std::to_string(v) + " ";
    lines.push_back(l);
  }
  std::vector<std::string> want = ask("bisect", lines);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::vector<Date> keys;
    // Starts at 1 to pass over the wanted value. Day order is also Date order, so the keys remain
    // sorted.
    for (size_t j = 1; j < cases[i].size(); ++j) keys.push_back(*Date::from_days(cases[i][j]));
    DateKeySearch got = binary_search_date_keys(keys, *Date::from_days(cases[i][0]));
    std::istringstream w(want[i]);
    int found;
    size_t pos;
    w >> found >> pos;
    EXPECT_EQ(got.found, found == 1);
    EXPECT_EQ(got.position, pos);
  }
}

}  // namespace
}  // namespace ombrix
