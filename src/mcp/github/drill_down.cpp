/*
 * Answers a request for one cached element by choosing a view of its content. The element is
 * looked up first; then grep takes precedence over a line range, and with neither the element is
 * returned whole or, for a comment segment, as summaries. String content is searched as lines,
 * while structured content is walked recursively so that each match can name the field it came
 * from. Results are JSON text with line numbers counted from 1, and problems come back as plain
 * messages.
 */
#include "mcp/github/drill_down.h"

#include <algorithm>
#include <memory>

#include "mcp/github/decimal.h"
#include "mcp/github/records.h"
#include "mcp/github/text_lines.h"
#include "mcp/server/agent_regex.h"

namespace ombrix::mcp::github {

namespace {

// Invalid UTF-8 in a string is written as the replacement character; with the library's default
// handler, dump would throw on it.
std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

// The last pattern this thread compiled.
struct GrepCache {
  std::string pattern;
  std::unique_ptr<RE2> regex;
};

// The pointer belongs to the calling thread's cache and is valid until that thread asks for a
// different pattern. A pattern that fails to compile leaves the previous entry in place.
Expected<const RE2*, std::string> cached_regex(const std::string& pattern) {
  thread_local GrepCache cache;
  if (cache.regex && cache.pattern == pattern) return cache.regex.get();
  auto compiled = compile_agent_regex(pattern);
  if (!compiled) return unexpected(std::move(compiled).error());
  cache.pattern = pattern;
  cache.regex = std::move(*compiled);
  return cache.regex.get();
}

const RE2& lines_pattern() {
  static const std::unique_ptr<RE2> re = [] {
    auto r = compile_agent_regex("^(\\d+)-(\\d+)$");
    return r ? std::move(*r) : std::make_unique<RE2>("^([0-9]+)-([0-9]+)$");
  }();
  return *re;
}

// E's members without `content`.
Json without_content(const Json& e) {
  Json out = Json::object();
  if (!e.is_object()) return out;
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (it.key() != "content") out[it.key()] = *it;
  }
  return out;
}

std::string not_found(const ElementCache& cache, const FetchRequest& r) {
  std::string out = "Element '" + *r.element_id + "' not found for " + r.repo + "#" + std::to_string(r.number) + ".";
  std::vector<std::string> ids = cache.element_ids(r.repo, r.number);
  if (ids.empty()) return out + "\nNo cached elements. Call fetch_issue first.";
  return out + "\nAvailable: " + join_texts(ids, ", ");
}

// A range of lines, or of items of structured content. A range whose first
// line lies past its clamped end shows nothing rather than failing.
std::string line_range(const Json& e, const Json* content, const std::vector<std::string_view>& lines,
                       const std::string& range) {
  re2::StringPiece a, b;
  if (!RE2::FullMatch(re2::StringPiece(range.data(), range.size()), lines_pattern(), &a, &b)) {
    return "Invalid lines format: '" + range + "'. Use 'start-end', e.g. '40-60'.";
  }
  const uint64_t start = parse_decimal_u64(std::string_view(a.data(), a.size())).value_or(1);
  // The pattern has already ensured digits, so parsing fails only on a number beyond 64 bits. Such
  // an end means "to the last line", as it is clamped to the real count below.
  const uint64_t end = parse_decimal_u64(std::string_view(b.data(), b.size())).value_or(UINT64_MAX);
  // Turns the inclusive range counted from 1 into a half-open one counted from 0: "40-60" gives
  // first 39 and last 60, which is 21 lines. A start of 0 reads from the first line, like 1.
  const uint64_t first = start == 0 ? 0 : start - 1;
  Json out = without_content(e);
  if (content && content->is_array()) {
    const uint64_t n = content->size();
    const uint64_t last = std::min(end, n);
    Json items = Json::array();
    for (uint64_t k = first; k < last; ++k) items.push_back((*content)[size_t(k)]);
    out["content"] = std::move(items);
    out["items_shown"] = std::to_string(start) + "-" + std::to_string(last);
    out["total_items"] = n;
  } else {
    const uint64_t last = std::min<uint64_t>(end, lines.size());
    // The check is needed because the start is not clamped: "90-95" on 50 lines gives first 89 and
    // last 50, which must not reach join_lines.
    out["content"] = first < last ? join_lines(lines, size_t(first), size_t(last)) : std::string();
    out["lines_shown"] = std::to_string(start) + "-" + std::to_string(last);
  }
  return pretty(out);
}

}  // namespace

// Keeps windows as half-open ranges counted from 0 and adds each hit either to the last group or
// to a new one. Lines are visited in order, so comparing with the last group is enough to find
// every overlap.
Json grep_lines(const std::vector<std::string_view>& lines, const RE2& regex, uint64_t context) {
  struct Group {
    Json hits = Json::array();
    size_t start = 0, end = 0;
  };
  std::vector<Group> groups;
  const size_t count = lines.size();
  for (size_t i = 0; i < count; ++i) {
    if (!RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), regex)) continue;
    // Both bounds are compared before any arithmetic, so a huge context cannot wrap around. With
    // 10 lines, a hit at index 4 and context 2, the window is 2 to 7, the end excluded.
    const size_t start = context >= i ? 0 : size_t(i - context);
    const size_t end = context >= count - i ? count : std::min<size_t>(count, i + size_t(context) + 1);
    // Equality joins windows that only touch. With context 1, hits at indexes 2 and 5 have the
    // windows 1 to 4 and 4 to 7, which become one group without a repeated line.
    if (!groups.empty() && groups.back().end >= start) {
      groups.back().hits.push_back(i + 1);
      groups.back().end = std::max(groups.back().end, end);
    } else {
      Group g;
      g.hits.push_back(i + 1);
      g.start = start;
      g.end = end;
      groups.push_back(std::move(g));
    }
  }
  Json out = Json::array();
  for (Group& g : groups) {
    // Only the start needs 1 added: an excluded end counted from 0 is the same number as an
    // included end counted from 1.
    out.push_back(Json{{"lines", std::move(g.hits)},
                       {"context_start", g.start + 1},
                       {"context_end", g.end},
                       {"content", join_lines(lines, g.start, g.end)}});
  }
  return out;
}

