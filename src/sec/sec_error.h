// The one error value of the SEC data-set code (downloads, work-directory
// files, archive and JSON reading, CSV writing), and the storage modes under
// which a built SEC graph lives in the work directory.
//
// Every kind has a fixed display text; the Python functions raise it as the
// exception's message (OSError for Io, ValueError for MissingUserAgent,
// RuntimeError for the rest).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix::sec {

struct SecError {
  enum class Kind : uint8_t { Io, Http, RateLimited, BadResponse, Decode, Zip, Malformed, MissingUserAgent };

  Kind kind = Kind::Io;
  // Io: the system's text ("No such file or directory (os error 2)");
  // Http: the HTTP client's; BadResponse: the URL; Decode, Zip, Malformed:
  // the message. Empty for the other kinds.
  std::string text;
  uint64_t retries = 0;  // RateLimited
  uint16_t status = 0;   // BadResponse

  static SecError io(std::string system_text) { return {Kind::Io, std::move(system_text), 0, 0}; }
  static SecError http(std::string client_text) { return {Kind::Http, std::move(client_text), 0, 0}; }
  static SecError rate_limited(uint64_t retries) { return {Kind::RateLimited, {}, retries, 0}; }
  static SecError bad_response(std::string url, uint16_t status) {
    return {Kind::BadResponse, std::move(url), 0, status};
  }
  static SecError decode(std::string message) { return {Kind::Decode, std::move(message), 0, 0}; }
  static SecError zip(std::string message) { return {Kind::Zip, std::move(message), 0, 0}; }
  static SecError malformed(std::string message) { return {Kind::Malformed, std::move(message), 0, 0}; }
  static SecError missing_user_agent() { return {Kind::MissingUserAgent, {}, 0, 0}; }

  // The display text, e.g. "bad response from SEC: 404 for https://...".
  std::string message() const;
};

template <class T>
using SecResult = Expected<T, SecError>;
using SecStatus = Expected<void, SecError>;

// The Io error of an errno value.
SecError io_error_from_errno(int err);

enum class StorageMode : uint8_t { Memory, Mapped, Disk };

// "memory", "mapped" or "disk": the mode's directory under graph/.
std::string_view storage_mode_name(StorageMode mode);

// Exact, case-sensitive names; anything else gives "unknown storage mode
// '{}'; expected memory|mapped|disk".
Expected<StorageMode, std::string> parse_storage_mode(std::string_view name);

}  // namespace ombrix::sec
