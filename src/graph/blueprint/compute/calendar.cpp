// The calendar operation: day nodes (and month and quarter nodes) for a
// range of dates, and links from other types' rows to their day.
#include <set>

#include "datatypes/date.h"
#include "graph/blueprint/compute/common.h"
#include "graph/blueprint/compute/operations.h"

namespace ombrix::blueprint::compute {

namespace {

using Message = Expected<void, std::string>;

// Indexed by the weekday number run_calendar computes, where 0 is Sunday, so the order of the
// names must not change.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A "YYYY-MM-DD" text as days since 1970-01-01 (the check has made sure of
// the shape; the values are checked here).
Expected<int64_t, std::string> read_day(const std::string& text, const char* label) {
  // Reads `n` digits at offset `from`, or nothing if the text is too short or holds any other
  // character there; signs and spaces fail as well. With at most four digits asked for, the
  // uint32_t cannot overflow.
  auto number = [&](size_t from, size_t n) -> std::optional<uint32_t> {
    if (text.size() < from + n) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  const std::string lead = std::string("calendar: invalid ") + label + " '" + text + "': ";
  // The three reads skip the separators, so "2024/01/05" gets past them and is caught only by the
  // dash tests. The length test catches trailing text, as in "2024-01-051".
  if (!y || !m || !d || text.size() != 10 || text[4] != '-' || text[7] != '-')
    return unexpected(lead + "input contains invalid characters");
  // The month is tested before days_in_month is called, so that function only sees months 1 to 12.
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(static_cast<int32_t>(*y), *m))
    return unexpected(lead + "input is out of range");
  return days_from_civil(static_cast<int32_t>(*y), *m, *d);
}

// Turns a day number back into the text form read_day accepts. The from_ymd result is dereferenced
// without a test, so `days` must stand for a date it accepts; run_calendar passes only days
// between two that read_day has accepted.
std::string iso_of(int64_t days) {
  const YearMonthDay ymd = civil_from_days(days);
  return format_date(*Date::from_ymd(ymd.year, ymd.month, ymd.day));
}

// "2024-03-15" gives "2024-03"; a text under seven bytes gives an empty key.
std::string month_key(const std::string& iso) { return iso.size() < 7 ? std::string() : iso.substr(0, 7); }

// "2024-08-15" gives month 8, then (8 - 1) / 3 + 1 = 3, so "2024-Q3". A text without two digits at
// the month's place counts as month 1 and lands in Q1.
std::string quarter_key(const std::string& iso) {
  uint32_t month = 1;
  if (iso.size() >= 7 && iso[5] >= '0' && iso[5] <= '9' && iso[6] >= '0' && iso[6] <= '9')
    month = static_cast<uint32_t>((iso[5] - '0') * 10 + (iso[6] - '0'));
  const std::string year = iso.size() < 4 ? std::string() : iso.substr(0, 4);
  // The cast to a signed type keeps month 0 from wrapping: (0 - 1) / 3 truncates to 0, which gives
  // Q1.
  return year + "-Q" + std::to_string((static_cast<int64_t>(month) - 1) / 3 + 1);
}

// Writes one record; `what` names the file in the message.
Message write_record(CsvOutput& out, std::initializer_list<std::string_view> fields, const std::string& what) {
  for (std::string_view f : fields) out.field(f);
  if (auto w = out.end_record(); !w) return unexpected("calendar: write " + what + ": " + w.error());
  return {};
}

// Callers commit a file before they enter the node type or edge that names it, so a failed flush
// returns before the blueprint refers to that file.
Message commit(CsvOutput& out, const std::string& what) {
  if (auto f = out.commit(); !f) return unexpected("calendar: flush " + what + ": " + f.error());
  return {};
}

// The month or quarter level: its node file, its junction file from every
// day, and its node type.
Message write_hierarchy(Blueprint& blueprint, const fs::Path& root, const std::set<std::string>& keys,
                        const std::vector<std::string>& days, const std::string& day_type, const std::string& level,
                        const std::string& key_column, const std::string& edge, std::string (*key_of)(const std::string&),
                        NodeSpec& day_spec) {
  const std::string node_file = "calendar_" + level + ".csv";
  OB_ASSIGN_OR_RETURN(CsvOutput nodes, CsvOutput::create(output_path(root, node_file), "calendar"));
  OB_TRY(write_record(nodes, {key_column}, "hier header"));
  // The set holds each key once and in order, so the key column can serve as the primary key.
  for (const std::string& k : keys) OB_TRY(write_record(nodes, {k}, "hier row"));
  OB_TRY(commit(nodes, "hier"));

  const std::string link_file = "calendar_" + sanitize_file_stem(day_type) + "_" + sanitize_file_stem(edge) + ".csv";
  OB_ASSIGN_OR_RETURN(CsvOutput links, CsvOutput::create(output_path(root, link_file), "calendar"));
  OB_TRY(write_record(links, {"iso", key_column}, "hier junction header"));
  // `key_of` must be the function that filled `keys`; that is what makes every link end at a key
  // in the node file.
  for (const std::string& iso : days) OB_TRY(write_record(links, {iso, key_of(iso)}, "hier junction row"));
  OB_TRY(commit(links, "hier junction"));

  NodeSpec spec;
  spec.csv = output_csv_text(node_file);
  spec.pk = key_column;
  spec.title = key_column;
  // The level name alone is the node type's name, so an entry already under that name is replaced.
  blueprint.nodes.insert_or_assign(level, std::move(spec));
  JunctionEdge j;
  j.csv = output_csv_text(link_file);
  j.source_fk = "iso";
  j.target = level;
  j.target_fk = key_column;
  // The day type is not in the blueprint under this spec yet; the edge goes into the caller's
  // copy, which the caller inserts afterwards.
  day_spec.connections.junction_edges.insert_or_assign(edge, std::move(j));
  return {};
}

// The date key of a link cell: its first ten bytes when they look like
// YYYY-MM-DD (dashes at 4 and 7, only digits and dashes).
std::optional<std::string_view> date_key(const ExprValue& v) {
  if (v.kind() != ExprValue::Kind::String) return std::nullopt;
  const std::string& s = v.as_string();
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i = 0; i < 10; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '-')) return std::nullopt;
  // A time after the date is cut off: "2024-01-15T10:30" gives "2024-01-15". The result is a view
  // into the string held by `v`, so `v` must outlive it.
  return std::string_view(s).substr(0, 10);
}