// Recurses through objects and arrays and extends the path on the way, so a match in a comment
// body is reported under a field such as "[2].body". Numbers, booleans and nulls yield nothing.
std::vector<Json> grep_value(const Json& value, const RE2& regex, uint64_t context, const std::string& path) {
  std::vector<Json> out;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::string unified;
    unified.reserve(text.size());
    for (size_t k = 0; k < text.size(); ++k) {
      // Drops the carriage return of a CRLF pair, so that a pattern ending in $ matches at the
      // visible end of the line. A lone carriage return stays, and line numbers do not change.
      if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
      unified += text[k];
    }
    for (Json& g : grep_lines(split_lines(unified), regex, context)) {
      g["field"] = path;
      out.push_back(std::move(g));
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::vector<Json> sub = grep_value(*it, regex, context, path.empty() ? it.key() : path + "." + it.key());
      for (Json& m : sub) out.push_back(std::move(m));
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      const Json& item = value[i];
      std::vector<Json> sub = grep_value(item, regex, context, path + "[" + std::to_string(i) + "]");
      // An array item with both an author and a body is taken for a comment. Its details are
      // copied onto every match found below it, since a match alone would not tell who wrote the
      // line.
      if (item.is_object() && item.contains("author") && item.contains("body")) {
        const Json* index = member(item, "_index");
        for (Json& m : sub) {
          for (const char* key : {"author", "created_at", "author_association"}) {
            if (const Json* v = member(item, key)) m[key] = *v;
          }
          if (index) {
            m["comment_index"] = *index;
            m["element_id"] = "comment_" + std::to_string(count_of(item, "_index"));
          }
        }
      }
      for (Json& m : sub) out.push_back(std::move(m));
    }
  }
  return out;
}

Json comment_summaries(const Json& comments) {
  Json out = Json::array();
  for (const Json& c : comments) {
    Json s = Json::object();
    // A missing member becomes null, so every summary has the same keys.
    for (const char* key : {"_index", "author", "created_at", "author_association"}) {
      const Json* v = member(c, key);
      s[key] = v ? *v : Json(nullptr);
    }
    std::string snippet;
    if (const Json* b = member(c, "body"); b && b->is_string()) {
      const std::string& body = b->get_ref<const std::string&>();
      size_t chars = 0;
      for (size_t k = 0; k < body.size() && chars < 80;) {
        const auto c0 = static_cast<unsigned char>(body[k]);
        // The first byte gives the length of a UTF-8 character, so the 80 are counted in
        // characters and none is split. The next line keeps a sequence broken off at the end from
        // reading past the body.
        size_t len = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
        len = std::min(len, body.size() - k);
        const bool c1_control = c0 == 0xC2 && len == 2 && static_cast<unsigned char>(body[k + 1]) <= 0x9F;
        // Control characters are dropped without a space in their place and do not count towards
        // the 80: "a\nb" becomes "ab". The two-byte case covers U+0080 to U+009F.
        if (!(c0 < 0x20 || c0 == 0x7F || c1_control)) {
          snippet.append(body, k, len);
          ++chars;
        }
        k += len;
      }
    }
    s["snippet"] = std::move(snippet);
    out.push_back(std::move(s));
  }
  return out;
}

// The request must carry an element_id, which is dereferenced without a check. `lines` holds views
// into `text`, so `text` must stay unchanged until the result is built.
std::string drill_down(const ElementCache& cache, const FetchRequest& r) {
  const Json* e = cache.find(r.repo, r.number, *r.element_id);
  if (!e) return not_found(cache, r);
  const Json* content = member(*e, "content");
  std::string text;
  bool structured = false;
  if (content && content->is_string()) {
    text = content->get<std::string>();
  } else if (content) {
    text = pretty(*content);
    structured = true;
  }
  const std::vector<std::string_view> lines = split_lines(text);
  if (r.grep) {
    auto regex = cached_regex(*r.grep);
    if (!regex) return "Invalid grep pattern: " + regex.error();
    if (structured) {
      Json matches = Json::array();
      for (Json& m : grep_value(*content, **regex, r.context, "")) matches.push_back(std::move(m));
      const Json* type = member(*e, "type");
      return pretty(Json{{"element_id", *r.element_id},
                         {"type", type && type->is_string() ? *type : Json("unknown")},
                         {"grep", *r.grep},
                         {"matches", std::move(matches)}});
    }
    Json out = without_content(*e);
    out["grep"] = *r.grep;
    out["matches"] = grep_lines(lines, **regex, r.context);
    return pretty(out);
  }
  // Only an array is paged by items. Structured content that is an object falls back to the lines
  // of its pretty-printed text.
  if (r.lines) return line_range(*e, structured ? content : nullptr, lines, *r.lines);
  if (text_of(*e, "type") == "comment_segment" && content && content->is_array()) {
    return pretty(Json{{"element_id", *r.element_id},
                       {"type", "comment_segment"},
                       {"total_comments", content->size()},
                       {"hint", "Use lines='1-20' to paginate, or grep='pattern' to search."},
                       {"comments", comment_summaries(*content)}});
  }
  return pretty(*e);
}

}  // namespace ombrix::mcp::github
