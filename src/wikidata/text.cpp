/*
 * Reads and writes the small texts of the dump cache. parse_http_date works on one string_view
 * that the take_ helpers shorten from the front: a helper that succeeds removes what it matched,
 * and one that fails leaves the view as it was, so the steps chain with || and a failed step can
 * be tried again in another form. The formatters share no state and return new strings.
 */
#include "wikidata/text.h"

#include <array>
#include <cstdio>

#include "absl/strings/match.h"

namespace ombrix::wikidata {

namespace {

using namespace std::chrono;

// Sunday comes first because the index is compared with weekday::c_encoding(), which counts from
// Sunday as 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The length of the Unicode white-space character (UTF-8) at the start or
// end of `s`, 0 when there is none.
size_t white_space_at(std::string_view s, bool at_end) {
  static constexpr std::array<std::string_view, 20> kSpaces = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
      "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a"};
  static constexpr std::array<std::string_view, 5> kMoreSpaces = {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                                  "\xe2\x81\x9f", "\xe3\x80\x80"};
  // The whole UTF-8 sequence has to match, so trimming at either end removes complete characters
  // and does not split one.
  auto match = [&](std::string_view w) { return at_end ? s.ends_with(w) : s.starts_with(w); };
  for (std::string_view w : kSpaces) {
    if (match(w)) return w.size();
  }
  for (std::string_view w : kMoreSpaces) {
    if (match(w)) return w.size();
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

// Exactly `width` decimal digits at the front of `s`, consumed.
bool take_digits(std::string_view& s, size_t width, int& out) {
  // On failure `out` may already hold a partial value, but `s` is untouched. For "6 Jan" a width
  // of 2 fails at the space, and a retry with width 1 resets `out` and reads 6.
  if (s.size() < width) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(width);
  return true;
}

bool take_literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// One of `names` (case-insensitive, three letters); its index.
template <size_t N>
bool take_name(std::string_view& s, const std::array<std::string_view, N>& names, unsigned& out) {
  if (s.size() < 3) return false;
  for (unsigned i = 0; i < N; ++i) {
    // Names ignore case while take_literal does not, so "MON" is accepted but " gmt" is refused.
    if (absl::EqualsIgnoreCase(absl::string_view(s.data(), 3), absl::string_view(names[i].data(), 3))) {
      out = i;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<UtcTime> parse_http_date(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  unsigned weekday = 0;
  unsigned month = 0;
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!take_name(s, kWeekdays, weekday) || !take_literal(s, ", ")) return std::nullopt;
  // The day takes one or two digits, as a lenient reader of "%d" does.
  if (!take_digits(s, 2, day) && !take_digits(s, 1, day)) return std::nullopt;
  if (!take_literal(s, " ") || !take_name(s, kMonths, month) || !take_literal(s, " ")) return std::nullopt;
  if (!take_digits(s, 4, year) || !take_literal(s, " ")) return std::nullopt;
  if (!take_digits(s, 2, hour) || !take_literal(s, ":") || !take_digits(s, 2, minute) || !take_literal(s, ":") ||
      !take_digits(s, 2, second)) {
    return std::nullopt;
  }
  if (!take_literal(s, " GMT") || !s.empty()) return std::nullopt;
  // A leap second written as 60 is refused here too.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The name index counts from 0 and chrono months from 1, so "Jan" at index 0 becomes month 1.
  year_month_day ymd{std::chrono::year(year), std::chrono::month(month + 1), std::chrono::day(unsigned(day))};
  // Must come before the conversion to sys_days, which would roll 31 April over into 1 May instead
  // of failing.
  if (!ymd.ok()) return std::nullopt;
  sys_days days{ymd};
  if (std::chrono::weekday(days).c_encoding() != weekday) return std::nullopt;
  return UtcTime(days) + hours(hour) + minutes(minute) + seconds(second);
}

std::string format_byte_size(std::optional<uint64_t> bytes) {
  if (!bytes) return "?";
  const double n = static_cast<double>(*bytes);
  char buf[64];
  // The unit is chosen from the exact byte count before rounding, so 1048575 bytes show as "1024.0
  // KB" and 1048576 as "1.0 MB".
  if (*bytes < (uint64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f KB", n / 1024.0);
  } else if (*bytes < (uint64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", n / double(uint64_t{1} << 20));
  } else if (*bytes < (uint64_t{1} << 40)) {
    std::snprintf(buf, sizeof buf, "%.2f GB", n / double(uint64_t{1} << 30));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f TB", n / double(uint64_t{1} << 40));
  }
  return buf;
}

std::string format_rfc3339(UtcTime t) {
  // floor rounds towards the past, so a time before 1970 still leaves a time of day from 0 up to
  // 24 hours rather than a negative one.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const nanoseconds in_day = t - day;
  const int64_t total_ns = in_day.count();
  const int64_t secs = total_ns / 1'000'000'000;
  int64_t frac = total_ns % 1'000'000'000;
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out(buf, size_t(n));
  if (frac != 0) {
    // For example 250'000'000 ns gives ".250", 500'000 ns gives ".000500" and 1'500 ns gives
    // ".000001500".
    if (frac % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1'000'000));
    } else if (frac % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac / 1000));
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

}  // namespace ombrix::wikidata

namespace ombrix::wikidata {

void status_line(std::string_view line) {
  // Text and line break go out in one fwrite call, so another writer to stderr does not get
  // between them through a separate call.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ombrix::wikidata
