// Which columns of a node type's CSV header become node properties.
//
// Excluded are the `skipped` names, "_geometry", and `parent_fk` unless it is
// a declared property; the id and title columns are kept even when skipped.
// A name repeated in the header is kept once, at its first place.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/blueprint/document.h"

namespace ombrix::blueprint {

// The id column of a node type: `pk`, "id" when absent, "_{type}_id" for
// "auto".
std::string id_column(const NodeSpec& spec, std::string_view type_name);
// The title column: `title`, or the id column when absent.
std::string title_column(const NodeSpec& spec, std::string_view type_name);

class PropertyColumnRule {
 public:
  PropertyColumnRule(const NodeSpec& spec, std::string_view type_name);

  // The test of one header name, without the repeat rule (the streamed
  // loader applies it header by header).
  bool keeps(std::string_view header) const;

  // The kept header names in header order, each once.
  std::vector<std::string> property_columns(std::span<const std::string> header) const;

 private:
  const NodeSpec& spec_;
  std::string id_;
  std::string title_;
};

}  // namespace ombrix::blueprint
