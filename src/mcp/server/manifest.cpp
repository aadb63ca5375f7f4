/*
 * Reads a YAML manifest into a Manifest and renders one back as JSON. load reads the file, checks
 * its encoding, parses it and requires a mapping; from_mapping then validates section by section
 * and returns the first error found, so a caller gets either a complete manifest or none. Checker
 * supplies the shared tests and stamps errors with the manifest's path. Keys outside the allowed
 * lists are rejected, so a new key needs both its list entry and its handling. Checks are on shape
 * alone: the source roots and modules named are not opened.
 */
#include "mcp/server/manifest.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/fs.h"
#include "common/text.h"
#include "mcp/server/globs.h"

namespace ombrix::mcp {

namespace {

// Text for error messages; is_identifier does the actual matching by hand, so the two must be
// changed together.
constexpr std::string_view kIdentPattern = "^[a-zA-Z_][a-zA-Z0-9_]*$";

using Fail = Unexpected<ManifestError>;

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(items[i]);
  }
  return out + "]";
}

// Bundles the manifest path with the checks that report against it. It holds a reference, so the
// string must outlive it; load and from_mapping each keep one as a local built from their own path
// parameter.
class Checker {
 public:
  explicit Checker(const std::string& path) : path_(path) {}

  // Paths are bytes and may not be UTF-8, hence the lossy copy. Fail converts to whichever
  // Expected the calling function returns.
  Fail fail(std::string message) const { return unexpected(ManifestError{lossy_utf8(path_), std::move(message)}); }

  // Gathers the unknown keys before failing, so one message names them all. They are sorted to
  // make the text independent of file order, while the allowed list keeps the order given. Keys
  // zed and abc yield: unknown top-level keys: ["abc", "zed"].
  Expected<void, ManifestError> known_keys(const YamlNode& map, const std::vector<std::string>& allowed,
                                           const char* label) const {
    std::vector<std::string> unknown;
    for (const auto& [k, v] : map.entries) {
      // A key that is not text gets a placeholder that matches no allowed name, so it too is
      // reported.
      const std::string name = k.is_text() ? k.text : "<non-string-key>";
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) unknown.push_back(name);
    }
    if (unknown.empty()) return {};
    std::sort(unknown.begin(), unknown.end());
    return fail(std::string("unknown ") + label + ": " + list_text(unknown) + ". Allowed: " + list_text(allowed));
  }

  // Absent or null: none; an untagged text: it; else "{key} must be a string".
  Expected<std::optional<std::string>, ManifestError> optional_string(const YamlNode& map, const char* key) const {
    const YamlNode* v = map.find(key);
    if (!v || (v->is_null() && !v->tagged())) return std::optional<std::string>();
    if (!v->is_text() || v->tagged()) return fail(std::string(key) + " must be a string");
    return std::optional<std::string>(v->text);
  }

  Expected<nlohmann::json, ManifestError> to_json(const YamlNode& n) const {
    auto j = yaml_node_to_json(n);
    if (!j) return unexpected(ManifestError{"<manifest>", "yaml\u2192json conversion failed: " + j.error()});
    return std::move(*j);
  }

 private:
  const std::string& path_;
};

// Tells a bare null, which counts as leaving the key out, from one with an explicit tag, which
// falls through to the type checks and is rejected there. A missing node gives false, so callers
// test for that separately.
bool plain_null(const YamlNode* v) { return v && v->is_null() && !v->tagged(); }

}  // namespace

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t cp = next_code_point(s, pos);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  return out + "\"";
}

