/*
 * Stores an Inventory as a JSON file and converts its timestamps between text and seconds since
 * 1970, with no time zone shift. load_inventory parses the file and lets entry_from_json accept or
 * refuse each entry; save_inventory writes what inventory_json lays out by hand. The keys and
 * value types in those two helpers must stay in step, or saved entries would be lost on the next
 * load. format_timestamp and parse_timestamp are inverse calculations over years that start in
 * March.
 */
#include "mcp/server/inventory.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "common/fs.h"
#include "common/text.h"

namespace ombrix::mcp {

namespace {

// days_from_civil: day count from 1970-01-01 in the proleptic Gregorian
// calendar, no range check of month or day.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month arithmetic.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so 399 is taken off first to round negative years down: year
  // -1 falls in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April
  // gives 155 / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so
  // that date comes out as 0.
  return era * 146097 + doe - 719468;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A field of `width` digits, or a sign ("+" always, "-" only where allowed)
// and width-1 digits.
std::optional<int64_t> field(std::string_view t, size_t at, size_t width, bool minus_ok) {
  // The text must reach at + width; the length test in parse_timestamp ensures it for the last
  // field, 17 + 2 = 19.
  std::string_view f = t.substr(at, width);
  bool neg = false;
  size_t i = 0;
  if (f[0] == '+' || (minus_ok && f[0] == '-')) {
    neg = f[0] == '-';
    i = 1;
  }
  int64_t v = 0;
  for (; i < f.size(); ++i) {
    if (!digit(f[i])) return std::nullopt;
    v = v * 10 + (f[i] - '0');
  }
  return neg ? -v : v;
}

// Takes values from 0 to 99 only.
void append_two(std::string& out, int64_t v) {
  out += char('0' + v / 10);
  out += char('0' + v % 10);
}

std::optional<InventoryEntry> entry_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  InventoryEntry e;
  auto cloned = j.find("cloned_at");
  auto accessed = j.find("last_accessed");
  if (cloned == j.end() || !cloned->is_string() || accessed == j.end() || !accessed->is_string()) return std::nullopt;
  e.cloned_at = cloned->get<std::string>();
  e.last_accessed = accessed->get<std::string>();
  if (auto c = j.find("access_count"); c != j.end()) {
    // A negative or fractional count makes the whole entry unreadable, while a missing one keeps
    // the default.
    if (!c->is_number_unsigned()) return std::nullopt;
    e.access_count = c->get<uint64_t>();
  }
  if (auto s = j.find("stale"); s != j.end()) {
    if (!s->is_boolean()) return std::nullopt;
    e.stale = s->get<bool>();
  }
  // A null here means the same as a missing key.
  if (auto s = j.find("last_built_sha"); s != j.end() && !s->is_null()) {
    if (!s->is_string()) return std::nullopt;
    e.last_built_sha = s->get<std::string>();
  }
  return e;
}

}  // namespace

std::string format_timestamp(int64_t seconds) {
  // Times before 1970 are written as 1970-01-01T00:00:00, which also keeps the divisions below
  // free of negative values.
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400;
  const int64_t rem = seconds % 86400;
  // civil_from_days
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
  // 145999 / 365 = 399; without the last term it would be 400, a year too many.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 of the March-based year are January and February, which belong to the next
  // calendar year; hence the 1 added to y below.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  std::string out;
  std::string year = std::to_string(y);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  out += '-';
  append_two(out, m);
  out += '-';
  append_two(out, d);
  out += 'T';
  append_two(out, rem / 3600);
  out += ':';
  append_two(out, rem % 3600 / 60);
  out += ':';
  append_two(out, rem % 60);
  return out;
}

std::string timestamp_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return format_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::optional<int64_t> parse_timestamp(std::string_view t) {
  // Only the first 19 characters count. The separators between the fields are not compared, and
  // text after the seconds is ignored.
  if (t.size() < 19) return std::nullopt;
  auto y = field(t, 0, 4, true);
  auto mo = field(t, 5, 2, false);
  auto d = field(t, 8, 2, false);
  auto h = field(t, 11, 2, false);
  auto mi = field(t, 14, 2, false);
  auto s = field(t, 17, 2, false);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const int64_t v = days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s;
  if (v < 0) return std::nullopt;
  return v;
}

Inventory load_inventory(const std::string& path) {
  Inventory out;
  Result<std::string> text = fs::read_file(path);
  if (!text || !is_valid_utf8(*text)) return out;
  // A key given twice inside one entry makes that entry unreadable; the
  // parser itself would silently keep the later value.
  std::string current;
  std::set<std::string> keys;
  std::set<std::string> repeated;
  // Depth 1 is an entry's name, depth 2 a key inside that entry. Returning true keeps what was
  // parsed; the callback only takes notes.
  nlohmann::json::parser_callback_t note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                    nlohmann::json& parsed) {
    if (event != nlohmann::json::parse_event_t::key || !parsed.is_string()) return true;
    if (depth == 1) {
      current = parsed.get<std::string>();
      keys.clear();
      // When a name comes twice the parser keeps the later entry, so the verdict on the earlier
      // one is withdrawn.
      repeated.erase(current);
    } else if (depth == 2 && !keys.insert(parsed.get<std::string>()).second) {
      repeated.insert(current);
    }
    return true;
  };
  // The false turns exceptions off; broken text gives a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(*text, note_keys, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  // One malformed entry costs only itself: the next save would otherwise
  // drop every other entry and its recorded build.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (repeated.contains(it.key())) continue;
    if (auto e = entry_from_json(it.value())) out[it.key()] = std::move(*e);
  }
  return out;
}

std::string inventory_json(const Inventory& inventory) {
  // The general path would leave a blank line between the braces.
  if (inventory.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, e] : inventory) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json_string(out, name);
    out += ": {\n    \"cloned_at\": ";
    append_json_string(out, e.cloned_at);
    out += ",\n    \"last_accessed\": ";
    append_json_string(out, e.last_accessed);
    out += ",\n    \"access_count\": ";
    append_int(out, e.access_count);
    out += ",\n    \"stale\": ";
    out += e.stale ? "true" : "false";
    // The key is left out when unset, which entry_from_json reads back as unset.
    if (e.last_built_sha) {
      out += ",\n    \"last_built_sha\": ";
      append_json_string(out, *e.last_built_sha);
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Expected<void, std::string> save_inventory(const std::string& path, const Inventory& inventory) {
  const std::string bytes = inventory_json(inventory);
  // A file that is not JSON at all loaded as empty; keep a copy of it
  // before it is replaced.
  if (Result<std::string> old = fs::read_file(path); old) {
    if (!nlohmann::json::accept(*old)) (void)fs::write_file_atomic(path + ".bak", *old);
  }
  if (!fs::write_file_atomic(path, bytes)) return unexpected("failed to write " + path);
  return {};
}

}  // namespace ombrix::mcp
