/*
 * Builds the records that describe a finished graph mutation, formats their timestamps and words
 * the warnings drawn from them. A report starts in one of the make functions, which stamps it with
 * the current time, may gain messages through with_errors, and is then pushed into a ReportHistory
 * as an OperationReport. The accessors read the shared fields back whichever kind is held, while
 * the warning builders take the concrete node or connection report. Nothing here prints or raises
 * a warning; the texts are returned to the caller.
 */
#include "graph/mutation/report.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "datatypes/date.h"

namespace ombrix {

UtcTimestamp UtcTimestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Floor division so that an instant before the epoch still has a
  // non-negative sub-second part.
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // C++ division truncates toward zero, so ns = -1 gives secs 0 and rem -1; the correction turns
  // that into secs -1 and rem 999'999'999. Without it the cast to uint32_t below would wrap.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return UtcTimestamp{secs, static_cast<uint32_t>(rem)};
}

std::string UtcTimestamp::to_rfc3339() const {
  int64_t days = seconds / 86400;
  int64_t in_day = seconds % 86400;
  // Same floor correction for days: seconds = -1 becomes day -1 with in_day 86399, which prints as
  // 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    days -= 1;
  }
  const YearMonthDay ymd = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year), ymd.month,
                        ymd.day, int(in_day / 3600), int(in_day / 60 % 60), int(in_day % 60));
  std::string out(buf, size_t(n));
  // The date and time are already copied into out, so buf can be reused. 500'000'000 ns gives
  // ".500" and 1'500'000 ns gives ".001500"; the zero padding keeps each digit at its place.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, size_t(n));
  }
  out += "+00:00";
  return out;
}

NodeOperationReport NodeOperationReport::make(std::string operation, uint64_t nodes_created,
                                              uint64_t nodes_updated, uint64_t nodes_skipped,
                                              double processing_time_ms) {
  NodeOperationReport r;
  r.operation = std::move(operation);
  r.timestamp = UtcTimestamp::now();
  r.nodes_created = nodes_created;
  r.nodes_updated = nodes_updated;
  r.nodes_skipped = nodes_skipped;
  r.processing_time_ms = processing_time_ms;
  return r;
}

NodeOperationReport NodeOperationReport::with_errors(std::vector<std::string> errs) && {
  // Callable only on an rvalue, so a named report needs std::move and is left moved-from; in
  // return the texts and list move rather than being copied.
  errors = std::move(errs);
  return std::move(*this);
}

ConnectionOperationReport ConnectionOperationReport::make(std::string operation,
                                                          uint64_t connections_created,
                                                          uint64_t connections_skipped,
                                                          uint64_t stubs_vivified,
                                                          uint64_t property_fields_tracked,
                                                          double processing_time_ms) {
  ConnectionOperationReport r;
  r.operation = std::move(operation);
  r.timestamp = UtcTimestamp::now();
  r.connections_created = connections_created;
  r.connections_skipped = connections_skipped;
  r.stubs_vivified = stubs_vivified;
  r.property_fields_tracked = property_fields_tracked;
  r.processing_time_ms = processing_time_ms;
  return r;
}

ConnectionOperationReport ConnectionOperationReport::with_errors(std::vector<std::string> errs) && {
  errors = std::move(errs);
  return std::move(*this);
}

CalculationOperationReport CalculationOperationReport::make(
    std::string operation, std::string expression, uint64_t nodes_processed,
    uint64_t nodes_updated, uint64_t nodes_with_errors, bool is_aggregation,
    double processing_time_ms) {
  CalculationOperationReport r;
  r.operation = std::move(operation);
  r.timestamp = UtcTimestamp::now();
  r.expression = std::move(expression);
  r.nodes_processed = nodes_processed;
  r.nodes_updated = nodes_updated;
  // This count adds nothing to errors, so stored_report_has_errors stays false until with_errors
  // supplies messages.
  r.nodes_with_errors = nodes_with_errors;
  r.is_aggregation = is_aggregation;
  r.processing_time_ms = processing_time_ms;
  return r;
}

CalculationOperationReport CalculationOperationReport::with_errors(
    std::vector<std::string> errs) && {
  errors = std::move(errs);
  return std::move(*this);
}

const std::string& report_operation(const OperationReport& r) {
  // The spelled-out reference return type matters: a deduced one would copy the string and leave
  // the caller with a dangling reference. The result lives only as long as the report in r.
  return std::visit([](const auto& v) -> const std::string& { return v.operation; }, r);
}

const UtcTimestamp& report_timestamp(const OperationReport& r) {
  return std::visit([](const auto& v) -> const UtcTimestamp& { return v.timestamp; }, r);
}

const std::vector<std::string>& report_errors(const OperationReport& r) {
  return std::visit([](const auto& v) -> const std::vector<std::string>& { return v.errors; }, r);
}

bool add_result_has_errors(const NodeOperationReport& r) {
  return !r.errors.empty() || r.nodes_skipped > 0;
}

bool add_result_has_errors(const ConnectionOperationReport& r) {
  return !r.errors.empty() || r.connections_skipped > 0;
}

namespace {

// Empty without messages, else a blank and the messages joined by "; ".
std::string error_detail(const std::vector<std::string>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    // The leading blank lets callers append the result straight after a full stop: {"a", "b"}
    // gives " a; b".
    out += i == 0 ? " " : "; ";
    out += errors[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> add_nodes_warning(const NodeOperationReport& r) {
  if (!add_result_has_errors(r)) return std::nullopt;
  const std::string detail = error_detail(r.errors);
  if (r.nodes_skipped > 0) {
    // With 5 created, 2 updated and 3 skipped the text reads "3 of 10 rows skipped."
    const uint64_t total = r.nodes_created + r.nodes_updated + r.nodes_skipped;
    return "add_nodes: " + std::to_string(r.nodes_skipped) + " of " + std::to_string(total) +
           " rows skipped." + detail;
  }
  // Reached only with no skipped rows, so the check above passed on messages and detail is not
  // empty.
  return "add_nodes: completed with errors." + detail;
}

std::vector<std::string> add_connections_warnings(const ConnectionOperationReport& r,
                                                  std::string_view connection_type) {
  std::vector<std::string> out;
  const std::string prefix = "add_connections('" + std::string(connection_type) + "'): ";
  if (add_result_has_errors(r)) {
    const std::string detail = error_detail(r.errors);
    if (r.connections_skipped > 0) {
      const uint64_t total = r.connections_created + r.connections_skipped;
      out.push_back(prefix + std::to_string(r.connections_skipped) + " of " +
                    std::to_string(total) + " rows skipped." + detail);
    } else {
      out.push_back(prefix + "completed with errors." + detail);
    }
  }
  // Tested apart from the errors, so a call that only made stubs still yields this one warning.
  if (r.stubs_vivified > 0) {
    out.push_back(prefix + std::to_string(r.stubs_vivified) +
                  " stub node(s) vivified for missing endpoints \u2014 call purge_provisional() "
                  "to drop any left unpromoted.");
  }
  return out;
}

void ReportHistory::push(OperationReport report) {
  ++operation_index_;
  reports_.push_back(std::move(report));
  // Each push adds one report, so a single pop restores the bound. After the 11th push the index
  // is 11 and reports 2 to 11 remain; references into the dropped report are then invalid.
  if (reports_.size() > kMaxReports) reports_.pop_front();
}

}  // namespace ombrix
