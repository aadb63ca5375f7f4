/*
 * Reads and writes the JSON index of datasets and handles its timestamps. load passes the file
 * text to parse_index, which parses it and calls read_index; the field readers throw Fail at the
 * first bad field, and parse_index turns that into a Decode error. save goes the other way,
 * through serialize_index and an atomic write. The time functions work in UTC: format_rfc3339
 * writes "+00:00", and parse_rfc3339 accepts other offsets and reduces them to seconds and
 * nanoseconds.
 */
#include "sodir/index.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include "sodir/text_format.h"

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "sodir/json_text.h"

namespace ombrix::sodir {
namespace {

using OJson = nlohmann::ordered_json;

// Carries a message from a nested reader straight to parse_index. It does not derive from
// std::exception, so a handler for that type would not catch it.
struct Fail {
  std::string text;
};

// The library's own type_name says "number" for integers and floats alike, so these are told apart
// here.
std::string type_word(const Json& v) {
  if (v.is_number_unsigned()) return "integer";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "floating point";
  return v.type_name();
}

Fail invalid(const char* field, const Json& v, const char* expected) {
  return Fail{fmt("invalid type: {}, expected {} for `{}`", type_word(v), expected, field)};
}

std::string get_string(const Json& v, const char* field) {
  if (!v.is_string()) throw invalid(field, v, "a string");
  return v.get<std::string>();
}

// A float such as 5.0 is refused. With max at UINT32_MAX, 4294967296 fails both tests; 2^64-1
// fails the first and reads as -1 in the second, so it throws too.
uint64_t get_u64(const Json& v, const char* field, uint64_t max) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= max) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && uint64_t(v.get<int64_t>()) <= max) {
    return uint64_t(v.get<int64_t>());
  }
  throw invalid(field, v, max == UINT32_MAX ? "u32" : "u64");
}

// Integers are accepted as well: 3 gives 3.0.
double get_f64(const Json& v, const char* field) {
  if (!v.is_number()) throw invalid(field, v, "f64");
  return v.get<double>();
}

// The record's fields by name (object form) or by position (array form);
// nullptr for absent. Unknown object members are skipped.
template <size_t N>
std::array<const Json*, N> fields_of(const Json& rec, const std::array<const char*, N>& names, const char* what) {
  // Starts as all nullptr, so a name that is not found stays nullptr. The pointers refer into rec,
  // which must outlive them.
  std::array<const Json*, N> out{};
  if (rec.is_array()) {
    // The array form needs all N values in the order of names; an optional field without a value
    // is written there as null.
    if (rec.size() != N) {
      throw Fail{fmt("invalid length {}, expected {} with {} elements", rec.size(), what, N)};
    }
    for (size_t i = 0; i < N; ++i) out[i] = &rec[i];
    return out;
  }
  if (!rec.is_object()) throw Fail{fmt("invalid type: {}, expected {}", type_word(rec), what)};
  for (size_t i = 0; i < N; ++i) {
    auto it = rec.find(names[i]);
    if (it != rec.end()) out[i] = &*it;
  }
  return out;
}

// Only absence fails here. A null goes through and is then refused by get_string or get_u64 as a
// wrong type.
const Json& required(const Json* v, const char* field) {
  if (!v) throw Fail{fmt("missing field `{}`", field)};
  return *v;
}
// For optional fields null and absent mean the same.
bool present(const Json* v) { return v && !v->is_null(); }

DatasetEntry read_entry(const Json& rec) {
  // The numbers in f[...] below follow this order, so both must change together. Moving a name
  // also changes what the array form of a record means.
  static constexpr std::array<const char*, 8> kNames = {
      "kind", "layer_id", "base_url", "csv_path", "row_count", "fetched_at_iso", "count_checked_at_iso",
      "fetch_duration_secs"};
  auto f = fields_of(rec, kNames, "struct DatasetEntry");
  DatasetEntry e;
  e.kind = get_string(required(f[0], kNames[0]), kNames[0]);
  if (present(f[1])) e.layer_id = uint32_t(get_u64(*f[1], kNames[1], UINT32_MAX));
  if (present(f[2])) e.base_url = get_string(*f[2], kNames[2]);
  e.csv_path = get_string(required(f[3], kNames[3]), kNames[3]);
  e.row_count = get_u64(required(f[4], kNames[4]), kNames[4], UINT64_MAX);
  e.fetched_at_iso = get_string(required(f[5], kNames[5]), kNames[5]);
  e.count_checked_at_iso = get_string(required(f[6], kNames[6]), kNames[6]);
  if (present(f[7])) e.fetch_duration_secs = get_f64(*f[7], kNames[7]);
  return e;
}

