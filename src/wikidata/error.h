// The one error value of the Wikidata dump cache.
//
// Display texts: "io error: {}", "http error: {}", "bad response: {status}
// for {url}", "malformed: {}". `Interrupted` is no failure of the transfer:
// the caller's stop check asked for the work to end (a pending Ctrl-C), and
// the caller reports it its own way.
#pragma once

#include <cstdint>
#include <string>

#include "graph/error.h"

namespace ombrix::wikidata {

enum class WikidataErrorKind : uint8_t { Io, Http, BadResponse, Malformed, Interrupted };

struct WikidataError {
  WikidataErrorKind kind = WikidataErrorKind::Io;
  std::string message;  // Io: the system's text; Http, Malformed: the detail
  std::string url;      // BadResponse
  uint16_t status = 0;  // BadResponse

  static WikidataError io(const IoError& e) { return {WikidataErrorKind::Io, e.message(), {}, 0}; }
  static WikidataError io_errno(int err) { return io(IoError::from_errno(err)); }
  static WikidataError http(std::string m) { return {WikidataErrorKind::Http, std::move(m), {}, 0}; }
  static WikidataError bad_response(std::string url, uint16_t status) {
    return {WikidataErrorKind::BadResponse, {}, std::move(url), status};
  }
  static WikidataError malformed(std::string m) { return {WikidataErrorKind::Malformed, std::move(m), {}, 0}; }
  static WikidataError interrupted() { return {WikidataErrorKind::Interrupted, {}, {}, 0}; }

  std::string display() const;
};

}  // namespace ombrix::wikidata
