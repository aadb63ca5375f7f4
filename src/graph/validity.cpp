/*
 * Judges a period by looking for a bound that rules it out, so a node with neither bound is valid
 * throughout.
 */
#include "graph/validity.h"

#include "graph/schema.h"

#include <optional>

namespace ombrix {

namespace {

std::optional<Date> date_bound(const NodeData& node, const std::string& field) {
  std::optional<ValueView> v = node.get_field(field);
  if (!v || (*v)->tag() != ValueTag::DateTime) return std::nullopt;
  return (*v)->as_date();
}

}  // namespace

bool is_valid_at(const NodeData& node, const TemporalConfig& config, Date date) {
  // A single date is a period whose start and end coincide, so both questions share the same
  // inclusive comparisons.
  return overlaps(node, config, date, date);
}

bool overlaps(const NodeData& node, const TemporalConfig& config, Date start, Date end) {
  if (std::optional<Date> from = date_bound(node, config.valid_from); from && *from > end) return false;
  if (std::optional<Date> to = date_bound(node, config.valid_to); to && *to < start) return false;
  return true;
}

}  // namespace ombrix
