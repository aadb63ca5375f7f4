#include "sodir/json_text.h"

#include "sodir/text_format.h"
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace ombrix::sodir {
namespace {

// The deepest nesting of arrays and objects, strings skipped; stops early
// once `limit` is passed. Runs before the reader so that its error wins only
// for documents that are otherwise fine up to that point.
bool nesting_within(std::string_view text, size_t limit, size_t& where) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) {
        where = i;
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return true;
}

struct DuplicateKey {
  std::string key;
};

}  // namespace

Expected<Json, std::string> parse_json(std::string_view text, JsonRules rules) {
  size_t where = 0;
  if (!nesting_within(text, rules.max_depth, where)) {
    return unexpected(fmt("nesting deeper than {} levels at byte {}", rules.max_depth, where));
  }
  try {
    if (!rules.reject_duplicates) return Json::parse(text.begin(), text.end());
    // One key set per open container (arrays get an unused one).
    std::vector<absl::flat_hash_set<std::string>> open;
    Json::parser_callback_t check = [&](int, Json::parse_event_t ev, Json& parsed) {
      switch (ev) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: open.emplace_back(); break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
          if (!open.empty()) open.pop_back();
          break;
        case Json::parse_event_t::key:
          if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
            throw DuplicateKey{parsed.get<std::string>()};
          }
          break;
        default: break;
      }
      return true;
    };
    return Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& d) {
    return unexpected(fmt("duplicate field `{}`", d.key));
  } catch (const Json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

std::string json_quote(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ombrix::sodir
