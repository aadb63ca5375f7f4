/*
 * Tests the records that describe a finished graph operation. Numbered reports are pushed into a
 * bounded history to see which ones it keeps and how it counts. Timestamps are compared with fixed
 * texts and then, if python3 can be run, written to a script that parses them back. The remaining
 * tests build node, connection and calculation reports with make and with_errors, and check the
 * error flags and warning texts derived from them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "graph/mutation/report.h"

namespace ombrix {
namespace {

// A node report whose nodes_created identifies it.
NodeOperationReport numbered(uint64_t n) {
  return NodeOperationReport::make("add_nodes", n, 0, 0, 1.5);
}

uint64_t number_of(const OperationReport& r) {
  // std::get throws if the report is of another kind, so this fits only histories filled through
  // numbered().
  return std::get<NodeOperationReport>(r).nodes_created;
}

// One row of the history table. With 25 pushes and room for 10, the oldest report held is 25 - 10
// + 1 = 16.
struct RingCase {
  uint64_t pushes;
  size_t held;
  uint64_t first;  // number of the oldest held report (0: none)
};

TEST(ReportHistory, KeepsTheLastTenAndCountsEveryPush) {
  const std::vector<RingCase> cases = {
      {0, 0, 0}, {1, 1, 1}, {9, 9, 1}, {10, 10, 1}, {11, 10, 2}, {12, 10, 3}, {25, 10, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushes);
    ReportHistory h;
    // Numbering starts at 1 so that the newest report's number equals operation_index(), which the
    // last check of the loop uses.
    for (uint64_t i = 1; i <= c.pushes; ++i) h.push(numbered(i));
    EXPECT_EQ(h.operation_index(), c.pushes);
    ASSERT_EQ(h.size(), c.held);
    if (c.held == 0) {
      // An empty history answers with a null pointer, and there is nothing further to compare for
      // this row.
      EXPECT_EQ(h.last(), nullptr);
      continue;
    }
    // Oldest first, consecutive, the newest being number operation_index.
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(number_of(h.reports()[i]), c.first + i);
    ASSERT_NE(h.last(), nullptr);
    EXPECT_EQ(number_of(*h.last()), h.operation_index());
  }
}

TEST(ReportHistory, CopiesAreIndependent) {
  ReportHistory a;
  for (uint64_t i = 1; i <= 3; ++i) a.push(numbered(i));
  ReportHistory b = a;
  EXPECT_EQ(b.operation_index(), 3u);
  ASSERT_EQ(b.size(), 3u);
  // Pushes a different kind of report into the copy, so the operation names at the end tell the
  // two histories apart as well as the counts do.
  b.push(ConnectionOperationReport::make("create_connections", 1, 0, 0, 0, 0.0)
             .with_errors({"x"}));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.operation_index(), 3u);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.operation_index(), 4u);
  EXPECT_EQ(report_operation(*a.last()), "add_nodes");
  EXPECT_EQ(report_operation(*b.last()), "create_connections");
}

// The fraction is a separate, unsigned count of nanoseconds; only the seconds can be negative, as
// for a time before 1970.
struct StampCase {
  int64_t seconds;
  uint32_t nanos;
  const char* text;
};

const std::vector<StampCase>& stamp_cases() {
  // Fractions come out with 0, 3, 6 or 9 digits, the shortest that loses nothing: 500'000'000 ns
  // gives .500, 1'000 ns gives .000001, and 1'500 ns is no whole number of microseconds, so it
  // needs all nine. Trailing zeros within a group stay, as in .120.
  static const std::vector<StampCase> cases = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1709647629, 0, "2024-03-05T14:07:09+00:00"},
      {1709647629, 500'000'000, "2024-03-05T14:07:09.500+00:00"},
      {1709647629, 120'000'000, "2024-03-05T14:07:09.120+00:00"},
      {1709647629, 1'000, "2024-03-05T14:07:09.000001+00:00"},
      {1709647629, 123'456'000, "2024-03-05T14:07:09.123456+00:00"},
      {1709647629, 1'500, "2024-03-05T14:07:09.000001500+00:00"},
      {1709647629, 123'456'789, "2024-03-05T14:07:09.123456789+00:00"},
      {1709647629, 999'999'999, "2024-03-05T14:07:09.999999999+00:00"},
      {1709251199, 0, "2024-02-29T23:59:59+00:00"},  // leap day, last second
      {951782400, 1, "2000-02-29T00:00:00.000000001+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
  };
  return cases;
}

TEST(UtcTimestamp, RendersRfc3339WithTheFewestFractionDigits) {
  for (const auto& c : stamp_cases()) {
    SCOPED_TRACE(c.text);
    // The extra parentheses are needed: the preprocessor would otherwise split the macro argument
    // at the comma inside the braces.
    EXPECT_EQ((UtcTimestamp{c.seconds, c.nanos}.to_rfc3339()), c.text);
  }
}

TEST(UtcTimestamp, NowReadsTheSystemClockInUtc) {
  using namespace std::chrono;
  // The clock is read before and after now(), so the seconds can be bounded without knowing the
  // exact time.
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const UtcTimestamp t = UtcTimestamp::now();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(t.seconds, before);
  EXPECT_LE(t.seconds, after);
  EXPECT_LT(t.nanos, 1'000'000'000u);
  const std::string text = t.to_rfc3339();
  // Guards the subtraction below, which would wrap around for a text shorter than six characters.
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
}

// Python's datetime.fromisoformat must read every rendered form back as the
// same instant (to the microsecond, which is all it keeps) in UTC.
TEST(UtcTimestamp, PythonFromIsoFormatReadsTheText) {
  // Probes for a working interpreter, so that a machine without one skips the test instead of
  // failing it.
  if (std::system("python3 -c 'import datetime' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 not available";
  }
  std::vector<StampCase> cases = stamp_cases();
  const UtcTimestamp now = UtcTimestamp::now();
  // StampCase stores only a pointer, so this string must live until the script has been written.
  const std::string now_text = now.to_rfc3339();
  cases.push_back({now.seconds, now.nanos, now_text.c_str()});

  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test runs that share the temporary directory from overwriting each
  // other's script.
  const auto script = dir / ("ombrix_report_ts_" + std::to_string(::getpid()) + ".py");
  {
    // The inner block closes the stream, which flushes the script to disk before Python is
    // started.
    std::ofstream out(script);
    out << "import sys\nfrom datetime import datetime, timedelta, timezone\n"
           "epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)\ncases = [\n";
    for (const auto& c : cases) {
      // Whole-number division cuts nanoseconds to microseconds, so 123'456'789 is passed as
      // 123456.
      out << "    ('" << c.text << "', " << c.seconds << ", " << c.nanos / 1000 << "),\n";
    }
    out << "]\nfor text, secs, micros in cases:\n"
           "    d = datetime.fromisoformat(text)\n"
           "    if d.utcoffset() != timedelta(0) or not text.endswith('+00:00'):\n"
           "        sys.exit('offset: ' + text)\n"
           "    if d != epoch + timedelta(seconds=secs, microseconds=micros):\n"
           "        sys.exit('instant: ' + text)\n";
  }
  const std::string cmd = "python3 " + script.string();
  // sys.exit with a text ends Python with a nonzero status, so a single mismatch is enough to fail
  // the check. The script is deleted before that check.
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove(script);
  EXPECT_EQ(rc, 0);
}

TEST(OperationReport, MakeStampsAndWithErrorsReplacesTheList) {
  const UtcTimestamp before = UtcTimestamp::now();
  NodeOperationReport n = NodeOperationReport::make("update", 1, 2, 3, 4.25);
  EXPECT_EQ(n.operation, "update");
  EXPECT_EQ(n.nodes_created, 1u);
  EXPECT_EQ(n.nodes_updated, 2u);
  EXPECT_EQ(n.nodes_skipped, 3u);
  EXPECT_EQ(n.processing_time_ms, 4.25);
  EXPECT_TRUE(n.errors.empty());
  EXPECT_GE(n.timestamp.seconds, before.seconds);
  // with_errors is called on a moved report and its result assigned back. The second call drops
  // "a" and "b" instead of adding to them, and the counts are carried through.
  n = std::move(n).with_errors({"a", "b"});
  n = std::move(n).with_errors({"c"});
  EXPECT_EQ(n.errors, std::vector<std::string>{"c"});
  EXPECT_EQ(n.nodes_updated, 2u);

  // Each count has a different value, so two swapped arguments would show up.
  const auto c = ConnectionOperationReport::make("add_connections", 5, 2, 3, 4, 0.5);
  EXPECT_EQ(c.connections_created, 5u);
  EXPECT_EQ(c.connections_skipped, 2u);
  EXPECT_EQ(c.stubs_vivified, 3u);
  EXPECT_EQ(c.property_fields_tracked, 4u);
  EXPECT_EQ(c.processing_time_ms, 0.5);

  const OperationReport k =
      CalculationOperationReport::make("process_equation", "sum(x)", 7, 6, 1, true, 2.0)
          .with_errors({"bad row"});
  const auto& calc = std::get<CalculationOperationReport>(k);
  EXPECT_EQ(calc.expression, "sum(x)");
  EXPECT_EQ(calc.nodes_processed, 7u);
  EXPECT_EQ(calc.nodes_updated, 6u);
  EXPECT_EQ(calc.nodes_with_errors, 1u);
  EXPECT_TRUE(calc.is_aggregation);
  EXPECT_EQ(report_operation(k), "process_equation");
  EXPECT_EQ(report_errors(k), std::vector<std::string>{"bad row"});
  // Comparing addresses shows that the timestamp is returned by reference from the report held in
  // the variant, not as a copy.
  EXPECT_EQ(&report_timestamp(k), &calc.timestamp);
}

TEST(OperationReport, StoredFlagIgnoresSkippedRowsButAddResultCountsThem) {
  const auto skipped = NodeOperationReport::make("add_nodes", 3, 0, 2, 0.0);
  EXPECT_TRUE(add_result_has_errors(skipped));
  EXPECT_FALSE(stored_report_has_errors(skipped));
  const auto cskipped = ConnectionOperationReport::make("add_connections", 5, 2, 0, 0, 0.0);
  EXPECT_TRUE(add_result_has_errors(cskipped));
  EXPECT_FALSE(stored_report_has_errors(cskipped));
  // Stub nodes alone do not count as an error: three were created here, yet nothing was skipped
  // and no message was set.
  const auto clean = ConnectionOperationReport::make("add_connections", 5, 0, 3, 0, 0.0);
  EXPECT_FALSE(add_result_has_errors(clean));
  const OperationReport with_msg =
      CalculationOperationReport::make("count", "", 1, 1, 0, false, 0.0).with_errors({"m"});
  EXPECT_TRUE(stored_report_has_errors(with_msg));
}

struct NodeWarningCase {
  uint64_t created, updated, skipped;
  std::vector<std::string> errors;
  std::optional<std::string> warning;
};

TEST(OperationReport, AddNodesWarning) {
  // The total in the text is created plus updated plus skipped, here 2 + 1 + 2 = 5. Messages are
  // joined with "; ", and "completed with errors" is used only when no row was skipped.
  const std::vector<NodeWarningCase> cases = {
      {5, 0, 0, {}, std::nullopt},
      {2, 1, 2, {}, "add_nodes: 2 of 5 rows skipped."},
      {2, 1, 2, {"a", "b"}, "add_nodes: 2 of 5 rows skipped. a; b"},
      {4, 0, 0, {"bad id"}, "add_nodes: completed with errors. bad id"},
      {4, 0, 0, {"x", "y", "z"}, "add_nodes: completed with errors. x; y; z"},
  };
  for (const auto& c : cases) {
    auto r = NodeOperationReport::make("add_nodes", c.created, c.updated, c.skipped, 0.0)
                 .with_errors(c.errors);
    EXPECT_EQ(add_nodes_warning(r), c.warning);
  }
}

struct ConnWarningCase {
  uint64_t created, skipped, stubs;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

TEST(OperationReport, AddConnectionsWarnings) {
  const std::string stubs3 =
      "add_connections('T'): 3 stub node(s) vivified for missing endpoints \xE2\x80\x94 call "
      "purge_provisional() to drop any left unpromoted.";
  // Up to two warnings can result, with the one about stubs last. Stubs are left out of the row
  // total: the last case has 1 created and 1 skipped, so it says "1 of 2" despite three stubs.
  const std::vector<ConnWarningCase> cases = {
      {5, 0, 0, {}, {}},
      {5, 2, 0, {}, {"add_connections('T'): 2 of 7 rows skipped."}},
      {0, 0, 0, {"a", "b"}, {"add_connections('T'): completed with errors. a; b"}},
      {5, 0, 3, {}, {stubs3}},
      {1, 1, 3, {"e"}, {"add_connections('T'): 1 of 2 rows skipped. e", stubs3}},
  };
  for (const auto& c : cases) {
    auto r = ConnectionOperationReport::make("add_connections", c.created, c.skipped, c.stubs, 0,
                                             0.0)
                 .with_errors(c.errors);
    EXPECT_EQ(add_connections_warnings(r, "T"), c.warnings);
  }
}

}  // namespace
}  // namespace ombrix
