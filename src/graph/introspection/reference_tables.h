// The storage shared by the two references: a key table that maps each
// case-folded topic key (aliases included) to its stored section, and the
// topic writer that both references run with their own case folding.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ombrix::describe {

struct ReferenceKey {
  std::string_view key;      // as compared, after case folding
  std::string_view section;  // stored lines, indentation and line feeds included
};

struct ReferenceTable {
  std::string_view root;           // element name of the whole reference
  std::string_view unknown_open;   // error text before the quoted topic
  std::string_view available;      // the fixed list the error ends with
  std::string_view compact;        // the compact reference
  std::span<const ReferenceKey> keys;
};

// Appends the sections of the topics between the root's tags, or the
// compact text when there are none; stops at the first unknown topic.
Expected<void, std::string> write_reference_topics(std::string& out, const ReferenceTable& table,
                                                   const std::vector<std::string>& topics,
                                                   const std::function<std::string(const std::string&)>& fold);

}  // namespace ombrix::describe
