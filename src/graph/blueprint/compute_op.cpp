/*
 * Turns one parsed JSON value into a ComputeOp in two passes. deserialize finds the tag;
 * read_alternative then picks the matching field table and required mask, and read_buffered walks
 * the object members or array items, handing each recognised field by index to a fill function.
 * Nested edge and link records take the same path through read_nested. The tag table, the name
 * table, the variant's alternatives and the switch cases must keep one order, and each field table
 * must agree with its mask and fill function.
 */
#include "graph/blueprint/compute_op.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "graph/blueprint/reading.h"

namespace ombrix::blueprint {

namespace {

using json::Member;
using json::Position;
using json::ReadResult;
using json::Value;

// An index into this table is the tag used throughout: it selects the switch case in
// read_alternative and equals the variant index that kind() looks up.
constexpr std::array<std::string_view, 5> kTags = {"derive", "filter", "chain", "calendar", "aggregate"};
constexpr std::array<std::string_view, 5> kAlternatives = {"Derive", "Filter", "Chain", "Calendar", "Aggregate"};

// The fields of an entry are read from values taken whole first, so their
// errors stand at `at`, where the entry ends.
struct Buffered {
  Position at;

  ReadResult<std::string> text(const Value& v) const {
    if (!v.is_string()) return unexpected(json::invalid_type_at(v, "a string", at));
    return v.text;
  }
  // An explicit null counts as absent and gives an empty optional, while an empty string is kept
  // as a given value. Fields read with text() refuse null.
  ReadResult<std::optional<std::string>> optional_text(const Value& v) const {
    if (v.is_null()) return std::optional<std::string>{};
    OB_ASSIGN_OR_RETURN(std::string s, text(v));
    return std::optional<std::string>{std::move(s)};
  }
  ReadResult<std::vector<std::string>> text_list(const Value& v) const {
    return list<std::string>(v, [this](const Value& x) { return text(x); });
  }
  ReadResult<OrderedMap<std::string>> text_map(const Value& v) const {
    return read_ordered_map<std::string>(v, [this](const Value& x) { return text(x); }, at);
  }
  template <class T, class F>
  ReadResult<std::vector<T>> list(const Value& v, F&& read_one) const {
    if (!v.is_array()) return unexpected(json::invalid_type_at(v, "a sequence", at));
    std::vector<T> out;
    out.reserve(v.items.size());
    // The first bad element ends the read with its error, and the elements already converted are
    // dropped.
    for (const Value& item : v.items) {
      OB_ASSIGN_OR_RETURN(T one, read_one(item));
      out.push_back(std::move(one));
    }
    return out;
  }
};

// What a record must look like. `fields` only views a table, which must outlive the shape; bit i
// of `required` stands for fields[i], which limits a record to 64 fields.
struct Shape {
  std::string_view name;  // "struct AggregateEdge", "struct variant ComputeOp::Filter"
  std::span<const std::string_view> fields;
  uint64_t required;
};

std::string elements_in_sequence(size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// A buffered record: `members` (object form, unknown names ignored) or
// `items` (array form, fields in declared order).
template <class F>
ReadResult<void> read_buffered(const std::vector<Member>* members, std::span<const Value> items, const Shape& shape,
                               Position at, F&& on_field) {
  const size_t count = shape.fields.size();
  if (members) {
    // Bit i is set once fields[i] has been read. The mask serves both to refuse a repeated name
    // and to find missing fields afterwards.
    uint64_t seen = 0;
    for (const Member& m : *members) {
      size_t index = count;
      for (size_t i = 0; i < count; ++i) {
        if (shape.fields[i] == m.key) {
          index = i;
          break;
        }
      }
      // Unknown names are skipped before the duplicate test, so a repeated unknown name is
      // accepted too.
      if (index == count) continue;
      const uint64_t bit = uint64_t{1} << index;
      if (seen & bit) return unexpected(json::duplicate_field(shape.fields[index], at));
      seen |= bit;
      OB_TRY(on_field(index, m.value));
    }
    // Missing fields are looked for in declared order, whatever the order of the members, so the
    // error names the first one declared. A missing optional field leaves the record's default
    // untouched.
    for (size_t i = 0; i < count; ++i) {
      const uint64_t bit = uint64_t{1} << i;
      if ((shape.required & bit) && !(seen & bit)) return unexpected(json::missing_field(shape.fields[i], at));
    }
    return {};
  }
  const size_t given = items.size();
  // The loop covers the declared fields rather than the items, so a short array may omit trailing
  // optional fields. A filter with one item after the tag fails at i = 1, because `where` is
  // required; with two items it succeeds and `into` stays unset.
  for (size_t i = 0; i < count; ++i) {
    if (i < given) {
      OB_TRY(on_field(i, items[i]));
    } else if (shape.required & (uint64_t{1} << i)) {
      std::string expected(shape.name);
      expected += " with " + std::to_string(count) + " elements";
      return unexpected(json::invalid_length(i, expected, at));
    }
  }
  // Surplus items are reported only after the declared fields have been read, so an error within a
  // field comes first. Four filter items give length 4 against "3 elements in sequence".
  if (given > count) return unexpected(json::invalid_length(given, elements_in_sequence(count), at));
  return {};
}

// Reads a record nested in an entry, as an object or an array. `out` starts default-constructed
// and `fill` stores the value for field index i, so omitted optional fields would keep their
// defaults.
template <class T, class F>
ReadResult<T> read_nested(const Value& v, const Shape& shape, Position at, F&& fill) {
  T out;
  auto on_field = [&](size_t i, const Value& x) { return fill(out, i, x); };
  if (v.is_object()) {
    OB_TRY(read_buffered(&v.members, {}, shape, at, on_field));
  } else if (v.is_array()) {
    OB_TRY(read_buffered(nullptr, v.items, shape, at, on_field));
  } else {
    return unexpected(json::invalid_type_at(v, shape.name, at));
  }
  return out;
}

// The positions are part of the format: they fix the order of the array form and are the indices
// the fill functions below test. Reordering names here without changing those functions would
// store values in the wrong members.
constexpr std::array<std::string_view, 3> kAggregateEdgeFields = {"to", "fk", "edge"};
constexpr std::array<std::string_view, 3> kCalendarLinkFields = {"from", "date_col", "edge"};

ReadResult<std::vector<AggregateEdge>> read_aggregate_edges(const Value& v, const Buffered& b) {
  // The mask 0b111 makes all three fields required. The shape can be static because its name and
  // field table have static lifetime.
  static const Shape shape{"struct AggregateEdge", kAggregateEdgeFields, 0b111};
  return b.list<AggregateEdge>(v, [&](const Value& item) {
    return read_nested<AggregateEdge>(item, shape, b.at, [&](AggregateEdge& e, size_t i, const Value& x) {
      return assign(i == 0 ? e.to : i == 1 ? e.fk : e.edge, b.text(x));
    });
  });
}

ReadResult<std::vector<CalendarLink>> read_calendar_links(const Value& v, const Buffered& b) {
  static const Shape shape{"struct CalendarLink", kCalendarLinkFields, 0b111};
  return b.list<CalendarLink>(v, [&](const Value& item) {
    return read_nested<CalendarLink>(item, shape, b.at, [&](CalendarLink& l, size_t i, const Value& x) {
      return assign(i == 0 ? l.from : i == 1 ? l.date_col : l.edge, b.text(x));
    });
  });
}

// As with the nested tables, order matters here: it sets the array form, the bits of the masks and
// the indices in the switch below.
constexpr std::array<std::string_view, 2> kDeriveFields = {"from", "set"};
constexpr std::array<std::string_view, 3> kFilterFields = {"from", "where", "into"};
constexpr std::array<std::string_view, 4> kChainFields = {"from", "group_by", "order_by", "edge"};
constexpr std::array<std::string_view, 8> kCalendarFields = {
    "type", "start", "end", "next_edge", "in_month_edge", "in_quarter_edge", "in_year_edge", "links"};
constexpr std::array<std::string_view, 5> kAggregateFields = {"from", "group_by", "into", "agg", "edges"};

// Reads the alternative `tag` names from the buffered members or items.
ReadResult<ComputeOp> read_alternative(size_t tag, const std::vector<Member>* members, std::span<const Value> items,
                                       Position at) {
  const Buffered b{at};
  // Kept in a local string because the shape built in `read` only views it; it must live until the
  // chosen case has returned.
  const std::string name = "struct variant ComputeOp::" + std::string(kAlternatives[tag]);
  // Shared by all five cases: starts from the default alternative, fills it field by field and
  // wraps it in a ComputeOp. The caller's alternative type T decides which variant member is set.
  auto read = [&]<class T>(T out, std::span<const std::string_view> fields, uint64_t required,
                           auto&& fill) -> ReadResult<ComputeOp> {
    const Shape shape{name, fields, required};
    OB_TRY(read_buffered(members, items, shape, at, [&](size_t i, const Value& x) { return fill(out, i, x); }));
    return ComputeOp{std::move(out)};
  };
  switch (tag) {
    case 0:
      return read(ComputeOp::Derive{}, kDeriveFields, 0b11, [&](ComputeOp::Derive& d, size_t i, const Value& x) {
        return i == 0 ? assign(d.from, b.text(x)) : assign(d.set, b.text_map(x));
      });
    case 1:
      // 0b011 requires `from` and `where`; bit 2, `into`, is clear and may be missing or null.
      return read(ComputeOp::Filter{}, kFilterFields, 0b011, [&](ComputeOp::Filter& f, size_t i, const Value& x) {
        if (i == 2) return assign(f.into, b.optional_text(x));
        return assign(i == 0 ? f.from : f.where, b.text(x));
      });
    case 2:
      return read(ComputeOp::Chain{}, kChainFields, 0b1111, [&](ComputeOp::Chain& c, size_t i, const Value& x) {
        if (i == 1) return assign(c.group_by, b.text_list(x));
        return assign(i == 0 ? c.from : i == 2 ? c.order_by : c.edge, b.text(x));
      });
    case 3:
      // 0b110 requires only `start` and `end`. A missing `type` stays empty here and is refused by
      // check_calendar, and a missing `next_edge` keeps "NEXT_DAY".
      return read(ComputeOp::Calendar{}, kCalendarFields, 0b110,
                  [&](ComputeOp::Calendar& c, size_t i, const Value& x) -> ReadResult<void> {
                    switch (i) {
                      case 0: return assign(c.type, b.text(x));
                      case 1: return assign(c.start, b.text(x));
                      case 2: return assign(c.end, b.text(x));
                      case 3: return assign(c.next_edge, b.text(x));
                      case 4: return assign(c.in_month_edge, b.optional_text(x));
                      case 5: return assign(c.in_quarter_edge, b.optional_text(x));
                      case 6: return assign(c.in_year_edge, b.optional_text(x));
                      default: return assign(c.links, read_calendar_links(x, b));
                    }
                  });
    default:
      // 0b1111 covers the first four fields. `edges`, at index 4, may be left out and is then an
      // empty list, but null is refused because a sequence is expected.
      return read(ComputeOp::Aggregate{}, kAggregateFields, 0b1111,
                  [&](ComputeOp::Aggregate& a, size_t i, const Value& x) -> ReadResult<void> {
                    switch (i) {
                      case 0: return assign(a.from, b.text(x));
                      case 1: return assign(a.group_by, b.text_list(x));
                      case 2: return assign(a.into, b.text(x));
                      case 3: return assign(a.agg, b.text_map(x));
                      default: return assign(a.edges, read_aggregate_edges(x, b));
                    }
                  });
  }
}

// The tag value: a string naming one of the five operations.
ReadResult<size_t> read_tag(const Value& v) {
  if (!v.is_string()) return unexpected(json::invalid_type(v, "variant identifier"));
  // The match is exact and case-sensitive, so "Filter" is an unknown variant.
  for (size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == v.text) return i;
  std::string msg = "unknown variant `" + v.text + "`, expected one of ";
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += '`';
    msg += kTags[i];
    msg += '`';
  }
  return unexpected(json::at(msg, v.last));
}

}  // namespace

std::string_view ComputeOp::kind() const { return kTags[op.index()]; }

ReadResult<ComputeOp> ComputeOp::deserialize(const Value& v) {
  if (v.is_object()) {
    std::optional<size_t> tag;
    // The whole object is scanned even after the tag is found, so that a second "op" is refused.
    // Faults in the tag are therefore reported before those in the fields.
    for (const Member& m : v.members) {
      if (m.key != "op") continue;
      if (tag) return unexpected(json::duplicate_field("op", m.key_end));
      OB_ASSIGN_OR_RETURN(tag, read_tag(m.value));
    }
    if (!tag) return unexpected(json::missing_field("op", v.last));
    // "op" is no field of any alternative, so the field pass skips it.
    return read_alternative(*tag, &v.members, {}, v.last);
  }
  if (v.is_array()) {
    if (v.items.empty()) return unexpected(json::missing_field("op", v.last));
    OB_ASSIGN_OR_RETURN(size_t tag, read_tag(v.items.front()));
    // The tag is cut off before the fields are read, so field indices start at 0 and the counts in
    // length errors leave the tag out.
    return read_alternative(tag, nullptr, std::span<const Value>(v.items).subspan(1), v.last);
  }
  return unexpected(json::invalid_type(v, "internally tagged enum ComputeOp"));
}

}  // namespace ombrix::blueprint
