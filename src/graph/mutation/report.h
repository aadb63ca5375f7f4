// Operation reports: the short record that every mutating call leaves on its
// graph object, and the bounded history that holds them.
//
// A report is one of three plain records (node, connection, calculation).
// Each owns its texts and error list, so copying a history copies the reports
// whole and the two histories are independent from then on. The history keeps
// the last kMaxReports reports, oldest first, and counts every report ever
// pushed into its line of history in `operation_index`, which therefore keeps
// growing after the ring is full: the newest report is number
// `operation_index`.
//
// Also here: MutationStats, the six counters of the last Cypher query that ran
// through the write path.
//
// This file is engine-only; turning reports into Python dictionaries and
// issuing their warnings is the binding layer's job. The warning texts are
// built here so that they can be tested without an interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix {

// A UTC instant as the system clock gives it: whole seconds since the Unix
// epoch and the sub-second nanoseconds (0..999'999'999).
struct UtcTimestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  static UtcTimestamp now();

  // RFC 3339 text with the offset written "+00:00" (never "Z"), e.g.
  // "2024-03-05T14:07:09+00:00" or "2024-03-05T14:07:09.500+00:00". The
  // fraction is left out when the nanoseconds are 0, else it has 3, 6 or 9
  // digits: the fewest of these that show every non-zero digit.
  std::string to_rfc3339() const;

  friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;
};

struct NodeOperationReport {
  std::string operation;
  UtcTimestamp timestamp;
  uint64_t nodes_created = 0;
  uint64_t nodes_updated = 0;
  uint64_t nodes_skipped = 0;
  double processing_time_ms = 0.0;
  std::vector<std::string> errors;

  // A report stamped with the current time and no errors.
  static NodeOperationReport make(std::string operation, uint64_t nodes_created,
                                  uint64_t nodes_updated, uint64_t nodes_skipped,
                                  double processing_time_ms);
  // The report with its error list replaced by `errors`.
  NodeOperationReport with_errors(std::vector<std::string> errors) &&;
};

struct ConnectionOperationReport {
  std::string operation;
  UtcTimestamp timestamp;
  uint64_t connections_created = 0;
  uint64_t connections_skipped = 0;
  uint64_t stubs_vivified = 0;  // placeholder nodes made for missing endpoints
  uint64_t property_fields_tracked = 0;
  double processing_time_ms = 0.0;
  std::vector<std::string> errors;

  static ConnectionOperationReport make(std::string operation, uint64_t connections_created,
                                        uint64_t connections_skipped, uint64_t stubs_vivified,
                                        uint64_t property_fields_tracked,
                                        double processing_time_ms);
  ConnectionOperationReport with_errors(std::vector<std::string> errors) &&;
};

struct CalculationOperationReport {
  std::string operation;
  UtcTimestamp timestamp;
  std::string expression;
  uint64_t nodes_processed = 0;
  uint64_t nodes_updated = 0;
  uint64_t nodes_with_errors = 0;
  double processing_time_ms = 0.0;
  bool is_aggregation = false;
  std::vector<std::string> errors;

  static CalculationOperationReport make(std::string operation, std::string expression,
                                         uint64_t nodes_processed, uint64_t nodes_updated,
                                         uint64_t nodes_with_errors, bool is_aggregation,
                                         double processing_time_ms);
  CalculationOperationReport with_errors(std::vector<std::string> errors) &&;
};

using OperationReport =
    std::variant<NodeOperationReport, ConnectionOperationReport, CalculationOperationReport>;

// The fields every variant has.
const std::string& report_operation(const OperationReport& r);
const UtcTimestamp& report_timestamp(const OperationReport& r);
const std::vector<std::string>& report_errors(const OperationReport& r);

// The "has_errors" flag of a stored report's dictionary: true exactly when the
// report holds at least one message (skipped rows alone do not count here).
inline bool stored_report_has_errors(const OperationReport& r) { return !report_errors(r).empty(); }

// The "has_errors" flag of the dictionary that add_nodes / add_connections
// return for their own call: messages or skipped rows.
bool add_result_has_errors(const NodeOperationReport& r);
bool add_result_has_errors(const ConnectionOperationReport& r);

// The warning that add_nodes issues for its own report, or none when the call
// had neither skipped rows nor messages.
std::optional<std::string> add_nodes_warning(const NodeOperationReport& r);
// The warnings that add_connections issues for its report on connection type
// `connection_type`, in the order they are issued: the skipped-rows / errors
// warning, then the vivified-stubs warning (each only when it applies).
std::vector<std::string> add_connections_warnings(const ConnectionOperationReport& r,
                                                  std::string_view connection_type);

// The report ring of one graph object.
class ReportHistory {
 public:
  static constexpr size_t kMaxReports = 10;

  ReportHistory() = default;

  // Counts the report and appends it at the back, dropping the oldest when
  // the ring would exceed kMaxReports.
  void push(OperationReport report);

  // Oldest first, at most kMaxReports.
  const std::deque<OperationReport>& reports() const { return reports_; }
  // The newest report, or null when none is held.
  const OperationReport* last() const { return reports_.empty() ? nullptr : &reports_.back(); }
  // Reports pushed into this line of history (this object and, for a fluent
  // result, the objects it was copied from).
  uint64_t operation_index() const { return operation_index_; }
  size_t size() const { return reports_.size(); }
  bool empty() const { return reports_.empty(); }

 private:
  std::deque<OperationReport> reports_;
  uint64_t operation_index_ = 0;
};

// The counters of the last Cypher query that changed the graph, in the order
// the Python dictionary lists them.
struct MutationStats {
  uint64_t nodes_created = 0;
  uint64_t relationships_created = 0;
  uint64_t properties_set = 0;
  uint64_t nodes_deleted = 0;
  uint64_t relationships_deleted = 0;
  uint64_t properties_removed = 0;

  friend bool operator==(const MutationStats&, const MutationStats&) = default;
};

}  // namespace ombrix
