/*
 * Turns SecError values into their display text, and storage modes into names and back. message
 * reads only the fields its kind fills in.
 */
#include "sec/sec_error.h"

#include "graph/error.h"

namespace ombrix::sec {

std::string SecError::message() const {
  // Without a default label, compilers can warn when a new Kind has no text here; the return below
  // serves only values outside the enumeration.
  switch (kind) {
    case Kind::Io:
      return "io error: " + text;
    case Kind::Http:
      return "http error: " + text;
    case Kind::RateLimited:
      return "rate limited by SEC after " + std::to_string(retries) + " retries; back off and try again later";
    case Kind::BadResponse:
      return "bad response from SEC: " + std::to_string(status) + " for " + text;
    case Kind::Decode:
      return "decode error: " + text;
    case Kind::Zip:
      return "zip error: " + text;
    case Kind::Malformed:
      return "malformed entry: " + text;
    case Kind::MissingUserAgent:
      return "missing or invalid User-Agent \u2014 SEC requires identification, e.g. "
             "'Example Analytics LLC admin@example.com'";
  }
  return {};
}

SecError io_error_from_errno(int err) { return SecError::io(IoError::from_errno(err).message()); }

std::string_view storage_mode_name(StorageMode mode) {
  switch (mode) {
    case StorageMode::Memory:
      return "memory";
    case StorageMode::Mapped:
      return "mapped";
    case StorageMode::Disk:
      return "disk";
  }
  return "memory";
}

// The names must stay the same as those storage_mode_name returns, so that a mode survives the
// trip to text and back. No trimming or case folding is done: "Disk" and "" both give the error.
Expected<StorageMode, std::string> parse_storage_mode(std::string_view name) {
  if (name == "memory") return StorageMode::Memory;
  if (name == "mapped") return StorageMode::Mapped;
  if (name == "disk") return StorageMode::Disk;
  return unexpected("unknown storage mode '" + std::string(name) + "'; expected memory|mapped|disk");
}

}  // namespace ombrix::sec
