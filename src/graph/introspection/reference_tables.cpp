/*
 * Writes a reference text either in its stored compact form or as chosen sections between root
 * tags, matching each topic by its folded key and taking the first match.
 */
#include "graph/introspection/reference_tables.h"

namespace ombrix::describe {

Expected<void, std::string> write_reference_topics(std::string& out, const ReferenceTable& table,
                                                   const std::vector<std::string>& topics,
                                                   const std::function<std::string(const std::string&)>& fold) {
  if (topics.empty()) {
    out += table.compact;
    return {};
  }
  out += "<";
  out += table.root;
  out += ">\n";
  for (const std::string& topic : topics) {
    const std::string key = fold(topic);
    const ReferenceKey* found = nullptr;
    for (const ReferenceKey& k : table.keys)
      if (k.key == key) {
        found = &k;
        break;
      }
    // The message quotes the topic as the caller gave it, not the folded key. The opening tag and
    // any sections already appended stay in out.
    if (!found)
      return unexpected(std::string(table.unknown_open) + topic + "'. Available: " + std::string(table.available));
    out += found->section;
  }
  out += "</";
  out += table.root;
  out += ">\n";
  return {};
}

}  // namespace ombrix::describe
