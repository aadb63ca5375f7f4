// Validity of nodes at a date and during a period, by the type's temporal
// configuration: fixed edge cases, then agreement with a Python computation
// over random intervals with open ends of every kind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "datatypes/date.h"
#include "graph/dir_graph.h"
#include "graph/validity.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// The result of from_ymd is dereferenced unchecked, so the arguments must name a real calendar
// day.
Date D(int32_t y, uint32_t m, uint32_t d) { return *Date::from_ymd(y, m, d); }

const TemporalConfig kConfig{"valid_from", "valid_to"};

// The map is filled with insert_or_assign, so a name given twice keeps its later value. The title
// travels apart from the properties, which is what lets a test put a date there and nowhere else.
NodeData node_with(std::vector<std::pair<std::string, Value>> props, Value title = Value::string("n")) {
  PropertyMap map;
  for (auto& [name, v] : props) map.insert_or_assign(intern_key(name), std::move(v));
  return NodeData(intern_key("T"), Value::int64(1), std::move(title), PropertyStorage::from_map(std::move(map)));
}

TEST(Validity, BoundsAreInclusiveAndOnlyDatesBound) {
  const Date day = D(2024, 5, 1);
  struct Case {
    const char* what;
    NodeData node;
    bool valid;
  };
  std::vector<Case> cases;
  // A strict comparison on either side would reject this node, since both bounds equal the queried
  // day.
  cases.push_back({"both ends on the day",
                   node_with({{"valid_from", Value::date(day)}, {"valid_to", Value::date(day)}}), true});
  cases.push_back({"starts the day after", node_with({{"valid_from", Value::date(D(2024, 5, 2))}}), false});
  cases.push_back({"ended the day before", node_with({{"valid_to", Value::date(D(2024, 4, 30))}}), false});
  cases.push_back({"no bounds at all", node_with({}), true});
  cases.push_back({"Null bounds", node_with({{"valid_from", Value::null()}, {"valid_to", Value::null()}}), true});
  // Were the text parsed, 2030-01-01 would lie after the queried day and the node would be
  // invalid. Expecting true shows that the value's kind decides, not its content.
  cases.push_back({"a date held as text is no bound",
                   node_with({{"valid_from", Value::string("2030-01-01")}}), true});
  cases.push_back({"a number is no bound", node_with({{"valid_to", Value::int64(0)}}), true});
  for (const Case& c : cases) EXPECT_EQ(is_valid_at(c.node, kConfig, day), c.valid) << c.what;

  // The names are read like any field: "title" answers the node's title.
  NodeData titled = node_with({}, Value::date(D(2025, 1, 1)));
  // The title is 2025-01-01 and the queried day 2024-05-01. Read as the start, it makes the node
  // invalid; read as the end, it leaves the node valid.
  EXPECT_FALSE(is_valid_at(titled, TemporalConfig{"title", "valid_to"}, day));
  EXPECT_TRUE(is_valid_at(titled, TemporalConfig{"valid_from", "title"}, day));

  // Touching ends overlap.
  NodeData spring = node_with({{"valid_from", Value::date(D(2024, 3, 1))}, {"valid_to", Value::date(D(2024, 5, 31))}});
  // The node's last day, 2024-05-31, is the first day of the queried period, so one shared day is
  // enough. Moving the period's start to 2024-06-01, as two lines below, removes it.
  EXPECT_TRUE(overlaps(spring, kConfig, D(2024, 5, 31), D(2024, 7, 1)));
  EXPECT_TRUE(overlaps(spring, kConfig, D(2024, 1, 1), D(2024, 3, 1)));
  EXPECT_FALSE(overlaps(spring, kConfig, D(2024, 6, 1), D(2024, 7, 1)));
  EXPECT_FALSE(overlaps(spring, kConfig, D(2024, 1, 1), D(2024, 2, 29)));
}

// Each input line holds four tokens: the two bounds of the node, then the start and end of the
// period, with '-' for an open bound. The validity answer looks only at the period's start. Each
// output line is two digits with one space between, in input order, and the reader below relies on
// that layout.
constexpr const char* kOracle = R"PY(
import sys
from datetime import date
def bound(t):
    return None if t == '-' else date.fromisoformat(t)
