/*
 * Decides whether an outside service's address may be used, and reads addresses and byte limits
 * from environment variables. An address passes from the variable, or from the default when that
 * is unset or empty, through one check that tests its characters, then its scheme, then its host.
 * Plain http is held to the loopback test, which works on the text alone and looks up no name.
 * Failures come back as message values, with the variable's name put in front when its value was
 * at fault.
 */
#include "common/service_address.h"

#include <cstdlib>

#include "absl/strings/match.h"

#include "common/text.h"

namespace ombrix {

namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()), absl::string_view(b.data(), b.size()));
}

bool starts_with_lower(std::string_view s, std::string_view lower_prefix) {
  return s.size() >= lower_prefix.size() && equals_ignore_case(s.substr(0, lower_prefix.size()), lower_prefix);
}

// The host of an authority ("user@host:port", "[::1]:8080").
std::string_view host_of(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    // The brackets stay on the host, as colons inside them are no port separator; is_loopback_host
    // strips them.
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  size_t colon = authority.find(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

bool is_dotted_quad_127(std::string_view h) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = h.find('.', start);
    std::string_view p = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Three digits at most keep v below 1000, so the sum cannot overflow before the range test.
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return equals_ignore_case(host, "localhost") || host == "::1" || is_dotted_quad_127(host);
}

Expected<std::string, std::string> check_service_address(std::string_view address, AddressRules rules) {
  auto refuse = [&](const char* why) {
    return unexpected(std::string(why) + ", got: " + debug_quote(address));
  };
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse("an address without spaces or control characters is needed");
  }
  std::string_view rest;
  if (starts_with_lower(address, "https://")) {
    rest = address.substr(8);
  } else if (starts_with_lower(address, "http://")) {
    rest = address.substr(7);
  } else if (starts_with_lower(address, "file://")) {
    if (!rules.allow_file) return refuse("an https:// address is needed");
    std::string out(address);
    while (out.size() > 7 && out.ends_with('/')) out.pop_back();
    return out;
  } else {
    return refuse(rules.allow_file ? "an https:// or file:// address is needed" : "an https:// address is needed");
  }
  // The authority ends at the first "/", "?" or "#", so an "@" or ":" later in the address cannot
  // change the host.
  size_t end = rest.find_first_of("/?#");
  std::string_view host = host_of(rest.substr(0, end));
  if (host.empty()) return refuse("the address names no host");
  if (starts_with_lower(address, "http://") && !is_loopback_host(host)) {
    return refuse("plain http:// is taken only for a loopback host; use https://");
  }
  std::string out(address);
  while (!out.empty() && out.ends_with('/')) out.pop_back();
  return out;
}

Expected<std::string, std::string> read_service_address(const char* variable, std::string_view default_address,
                                                        AddressRules rules) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return check_service_address(default_address, rules);
  Expected<std::string, std::string> r = check_service_address(v, rules);
  if (!r) return unexpected(std::string(variable) + ": " + r.error());
  return r;
}

Expected<uint64_t, std::string> read_download_limit(const char* variable, uint64_t default_bytes) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return default_bytes;
  const std::string_view text(v);
  uint64_t n = 0;
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so n cannot wrap.
  bool ok = text.size() <= 19;
  for (char c : text) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) n = n * 10 + uint64_t(c - '0');
  }
  // Signs, spaces and unit suffixes fail the digit test, and zero is refused too, so "10MB" is an
  // error and not 10.
  if (!ok || n == 0) {
    return unexpected(std::string(variable) + ": expected a byte count greater than 0, got '" + std::string(text) +
                      "'");
  }
  return n;
}

}  // namespace ombrix