// Writes a junction file from the source type's pk to the day's iso key, one record per row with a
// usable date, then adds the edge to the source type itself rather than to the day type.
Message run_calendar_link(Blueprint& blueprint, const fs::Path& root, const std::string& day_type,
                          const CalendarLink& link) {
  const NodeSpec* spec = find_node_spec_mut(blueprint, link.from);
  if (!spec) return unexpected("calendar link: unknown source type '" + link.from + "'");
  if (!spec->pk) return unexpected("calendar link: source '" + link.from + "' has no pk");
  if (!spec->csv) return unexpected("calendar link: source '" + link.from + "' has no csv");
  const fs::Path path = source_path(*spec->csv, root);
  OB_ASSIGN_OR_RETURN(bool exists, source_exists(path, "calendar link"));
  // A source file that does not exist is no error: the link is skipped, with neither a file nor an
  // edge.
  if (!exists) return {};
  const std::string pk = *spec->pk;
  const std::string* hint = spec->properties.find(link.date_col);
  const std::optional<std::string> date_hint = hint ? std::optional<std::string>(*hint) : std::nullopt;
  OB_ASSIGN_OR_RETURN(SourceReader reader, SourceReader::open(path, "calendar link", "header", "row"));
  const std::vector<std::string> headers = reader.headers();
  auto id_col = position_of_column(headers, pk);
  if (!id_col) return unexpected("calendar link: pk '" + pk + "' not in source headers");
  auto date_col = position_of_column(headers, link.date_col);
  if (!date_col) return unexpected("calendar link: date_col '" + link.date_col + "' not in source headers");

  const std::string file =
      "calendar_link_" + sanitize_file_stem(link.from) + "_" + sanitize_file_stem(link.edge) + ".csv";
  OB_ASSIGN_OR_RETURN(CsvOutput out, CsvOutput::create(output_path(root, file), "calendar link"));
  out.field(pk);
  out.field("iso");
  if (auto w = out.end_record(); !w) return unexpected("calendar link: write header: " + w.error());
  for (;;) {
    OB_ASSIGN_OR_RETURN(std::optional<CsvTable> chunk, reader.next());
    if (!chunk) break;
    for (size_t r = 0; r < chunk->row_count(); ++r) {
      const ExprValue v = parse_cell_value(chunk->text(r, *date_col), date_hint ? &*date_hint : nullptr);
      auto key = date_key(v);
      // Rows whose cell yields no date key are left out without a message, so the file may hold
      // fewer records than the source, or just the header.
      if (!key) continue;
      out.field(chunk->text(r, *id_col));
      out.field(*key);
      if (auto w = out.end_record(); !w) return unexpected("calendar link: write row: " + w.error());
    }
  }
  if (auto f = out.commit(); !f) return unexpected("calendar link: flush: " + f.error());
  // The edge is added only now, after the commit, so an error while reading or writing leaves the
  // source type without it.
  NodeSpec* target = find_node_spec_mut(blueprint, link.from);
  if (!target) return unexpected(std::string("calendar link source spec disappeared between resolve and mutate"));
  JunctionEdge j;
  j.csv = output_csv_text(file);
  j.source_fk = pk;
  j.target = day_type;
  j.target_fk = "iso";
  target->connections.junction_edges.insert_or_assign(link.edge, std::move(j));
  return {};
}

}  // namespace