SodirIndex read_index(const Json& doc) {
  static constexpr std::array<const char*, 4> kNames = {"schema_version", "endpoint", "last_full_check_iso",
                                                        "datasets"};
  auto f = fields_of(doc, kNames, "struct SodirIndex");
  SodirIndex idx;
  idx.schema_version = uint32_t(get_u64(required(f[0], kNames[0]), kNames[0], UINT32_MAX));
  idx.endpoint = get_string(required(f[1], kNames[1]), kNames[1]);
  if (present(f[2])) idx.last_full_check_iso = get_string(*f[2], kNames[2]);
  const Json& ds = required(f[3], kNames[3]);
  // The datasets must be an object even when the index itself is in array form.
  if (!ds.is_object()) throw invalid(kNames[3], ds, "a map");
  for (auto it = ds.begin(); it != ds.end(); ++it) idx.datasets.emplace(it.key(), read_entry(it.value()));
  return idx;
}

}  // namespace

// layer_id, base_url and fetch_duration_secs are not set, so serialize_index leaves them out of
// the file. The one `now` serves as both fetch time and check time.
DatasetEntry DatasetEntry::user_supplied(std::string_view name, uint64_t rows, const std::string& now) {
  DatasetEntry e;
  e.kind = "user_supplied";
  e.csv_path = "csv/" + std::string(name) + ".csv";
  e.row_count = rows;
  e.fetched_at_iso = now;
  e.count_checked_at_iso = now;
  return e;
}

DatasetEntry DatasetEntry::fetched(std::string_view kind, uint32_t layer_id, std::string base_url,
                                   std::string_view name, uint64_t rows, double secs, const std::string& now) {
  DatasetEntry e;
  e.kind = std::string(kind);
  e.layer_id = layer_id;
  e.base_url = std::move(base_url);
  e.csv_path = "csv/" + std::string(name) + ".csv";
  e.row_count = rows;
  e.fetched_at_iso = now;
  e.count_checked_at_iso = now;
  // Keeps two decimals: 3.14159 becomes 314.159, then 314, then 3.14.
  e.fetch_duration_secs = std::round(secs * 100.0) / 100.0;  // std::round: halves away from zero
  return e;
}

SodirResult<SodirIndex> parse_index(std::string_view text) {
  auto doc = parse_json(text, JsonRules{.reject_duplicates = true});
  if (!doc) return unexpected(SodirError::decode(std::string(kIndexFileName) + ": " + doc.error()));
  try {
    return read_index(*doc);
  } catch (const Fail& f) {
    return unexpected(SodirError::decode(std::string(kIndexFileName) + ": " + f.text));
  }
}

std::string serialize_index(const SodirIndex& index) {
  // The ordered type keeps keys in the order they are set here, where the default JSON type would
  // sort them by name.
  OJson doc = OJson::object();
  doc["schema_version"] = index.schema_version;
  doc["endpoint"] = index.endpoint;
  // An unset time is written as null, while the unset optional fields of an entry are left out;
  // read_index and read_entry take both forms as unset.
  doc["last_full_check_iso"] = index.last_full_check_iso ? OJson(*index.last_full_check_iso) : OJson();
  OJson ds = OJson::object();
  for (const auto& [name, e] : index.datasets) {
    OJson o = OJson::object();
    o["kind"] = e.kind;
    if (e.layer_id) o["layer_id"] = *e.layer_id;
    if (e.base_url) o["base_url"] = *e.base_url;
    o["csv_path"] = e.csv_path;
    o["row_count"] = e.row_count;
    o["fetched_at_iso"] = e.fetched_at_iso;
    o["count_checked_at_iso"] = e.count_checked_at_iso;
    if (e.fetch_duration_secs) {
      // JSON has no NaN or infinity, so such a duration is written as null and reads back as
      // unset.
      o["fetch_duration_secs"] = std::isfinite(*e.fetch_duration_secs) ? OJson(*e.fetch_duration_secs) : OJson();
    }
    ds[name] = std::move(o);
  }
  doc["datasets"] = std::move(ds);
  // Indents by two spaces and leaves non-ASCII text unescaped. With `replace`, invalid UTF-8
  // becomes U+FFFD; the default handler would throw.
  return doc.dump(2, ' ', false, OJson::error_handler_t::replace);
}

