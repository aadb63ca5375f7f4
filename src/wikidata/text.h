// Pure text helpers of the dump cache: HTTP dates, byte sizes for progress
// lines, and times as RFC 3339 for Python.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::wikidata {

// A UTC time with nanosecond resolution (file times carry sub-seconds, HTTP
// dates whole seconds).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "Mon, 06 Jan 2025 21:09:37 GMT" (Unicode white space around it is
// ignored). The weekday must agree with the date; any other form, a wrong
// weekday or text after "GMT" gives none.
std::optional<UtcTime> parse_http_date(std::string_view text);

// "?" for none; below 2^20 "{:.1} KB", below 2^30 "{:.1} MB", below 2^40
// "{:.2} GB", else "{:.2} TB" (units of 1024).
std::string format_byte_size(std::optional<uint64_t> bytes);

// "2025-01-06T21:09:37+00:00"; a non-zero sub-second part shows with 3, 6 or
// 9 digits, the fewest that keep every non-zero digit.
std::string format_rfc3339(UtcTime t);

}  // namespace ombrix::wikidata

namespace ombrix::wikidata {

// Writes one status or progress line (a line break is added) to standard
// error, unbuffered.
void status_line(std::string_view line);

}  // namespace ombrix::wikidata