// ASCII only and independent of locale: _a1 passes, while 1a, a-b and the empty string fail. The
// empty test must come first because s[0] is read next.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Normalises one pattern and returns its text, not the compiled rule. Surrounding white space goes
// first, then one leading ./, so "  ./lib-*  " becomes "lib-*". The prefix has to go before the
// slash test, which would otherwise reject it.
Expected<std::string, std::string> parse_applies_to(std::string_view pattern) {
  std::string_view t = pattern;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (t.empty()) return unexpected(std::string("workspace.applies_to: pattern must not be empty"));
  if (t.size() >= 2 && t.substr(0, 2) == "./") {
    t.remove_prefix(2);
    if (t.empty()) {
      return unexpected(std::string("workspace.applies_to: pattern must not be empty after stripping `./` prefix"));
    }
  }
  const std::string q = quoted_text(pattern);
  if (t.find('/') != std::string_view::npos) {
    return unexpected("workspace.applies_to: pattern " + q +
                      " must be a single path segment (no embedded `/`) \u2014 parent-walk discovery is bounded to "
                      "one level");
  }
  // An exact match: a..b gets past this line, whereas ./.. was reduced to .. above and is refused.
  if (t == "..") return unexpected("workspace.applies_to: pattern " + q + " must not contain `..`");
  // Parsed just to prove the syntax; the resulting rule is dropped.
  auto rule = parse_glob_rule(t, GlobDialect::PlainGlob);
  if (!rule) return unexpected("workspace.applies_to: invalid glob pattern " + q + ": " + rule.error());
  return std::string(t);
}

Expected<Manifest, ManifestError> Manifest::load(const std::string& path) {
  Checker c(path);
  std::string text;
  {
    auto read = fs::read_file(fs::Path(path));
    if (!read) return c.fail("read error: " + fs::error_text(read.error()));
    text = std::move(*read);
  }
  // Checked ahead of the parser so that bad bytes are reported as a read error and not as a YAML
  // one.
  if (auto bad = check_utf8(text)) return c.fail("read error: stream did not contain valid UTF-8");
  auto doc = parse_yaml(text);
  if (!doc) return c.fail("YAML parse error: " + doc.error());
  // Starts as an empty mapping, so a file with no document or a bare null loads as a manifest with
  // default settings. A tagged null is moved into root and fails the mapping test.
  YamlNode root;
  root.kind = YamlNode::Kind::Map;
  if (*doc && !((*doc)->is_null() && !(*doc)->tagged())) root = std::move(**doc);
  if (!root.is_map()) return c.fail("top-level must be a mapping");
  return from_mapping(root, path);
}