// Both ends of the range are included. One pass over the days writes the day file and gathers the
// days, months and quarters; the next-day file and the optional month and quarter levels are built
// from these, and the links come last.
Expected<void, std::string> run_calendar(const ComputeOp::Calendar& op, Blueprint& blueprint, const fs::Path& root) {
  OB_ASSIGN_OR_RETURN(int64_t first, read_day(op.start, "start"));
  OB_ASSIGN_OR_RETURN(int64_t last, read_day(op.end, "end"));
  // Equal dates are allowed and give one day. Turning away a reversed range here also keeps the
  // count below at 1 or more, as a negative one would become a huge size_t in reserve.
  if (last < first) return unexpected("calendar: start (" + op.start + ") must be <= end (" + op.end + ")");
  const std::string& type = op.type;
  const std::string stem = sanitize_file_stem(type);

  std::vector<std::string> days;
  days.reserve(static_cast<size_t>(last - first + 1));
  std::set<std::string> months, quarters;
  const std::string day_file = "calendar_" + stem + ".csv";
  OB_ASSIGN_OR_RETURN(CsvOutput day_out, CsvOutput::create(output_path(root, day_file), "calendar"));
  OB_TRY(write_record(day_out, {"iso", "year", "month", "day", "quarter", "weekday"}, "Date header"));
  for (int64_t d = first; d <= last; ++d) {
    const YearMonthDay ymd = civil_from_days(d);
    std::string iso = iso_of(d);
    // The + 7 is for days before 1970, as % keeps the sign: day -1 gives (-1 + 7 + 4) % 7 = 3,
    // Wednesday, and day 0 gives 11 % 7 = 4, Thursday.
    const int64_t weekday = ((d % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    // The fields are views of temporary strings, which live until the call is over; write_record
    // uses them up before it returns.
    OB_TRY(write_record(day_out,
                        {iso, std::to_string(ymd.year), std::to_string(ymd.month), std::to_string(ymd.day),
                         std::to_string((ymd.month - 1) / 3 + 1), kWeekdays[weekday]},
                        "Date row"));
    months.insert(month_key(iso));
    quarters.insert(quarter_key(iso));
    // `iso` is moved from here, so the month and quarter keys have to be taken first.
    days.push_back(std::move(iso));
  }
  OB_TRY(commit(day_out, "Date"));

  const std::string next_file = "calendar_" + stem + "_" + sanitize_file_stem(op.next_edge) + ".csv";
  OB_ASSIGN_OR_RETURN(CsvOutput next_out, CsvOutput::create(output_path(root, next_file), "calendar"));
  OB_TRY(write_record(next_out, {"iso", "next_iso"}, "NEXT_DAY header"));
  // Each day is paired with the one after it, so 31 days give 30 records and a single day leaves
  // only the header.
  for (size_t i = 0; i + 1 < days.size(); ++i) OB_TRY(write_record(next_out, {days[i], days[i + 1]}, "NEXT_DAY row"));
  OB_TRY(commit(next_out, "NEXT_DAY"));

  NodeSpec spec;
  spec.csv = output_csv_text(day_file);
  spec.pk = "iso";
  spec.title = "iso";
  for (const char* p : {"year", "month", "day", "quarter"}) spec.properties.insert_or_assign(p, "int");
  spec.properties.insert_or_assign("weekday", "string");
  JunctionEdge next;
  next.csv = output_csv_text(next_file);
  next.source_fk = "iso";
  // The target is the calendar's own type: the edge runs from day to day.
  next.target = type;
  next.target_fk = "next_iso";
  spec.connections.junction_edges.insert_or_assign(op.next_edge, std::move(next));
  // A level is written only when its edge is named. This has to come before `spec` is moved into
  // the blueprint, since write_hierarchy adds the edge to it.
  if (op.in_month_edge)
    OB_TRY(write_hierarchy(blueprint, root, months, days, type, "Month", "month_iso", *op.in_month_edge, month_key,
                           spec));
  if (op.in_quarter_edge)
    OB_TRY(write_hierarchy(blueprint, root, quarters, days, type, "Quarter", "quarter_iso", *op.in_quarter_edge,
                           quarter_key, spec));
  blueprint.nodes.insert_or_assign(type, std::move(spec));
  // Links look up their source type in the blueprint, so they run once the day, month and quarter
  // types are in place. The first failing link ends the operation, while what was entered before
  // it stays.
  for (const CalendarLink& link : op.links) OB_TRY(run_calendar_link(blueprint, root, type, link));
  return {};
}

}  // namespace ombrix::blueprint::compute