SodirResult<SodirIndex> SodirIndex::load(const Path& workdir) {
  Path path = workdir / kIndexFileName;
  struct stat st {};
  // A missing file, or a path that is not a regular file, starts a fresh index with the endpoint
  // filled in. A regular file that cannot be read or parsed is an error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    OB_ASSIGN_OR_RETURN(std::string endpoint, dataservice_endpoint());
    SodirIndex fresh;
    fresh.endpoint = std::move(endpoint);
    return fresh;
  }
  auto text = fs::read_file(path);
  if (!text) return unexpected(SodirError::io(path.string() + ": " + fs::error_text(text.error())));
  return parse_index(*text);
}

SodirStatus SodirIndex::save(const Path& workdir, const SodirIndex& index) {
  std::string bytes = serialize_index(index);
  const Path path = workdir / kIndexFileName;
  auto st = fs::write_file_atomic(path, bytes);
  // The OS text alone ("Is a directory") would not say which file failed.
  if (!st) return unexpected(SodirError::io(path.string() + ": " + fs::error_text(st.error())));
  return {};
}

std::string format_rfc3339(SysNanos t) {
  // Rounds down, also before 1970, so the time of day is never negative: 1 ns before the epoch is
  // 1969-12-31 with 23:59:59.999999999.
  auto day = date::floor<date::days>(t);
  date::year_month_day ymd{day};
  auto tod = t - day;
  int64_t ns = tod.count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), (long long)(secs / 3600),
                        (long long)(secs / 60 % 60), (long long)(secs % 60));
  std::string out(buf, size_t(n));
  // Uses the shortest of no, 3, 6 or 9 digits that loses nothing: 500'000'000 ns gives ".500" and
  // 1500 ns gives ".000001500".
  if (frac != 0) {
    if (frac % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", (long long)(frac / 1'000'000));
    else if (frac % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", (long long)(frac / 1000));
    else n = std::snprintf(buf, sizeof buf, ".%09lld", (long long)frac);
    out.append(buf, size_t(n));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The order of the tests matters: digits checks its own bounds, but s[4] and the other
  // separators are read directly, so the length test has to come before them.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}};
  // Second 60 is allowed for leap seconds and runs into the next minute: 23:59:60 gives the same
  // instant as 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100'000'000 ns, so ".5" gives 500'000'000. After nine digits scale
      // is 0, and further digits are read but add nothing.
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // An offset is required, so "2024-01-01T00:00:00" alone is refused.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted at the end to get UTC: 12:00:00+02:00 gives 7200 here and ends as
    // 10:00:00.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the offset makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  int64_t days = date::sys_days(ymd).time_since_epoch().count();
  return Instant{days * 86400 + h * 3600 + mi * 60 + sec - offset_s, frac_ns};
}

double age_days(Instant t) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now);
  // Seconds and nanoseconds are subtracted apart and then brought to one sign: 10.2 s minus 8.5 s
  // gives ds 2 and dn -300'000'000, which becomes 1 whole second.
  int64_t ds = now_s.count() - t.secs;
  int64_t dn = std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_s).count() - t.nanos;
  // Whole seconds of ds + dn/1e9, truncated toward zero.
  if (ds > 0 && dn < 0) --ds;
  else if (ds < 0 && dn > 0) ++ds;
  // 43200 seconds give 0.5; a time a second or more ahead of the clock gives a negative age.
  return double(ds) / 86400.0;
}

}  // namespace ombrix::sodir