// Validates sections in a fixed order and stops at the first fault: a file with a bad tools list
// and a bad name reports the tools, as the plain text keys are read last. m is local, so failing
// leaves nothing half filled. top must already be a mapping, which load ensures.
Expected<Manifest, ManifestError> Manifest::from_mapping(const YamlNode& top, const std::string& path) {
  Checker c(path);
  Manifest m;
  OB_TRY(c.known_keys(top,
                      {"name", "instructions", "overview_prefix", "source_root", "source_roots", "trust", "tools",
                       "embedder", "builtins", "env_file", "workspace", "extensions", "skills"},
                      "top-level keys"));
  const YamlNode* root = top.find("source_root");
  const YamlNode* roots = top.find("source_roots");
  // Presence decides, not value: writing both keys is refused even when one is null.
  if (root && roots) return c.fail("specify either source_root (str) or source_roots (list), not both");
  if (root) {
    if (!root->is_text() || root->text.empty()) return c.fail("source_root must be a non-empty string");
    // The single form becomes a one-item list, so to_json has one form to write.
    m.source_roots.push_back(root->text);
  } else if (roots) {
    if (!roots->is_seq()) return c.fail("source_roots must be a list of non-empty strings");
    if (roots->items.empty()) return c.fail("source_roots must be non-empty when set");
    for (const YamlNode& r : roots->items) {
      if (!r.is_text() || r.text.empty()) return c.fail("source_roots must be a list of non-empty strings");
      m.source_roots.push_back(r.text);
    }
  }
  // Unlike embedder or workspace, a null trust or tools is an error; leave the key out to get the
  // defaults.
  if (const YamlNode* trust = top.find("trust")) {
    if (!trust->is_map()) return c.fail("trust must be a mapping");
    OB_TRY(c.known_keys(*trust, {"allow_python_tools", "allow_embedder", "allow_query_preprocessor"}, "trust keys"));
    // Pairs each key with the address of its field so that one loop serves all three. A new flag
    // needs a row here, an entry in the allowed list above and a line in to_json.
    for (auto [key, field] : {std::pair{"allow_python_tools", &m.trust.allow_python_tools},
                              std::pair{"allow_embedder", &m.trust.allow_embedder},
                              std::pair{"allow_query_preprocessor", &m.trust.allow_query_preprocessor}}) {
      if (const YamlNode* v = trust->find(key)) {
        if (!v->is_bool()) return c.fail(std::string("trust.") + key + " must be a bool");
        *field = v->b;
      }
    }
  }
  if (const YamlNode* tools = top.find("tools")) {
    if (!tools->is_seq()) return c.fail("tools must be a list");
    // Names taken so far, across all kinds of tool, for the duplicate test at the end of the loop.
    std::set<std::string> names;
    for (size_t idx = 0; idx < tools->items.size(); ++idx) {
      const YamlNode& e = tools->items[idx];
      const std::string at = "tools[" + std::to_string(idx) + "]";
      if (!e.is_map()) return c.fail(at + " must be a mapping");
      OB_TRY(c.known_keys(e, {"name", "description", "parameters", "cypher", "python", "function", "bundled", "hidden",
                              "rename"},
                          "tool keys"));
      std::vector<std::string> kinds;
      for (const char* k : {"cypher", "python", "bundled"}) {
        // Counts keys that are present whatever they hold, so cypher: null beside a python path is
        // still two kinds.
        if (e.find(k)) kinds.emplace_back(k);
      }
      if (kinds.empty()) return c.fail(at + " needs exactly one of: " + list_text({"cypher", "python", "bundled"}));
      if (kinds.size() > 1) return c.fail(at + " has multiple kinds set (" + list_text(kinds) + "); pick exactly one");
      std::string effective;
      if (kinds[0] == "bundled") {
        const YamlNode* b = e.find("bundled");
        if (!b->is_text() || !is_identifier(b->text)) {
          return c.fail(at + " `bundled:` must be a string naming a bundled tool (must match " +
                        std::string(kIdentPattern) + ")");
        }
        BundledTool t;
        t.name = b->text;
        const std::string who = at + " bundled override " + quoted_text(t.name);
        // Presence alone is refused here, even with a null value, since an override adjusts an
        // existing tool and does not define one.
        for (const char* k : {"name", "parameters", "function"}) {
          if (e.find(k)) {
            return c.fail(who + " cannot set `" + k +
                          ":` (only `description:`, `hidden:`, and `rename:` are permitted on overrides)");
          }
        }
        const YamlNode* d = e.find("description");
        if (d && !plain_null(d)) {
          if (!d->is_text() || d->tagged()) return c.fail(who + ".description must be a string");
          t.description = d->text;
        }
        const YamlNode* h = e.find("hidden");
        if (h && !plain_null(h)) {
          if (!h->is_bool() || h->tagged()) return c.fail(who + ".hidden must be a bool");
          t.hidden = h->b;
        }
        const YamlNode* r = e.find("rename");
        if (r && !plain_null(r)) {
          if (!r->is_text() || r->tagged()) return c.fail(who + ".rename must be a string");
          if (!is_identifier(r->text)) {
            return c.fail(who + ".rename must be a valid identifier (" + std::string(kIdentPattern) + "), got " +
                          quoted_text(r->text));
          }
          t.rename = r->text;
        }
        effective = t.name;
        m.tools.emplace_back(std::move(t));
      } else {
        const YamlNode* n = e.find("name");
        if (!n || !n->is_text() || !is_identifier(n->text)) {
          return c.fail(at + " needs a string `name:` matching " + std::string(kIdentPattern));
        }
        const std::string who = at + " (" + quoted_text(n->text) + ")";
        // known_keys accepts hidden whatever the kind, so cypher and python entries are turned
        // away here.
        if (e.find("hidden")) return c.fail(who + " `hidden:` is only valid on `bundled:` override entries");
        std::optional<std::string> description;
        const YamlNode* d = e.find("description");
        if (d && !plain_null(d)) {
          if (!d->is_text() || d->tagged()) return c.fail(who + ".description must be a string");
          description = d->text;
        }
        std::optional<nlohmann::json> parameters;
        const YamlNode* p = e.find("parameters");
        if (p && !p->is_null()) {
          if (!p->is_map()) return c.fail(who + ".parameters must be a mapping");
          OB_ASSIGN_OR_RETURN(parameters, c.to_json(*p));
        }
        if (kinds[0] == "cypher") {
          const YamlNode* q = e.find("cypher");
          // all_of is true for empty text, so this one test catches empty and all-white-space
          // queries; a query that passes is stored untrimmed.
          const bool blank = !q->is_text() || std::all_of(q->text.begin(), q->text.end(), [](char ch) {
            return ch == ' ' || (ch >= '\t' && ch <= '\r');
          });
          if (blank) return c.fail(who + ".cypher must be a non-empty string");
          m.tools.emplace_back(CypherTool{n->text, q->text, std::move(description), std::move(parameters)});
        } else {
          const YamlNode* py = e.find("python");
          if (!py->is_text() || py->text.empty()) return c.fail(who + ".python must be a non-empty path string");
          const YamlNode* f = e.find("function");
          if (!f || !f->is_text() || !is_identifier(f->text)) {
            return c.fail(who + " python tools need `function:` set to a valid Python identifier");
          }
          m.tools.emplace_back(PythonTool{n->text, py->text, f->text, std::move(description), std::move(parameters)});
        }
        effective = n->text;
      }
      // insert reports false for a name already present, so a bundled override of search and a
      // cypher tool called search collide.
      if (!names.insert(effective).second) return c.fail("duplicate tool name: " + quoted_text(effective));
    }
  }
  // A null section counts as absent, leaving m.embedder unset; the same test guards builtins,
  // workspace and extensions.
  if (const YamlNode* e = top.find("embedder"); e && !e->is_null()) {
    if (!e->is_map()) return c.fail("embedder must be a mapping");
    OB_TRY(c.known_keys(*e, {"module", "class", "kwargs"}, "embedder keys"));
    EmbedderSpec spec;
    const YamlNode* mod = e->find("module");
    if (!mod || !mod->is_text() || mod->text.empty()) {
      return c.fail("embedder.module must be a non-empty string (path or dotted name)");
    }
    spec.module = mod->text;
    const YamlNode* cls = e->find("class");
    if (!cls || !cls->is_text() || !is_identifier(cls->text)) {
      return c.fail("embedder.class must be a valid identifier matching " + std::string(kIdentPattern));
    }
    spec.class_name = cls->text;
    if (const YamlNode* kw = e->find("kwargs"); kw && !kw->is_null()) {
      if (!kw->is_map()) return c.fail("embedder.kwargs must be a mapping");
      OB_ASSIGN_OR_RETURN(spec.kwargs, c.to_json(*kw));
      if (!spec.kwargs.is_object()) return c.fail("embedder.kwargs must be a mapping");
    }
    m.embedder = std::move(spec);
  }
  if (const YamlNode* b = top.find("builtins"); b && !b->is_null()) {
    if (!b->is_map()) return c.fail("builtins must be a mapping");
    OB_TRY(c.known_keys(*b, {"save_graph", "temp_cleanup"}, "builtins keys"));
    // Inside the section a null is not forgiven: save_graph: null fails the bool test.
    if (const YamlNode* s = b->find("save_graph")) {
      if (!s->is_bool()) return c.fail("builtins.save_graph must be a bool");
      m.builtins.save_graph = s->b;
    }
    if (const YamlNode* t = b->find("temp_cleanup")) {
      const std::string allowed = list_text({"never", "on_overview"});
      if (!t->is_text()) return c.fail("builtins.temp_cleanup must be one of " + allowed);
      if (t->text == "never") {
        m.builtins.temp_cleanup = TempCleanup::Never;
      } else if (t->text == "on_overview") {
        m.builtins.temp_cleanup = TempCleanup::OnOverview;
      } else {
        return c.fail("builtins.temp_cleanup must be one of " + allowed + ", got " + quoted_text(t->text));
      }
    }
  }
  if (const YamlNode* w = top.find("workspace"); w && !w->is_null()) {
    if (!w->is_map()) return c.fail("workspace must be a mapping");
    OB_TRY(c.known_keys(*w, {"kind", "root", "watch", "applies_to"}, "workspace keys"));
    WorkspaceSpec spec;
    // kind, root, watch and applies_to may each be bare null, which keeps the WorkspaceSpec
    // default. Rules that join two keys wait until all four are read.
    if (const YamlNode* k = w->find("kind"); k && !plain_null(k)) {
      const std::string allowed = list_text({"github", "local"});
      if (!k->is_text() || k->tagged()) return c.fail("workspace.kind must be one of " + allowed);
      if (k->text == "github") {
        spec.kind = WorkspaceKind::Github;
      } else if (k->text == "local") {
        spec.kind = WorkspaceKind::Local;
      } else {
        return c.fail("workspace.kind must be one of " + allowed + ", got " + quoted_text(k->text));
      }
    }
    if (const YamlNode* r = w->find("root"); r && !plain_null(r)) {
      if (!r->is_text() || r->tagged() || r->text.empty()) return c.fail("workspace.root must be a non-empty string");
      spec.root = r->text;
    }
    if (const YamlNode* wa = w->find("watch"); wa && !plain_null(wa)) {
      if (!wa->is_bool() || wa->tagged()) return c.fail("workspace.watch must be a bool");
      spec.watch = wa->b;
    }
    if (const YamlNode* a = w->find("applies_to"); a && !plain_null(a)) {
      if (a->is_text() && !a->tagged()) {
        auto p = parse_applies_to(a->text);
        if (!p) return c.fail(p.error());
        // Stored as a single string, whereas a list stays a list even with one item; to_json keeps
        // that difference.
        spec.applies_to = *p;
      } else if (a->is_seq() && !a->tagged()) {
        if (a->items.empty()) return c.fail("workspace.applies_to: list must contain at least one pattern");
        std::vector<std::string> patterns;
        for (size_t i = 0; i < a->items.size(); ++i) {
          const YamlNode& item = a->items[i];
          if (!item.is_text()) return c.fail("workspace.applies_to[" + std::to_string(i) + "] must be a string");
          auto p = parse_applies_to(item.text);
          if (!p) return c.fail("workspace.applies_to[" + std::to_string(i) + "]: " + p.error());
          patterns.push_back(*p);
        }
        spec.applies_to = std::move(patterns);
      } else {
        return c.fail("workspace.applies_to must be a non-empty string (a pattern) or a list of patterns");
      }
    }
    // Tested after the keys are read, so root and kind may appear in either order. Both this rule
    // and the next use the final kind, including the default when the key was left out.
    if (spec.kind == WorkspaceKind::Local && !spec.root) {
      return c.fail("workspace.kind: local requires workspace.root to be set");
    }
    if (spec.watch && spec.kind == WorkspaceKind::Github) {
      return c.fail("workspace.watch is only valid with workspace.kind: local");
    }
    m.workspace = std::move(spec);
  }
  if (const YamlNode* x = top.find("extensions"); x && !x->is_null()) {
    if (!x->is_map()) return c.fail("extensions must be a mapping (downstream-binary-specific keys)");
    OB_ASSIGN_OR_RETURN(m.extensions, c.to_json(*x));
    if (!m.extensions.is_object()) return c.fail("extensions must be a mapping");
  }
  // Null, untagged false and a missing key all leave m.skills unset, which to_json writes as
  // false. An empty list differs: it sets skills to a list with no entries, written as [].
  if (const YamlNode* s = top.find("skills"); s && !plain_null(s) && !(s->is_bool() && !s->tagged() && !s->b)) {
    const std::string general =
        "skills must be `false`, `true`, a path string, or a list of (true | path string) entries";
    if (s->tagged()) return c.fail(general);
    std::vector<SkillSource> list;
    if (s->is_bool()) {
      // true is shorthand for the list [true], so m.skills has one shape whichever form was
      // written.
      list.emplace_back(true);
    } else if (s->is_text()) {
      if (s->text.empty()) return c.fail("skills: path must be a non-empty string");
      list.emplace_back(s->text);
    } else if (s->is_seq()) {
      for (size_t i = 0; i < s->items.size(); ++i) {
        const YamlNode& item = s->items[i];
        const std::string at = "skills[" + std::to_string(i) + "]: ";
        if (item.is_bool() && !item.tagged()) {
          if (!item.b) {
            return c.fail(at + "`false` is not a valid entry in a `skills:` list (only `true` for bundled, or a path "
                               "string)");
          }
          list.emplace_back(true);
        } else if (item.is_text() && !item.tagged()) {
          if (item.text.empty()) return c.fail(at + "path must be a non-empty string");
          list.emplace_back(item.text);
        } else {
          return c.fail(at + "each entry must be `true` (for bundled) or a path string");
        }
      }
    } else {
      return c.fail(general);
    }
    m.skills = std::move(list);
  }
  m.yaml_path = path;
  OB_ASSIGN_OR_RETURN(m.name, c.optional_string(top, "name"));
  OB_ASSIGN_OR_RETURN(m.instructions, c.optional_string(top, "instructions"));
  OB_ASSIGN_OR_RETURN(m.overview_prefix, c.optional_string(top, "overview_prefix"));
  OB_ASSIGN_OR_RETURN(m.env_file, c.optional_string(top, "env_file"));
  return m;
}

