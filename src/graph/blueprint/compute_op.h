// The records of a blueprint's "compute" list: one derived-data step each.
//
// A compute entry is tagged by its "op" member ("derive", "filter",
// "chain", "calendar", "aggregate"), which may stand anywhere in the object;
// the other members are taken whole first and read as the operation's
// fields afterwards, so errors in them are reported where the entry ends.
// An entry may also be an array: the tag, then the fields in declared order.
// Reading checks only the JSON shape; expressions are compiled later.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/blueprint/ordered_map.h"
#include "graph/io/json_reader.h"

namespace ombrix::blueprint {

// A connection from each aggregate output node to an existing node.
struct AggregateEdge {
  std::string to;    // target node type
  std::string fk;    // output column holding the target's id
  std::string edge;  // connection type
};

// Rows of another node type joined to their calendar day.
struct CalendarLink {
  std::string from;      // node type whose rows are linked
  std::string date_col;  // column holding the date
  std::string edge;      // connection type
};

struct ComputeOp {
  struct Derive {
    std::string from;
    OrderedMap<std::string> set;  // column name -> row expression
  };
  struct Filter {
    std::string from;
    std::string where;
    std::optional<std::string> into;  // absent: the source type is narrowed
  };
  struct Chain {
    std::string from;
    std::vector<std::string> group_by;
    std::string order_by;
    std::string edge;
  };
  struct Calendar {
    std::string type;  // empty when not given; the build refuses it
    std::string start;
    std::string end;
    std::string next_edge = "NEXT_DAY";
    std::optional<std::string> in_month_edge;
    std::optional<std::string> in_quarter_edge;
    std::optional<std::string> in_year_edge;
    std::vector<CalendarLink> links;
  };
  struct Aggregate {
    std::string from;
    std::vector<std::string> group_by;
    std::string into;
    OrderedMap<std::string> agg;  // output property -> aggregate expression
    std::vector<AggregateEdge> edges;
  };

  // In tag order: derive, filter, chain, calendar, aggregate.
  std::variant<Derive, Filter, Chain, Calendar, Aggregate> op;

  // "derive", "filter", "chain", "calendar" or "aggregate".
  std::string_view kind() const;

  // Reads one element of the "compute" array. Errors carry their position.
  static json::ReadResult<ComputeOp> deserialize(const json::Value& v);
};

}  // namespace ombrix::blueprint