out = []
for line in open(sys.argv[1]):
    f, t, s, e = (bound(x) for x in line.split())
    valid_at = not (f is not None and f > s) and not (t is not None and t < s)
    overlap = not (f is not None and f > e) and not (t is not None and t < s)
    out.append('%d %d' % (valid_at, overlap))
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)PY";

TEST(Validity, AgreesWithPythonOverRandomIntervals) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::path(testing::TempDir()) / ("ombrix_validity_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the script is on disk
  // before Python starts.
  std::ofstream(dir / "oracle.py") << kOracle;

  std::mt19937_64 rng(77);
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const int64_t base = days_from_civil(2020, 1, 1);
  // Mostly a narrow window so that bounds often touch the query dates.
  auto random_date = [&] {
    // One draw in ten spans years 1 to 9999, the full range of Python's date type. The others fall
    // in the 61 days from 2020-01-01 to 2020-03-01.
    int64_t days = uniform(0, 9) == 0 ? uniform(days_from_civil(1, 1, 1), days_from_civil(9999, 12, 31))
                                      : base + uniform(0, 60);
    return *Date::from_days(days);
  };
  // A bound: a date, or one of the open kinds (absent, Null, text, number).
  auto random_bound = [&](std::vector<std::pair<std::string, Value>>& props, const std::string& name) -> std::string {
    switch (uniform(0, 5)) {
      case 0: return "-";
      case 1: props.emplace_back(name, Value::null()); return "-";
      case 2: props.emplace_back(name, Value::string(format_date(random_date()))); return "-";
      case 3: props.emplace_back(name, Value::int64(uniform(-5, 5))); return "-";
      default: {
        Date d = random_date();
        props.emplace_back(name, Value::date(d));
        return format_date(d);
      }
    }
  };

  struct Row {
    NodeData node;
    Date start, end;
  };
  std::vector<Row> rows;
  {
    // The enclosing block closes this stream, and so flushes it, before the script reads the file.
    std::ofstream in(dir / "in.txt");
    for (int i = 0; i < 5000; ++i) {
      std::vector<std::pair<std::string, Value>> props;
      std::string from = random_bound(props, "valid_from");
      std::string to = random_bound(props, "valid_to");
      Date s = random_date(), e = random_date();
      // About one reversed period in ten stays reversed, so overlaps is also compared where the
      // end precedes the start.
      if (uniform(0, 9) != 0 && e < s) std::swap(s, e);
      if (uniform(0, 4) == 0) e = s;
      in << from << ' ' << to << ' ' << format_date(s) << ' ' << format_date(e) << '\n';
      rows.push_back(Row{node_with(std::move(props)), s, e});
    }
  }
  const std::string cmd = "python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "in.txt").string() + "' '" +
                          (dir / "out.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(dir / "out.txt");
  size_t n = 0, valid = 0, overlapping = 0;
  for (std::string line; std::getline(out, line); ++n) {
    // This must be fatal, because the next line indexes rows with n.
    ASSERT_LT(n, rows.size());
    const Row& r = rows[n];
    // The script prints "1 0" style lines, so the answers sit at positions 0 and 2.
    const bool want_at = line[0] == '1', want_overlap = line[2] == '1';
    EXPECT_EQ(is_valid_at(r.node, kConfig, r.start), want_at) << "row " << n;
    EXPECT_EQ(overlaps(r.node, kConfig, r.start, r.end), want_overlap) << "row " << n;
    valid += want_at;
    overlapping += want_overlap;
  }
  // Catches output that is short or absent, which the loop alone would accept.
  EXPECT_EQ(n, rows.size());
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(valid, 500u);
  EXPECT_LT(valid, 4500u);
  EXPECT_GT(overlapping, 500u);
  EXPECT_LT(overlapping, 4500u);
  std::error_code ec;
  // The error_code overload does not throw, so a failed cleanup cannot fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ombrix