namespace {

// Makes an unset value an explicit null, so the key still appears in the output. Both arms must be
// json for the conditional to have one type.
nlohmann::json opt(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }

}  // namespace

// Writes the full set of top-level keys even when values are unset, so readers can rely on each
// being present. nlohmann::json objects sort their keys, so the order of the assignments does not
// affect the text. A braced list of pairs whose first items are strings becomes an object; other
// braced lists become arrays.
nlohmann::json Manifest::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["builtins"] = {{"save_graph", builtins.save_graph},
                     {"temp_cleanup", builtins.temp_cleanup == TempCleanup::Never ? "never" : "on_overview"}};
  out["embedder"] = embedder ? nlohmann::json{{"class", embedder->class_name}, {"kwargs", embedder->kwargs},
                                              {"module", embedder->module}}
                             : nlohmann::json(nullptr);
  out["env_file"] = opt(env_file);
  out["extensions"] = extensions;
  out["instructions"] = opt(instructions);
  out["name"] = opt(name);
  out["overview_prefix"] = opt(overview_prefix);
  if (skills) {
    nlohmann::json arr = nlohmann::json::array();
    for (const SkillSource& s : *skills) {
      // Entries hold either true, for the bundled skills, or a path; from_mapping never stores
      // false, so the bool's value need not be looked at.
      if (std::holds_alternative<bool>(s)) {
        arr.push_back(true);
      } else {
        arr.push_back(std::get<std::string>(s));
      }
    }
    out["skills"] = std::move(arr);
  } else {
    out["skills"] = false;
  }
  out["source_roots"] = source_roots;
  nlohmann::json tool_list = nlohmann::json::array();
  for (const ToolSpec& t : tools) {
    // The last branch takes what remains as BundledTool; std::get would throw
    // std::bad_variant_access for an alternative with no branch of its own.
    if (const auto* cy = std::get_if<CypherTool>(&t)) {
      tool_list.push_back({{"kind", "cypher"}, {"name", cy->name}, {"cypher", cy->cypher},
                           {"description", opt(cy->description)},
                           {"parameters", cy->parameters ? *cy->parameters : nlohmann::json(nullptr)}});
    } else if (const auto* py = std::get_if<PythonTool>(&t)) {
      tool_list.push_back({{"kind", "python"}, {"name", py->name}, {"python", py->python}, {"function", py->function},
                           {"description", opt(py->description)},
                           {"parameters", py->parameters ? *py->parameters : nlohmann::json(nullptr)}});
    } else {
      const auto& b = std::get<BundledTool>(t);
      tool_list.push_back({{"kind", "bundled"}, {"name", b.name}, {"description", opt(b.description)},
                           {"hidden", b.hidden}, {"rename", opt(b.rename)}});
    }
  }
  out["tools"] = std::move(tool_list);
  out["trust"] = {{"allow_embedder", trust.allow_embedder}, {"allow_python_tools", trust.allow_python_tools},
                  {"allow_query_preprocessor", trust.allow_query_preprocessor}};
  if (workspace) {
    nlohmann::json applies = nullptr;
    if (workspace->applies_to) {
      if (const auto* one = std::get_if<std::string>(&*workspace->applies_to)) {
        applies = *one;
      } else {
        applies = std::get<std::vector<std::string>>(*workspace->applies_to);
      }
    }
    out["workspace"] = {{"applies_to", applies},
                        {"kind", workspace->kind == WorkspaceKind::Github ? "github" : "local"},
                        {"root", opt(workspace->root)},
                        {"watch", workspace->watch}};
  } else {
    out["workspace"] = nullptr;
  }
  // dump throws on invalid UTF-8 by default, so the raw path is converted first.
  out["yaml_path"] = lossy_utf8(yaml_path);
  return out;
}

}  // namespace ombrix::mcp
